// The support report: trimming, the checks before sending, and its JSON form with plain slashes.
#include "support_kit/support_report.h"

#include <gtest/gtest.h>

#include "common/time_format.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

using Clock = std::chrono::system_clock;
// An upper-case UUID with hyphens, so by itself it passes the report ID check. The expected JSON
// further down spells it out again, so a change here must be made there too.
constexpr const char* kID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// The text must be a date the parser accepts: the result is dereferenced without a check.
Clock::time_point at(const char* text) { return *timefmt::parseISO8601(text); }

// A typed payload for the report's details. toJSON and fromJSON have to agree on both key names,
// since the round trip below encodes with one, decodes with the other and compares with
// operator==.
struct Counts {
    int64_t printers = 0;
    std::string path;
    json::Value toJSON() const { return json::Value{{"printers", printers}, {"path", path}}; }
    static Counts fromJSON(const json::Reader& reader) {
        return Counts{reader.get<int64_t>("printers"), reader.get<std::string>("path")};
    }
    bool operator==(const Counts&) const = default;
};

// Gives a complete report in which a test changes just the parts it is about. The arguments are
// positional, so reaching contact or details means spelling out the ones before, with std::nullopt
// for those that stay absent.
template <class Details = NoDetails>
SupportReport<Details> makeReport(std::string kind, std::string id = kID, std::optional<ReportLogs> logs = std::nullopt,
                                  std::optional<std::string> note = std::nullopt,
                                  std::optional<std::string> contact = std::nullopt, Details details = {}) {
    // The std::nullopt in the app part is the signing field; the exact JSON compared below relies
    // on its absence.
    return SupportReport<Details>("Tarnix", std::move(kind), std::move(id), at("2026-03-01T12:00:00Z"),
                                  {"0.9.4", "94", std::nullopt}, {"Debian GNU/Linux", "12.0.0", "Model", "x86_64"},
                                  std::move(details), std::move(logs), std::move(note), std::move(contact));
}

TEST(SupportReportTest, NoteAndContactAreTrimmedOnlyWhenMade) {
    // Trimming reaches past ASCII: the note is wrapped in a no-break space and a line separator,
    // and the contact holds an ideographic space. Nothing remains of the contact, so it becomes
    // absent instead of an empty string.
    const auto report = makeReport("user-report", kID, std::nullopt, " \t\u00A0help me\u2028\r\n", "\u3000 \n");
    EXPECT_EQ(report.note, "help me");
    EXPECT_FALSE(report.contact);
    // Assigning to the member bypasses the trimming done by the constructor, and decoding must not
    // trim either, or a report would change by being read.
    auto changed = report;
    changed.note = "  kept  ";
    EXPECT_EQ(changed.note, "  kept  ");
    // Read back as written: blanks around the note stay.
    const auto decoded = SupportReport<NoDetails>::decode(changed.encoded());
    EXPECT_EQ(decoded.note, "  kept  ");
}

TEST(SupportReportTest, ProblemGivesTheFirstReasonNotToSend) {
    const ReportLogs someLogs{{"tarnixd", {"line"}}};
    // The kind is looked at before the ID, so a report that breaks both rules gives the kind's
    // reason. For logs presence counts, not content, while a blank note is already gone because
    // construction trimmed it. The kind is compared with case, the ID without. The ID without
    // hyphens is padded to 36 characters, the length of a proper UUID, so a length check alone
    // would let it through.
    const struct {
        const char* name;
        SupportReport<NoDetails> report;
        std::optional<std::string> problem;
    } cases[] = {
        {"a plain report", makeReport("setup-failed"), std::nullopt},
        {"a user report with everything", makeReport("user-report", kID, someLogs, "note", "me@example.com"),
         std::nullopt},
        {"empty logs on another kind", makeReport("setup-failed", kID, ReportLogs{}), "only user reports carry logs"},
        {"a note on User-Report", makeReport("User-Report", kID, std::nullopt, "note"), "only user reports carry logs"},
        {"a contact on another kind", makeReport("setup-failed", kID, std::nullopt, std::nullopt, "x"),
         "only user reports carry logs"},
        {"a blank note is no note", makeReport("setup-failed", kID, std::nullopt, " \n\t "), std::nullopt},
        {"a report id that is no UUID", makeReport("user-report", "1234"), "reportID must be a UUID"},
        {"both broken", makeReport("setup-failed", "1234", someLogs), "only user reports carry logs"},
        {"lower-case UUID", makeReport("user-report", "0f8fad5b-d9cb-469f-a165-70867728950e"), std::nullopt},
        {"UUID in braces", makeReport("user-report", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"), "reportID must be a UUID"},
        {"UUID without hyphens", makeReport("user-report", "0F8FAD5BD9CB469FA16570867728950E0000"), "reportID must be a UUID"},
        {"UUID with a non-hex digit", makeReport("user-report", "0F8FAD5B-D9CB-469F-A165-70867728950G"),
         "reportID must be a UUID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.report.problem(), c.problem);
    }
}

TEST(SupportReportTest, EncodesPrettySortedWithPlainSlashesAndWholeSeconds) {
    auto report = makeReport("setup-failed");
    // The fraction is cut off, not rounded: rounding 0.750 would give 12:00:01Z.
    report.createdAt = at("2026-03-01T12:00:00.750Z");
    const std::string text = report.encoded();
    // Comparing the whole text fixes the key order, the indentation and the blanks around colons.
    // Absent logs, note, contact and signing leave no key, while empty details are still written
    // as {}, because decoding refuses a report without that key.
    EXPECT_EQ(text,
              "{\n"
              "  \"app\" : {\n"
              "    \"build\" : \"94\",\n"
              "    \"version\" : \"0.9.4\"\n"
              "  },\n"
              "  \"createdAt\" : \"2026-03-01T12:00:00Z\",\n"
              "  \"details\" : {},\n"
              "  \"format\" : 1,\n"
              "  \"kind\" : \"setup-failed\",\n"
              "  \"product\" : \"Tarnix\",\n"
              "  \"reportID\" : \"0F8FAD5B-D9CB-469F-A165-70867728950E\",\n"
              "  \"system\" : {\n"
              "    \"architecture\" : \"x86_64\",\n"
              "    \"model\" : \"Model\",\n"
              "    \"os\" : \"Debian GNU/Linux\",\n"
              "    \"osVersion\" : \"12.0.0\"\n"
              "  }\n"
              "}");

    // Log names, a log line, the note and the details hold slashes, so escaping in one of these
    // places would show. The logs are given with z before a, so sorted output can't come from the
    // input order.
    const auto user = makeReport<Counts>("user-report", kID, ReportLogs{{"z/log", {"a"}}, {"a/log", {"b/c"}}},
                                         "see /tmp/x", std::nullopt, Counts{3, "/var/lib/tarnix"});
    const std::string userText = user.encoded();
    EXPECT_EQ(userText.find("\\/"), std::string::npos) << userText;
    EXPECT_NE(userText.find("\"path\" : \"/var/lib/tarnix\""), std::string::npos);
    EXPECT_LT(userText.find("\"a/log\""), userText.find("\"z/log\""));
    EXPECT_EQ(SupportReport<Counts>::decode(userText), user);
}

TEST(SupportReportTest, DecodingKeepsWhatWasWrittenAndNamesWhatIsMissing) {
    // Members shared by the cases, without outer braces, so that each can put its own format and
    // details in front. The ID "x" is no UUID and still decodes: problem() checks it, reading
    // doesn't.
    const std::string base = R"("product": "Tarnix", "kind": "user-report", "reportID": "x",
        "createdAt": "2026-03-01T12:00:00Z", "app": {"version": "1", "build": "2", "signing": null},
        "system": {"os": "a", "osVersion": "b", "model": "c", "architecture": "d"}, "extra": {"x": 1})";
    // Unlike the update feed, a report with a higher format number is read. NoDetails accepts even
    // an array as details, and null counts as absent.
    const auto report = SupportReport<NoDetails>::decode("{\"format\": 2, \"details\": [1, \"x\"], \"logs\": null, " + base + "}");
    EXPECT_EQ(report.format, 2);
    EXPECT_FALSE(report.logs);
    EXPECT_FALSE(report.app.signing);
    // Free-form details are kept as they are.
    const auto free = SupportReport<json::Value>::decode("{\"format\": 1, \"details\": {\"k\": [true]}, " + base + "}");
    // The outer parentheses keep the preprocessor from splitting the braced value at its comma
    // into two macro arguments.
    EXPECT_EQ(free.details, (json::Value{{"k", {true}}}));

    // An error names the path to the value, so a build missing inside app reads "app, build is
    // missing".
    const struct {
        std::string text;
        const char* error;
    } broken[] = {
        {"{\"details\": {}, " + base + "}", "format is missing"},
        {"{\"format\": 1, " + base + "}", "details is missing"},
        {"{\"format\": \"1\", \"details\": {}, " + base + "}", "format has the wrong type"},
        {R"({"format": 1, "details": {}, "product": "T", "kind": "k", "reportID": "x", "createdAt": "yesterday",
            "app": {"version": "1", "build": "2"}, "system": {"os": "a", "osVersion": "b", "model": "c",
            "architecture": "d"}})",
         "createdAt: \"yesterday\" is not an ISO 8601 date"},
        {R"({"format": 1, "details": {}, "product": "T", "kind": "k", "reportID": "x",
            "createdAt": "2026-03-01T12:00:00Z", "app": {"version": "1"}, "system": {"os": "a", "osVersion": "b",
            "model": "c", "architecture": "d"}})",
         "app, build is missing"},
    };
    for (const auto& row : broken) {
        const auto error = test::thrownError<json::DecodeError>([&] { SupportReport<NoDetails>::decode(row.text); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), row.error);
    }
    // The printers count alone isn't enough: Counts::fromJSON also asks for path, and that failure
    // leaves decode as the same error type.
    EXPECT_THROW(SupportReport<Counts>::decode("{\"format\": 1, \"details\": {\"printers\": 1}, " + base + "}"),
                 json::DecodeError);
}

}  // namespace
}  // namespace tarnix
