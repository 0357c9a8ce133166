// The diagnostic report: its JSON form with escaped slashes, its reading, and the rule that only user reports
// carry logs, which are redacted when attached.
#include "support_kit/diagnostic_report.h"

#include <gtest/gtest.h>

#include "common/time_format.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

using Kind = DiagnosticReport::Kind;
constexpr const char* kID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Fills every field with fixed values so that reports can be compared as text. Only the kind,
// logs, note and redactor vary. The setup problem, the contact and several service fields stay
// unset, which lets the encoding test show that they are left out.
DiagnosticReport makeReport(Kind kind, std::optional<ReportLogs> logs = std::nullopt,
                            std::optional<std::string> note = std::nullopt, const Redactor& redactor = Redactor()) {
    return DiagnosticReport("Tarnix", kind, kID, *timefmt::parseISO8601("2025-03-01T09:30:00Z"),
                            {"0.9.4", "94", "developer/id"}, {"12.0.0", "Model", "x86_64", 16},
                            {"enabled", "notRegistered", true, false, 2, {"E1", "E/2"}, std::nullopt},
                            {true, std::nullopt, 3, 1}, logs, std::move(note), std::nullopt, redactor);
}

TEST(DiagnosticReportTest, EncodesSortedWithEveryOptionalLeftOutAndSlashesEscaped) {
    const std::string text = makeReport(Kind::setupSucceeded).encoded();
    // The whole text is compared, so the key order, the two-space indent and the spaces around
    // each colon are part of the expected form. An unset field has no key at all, not a null. The
    // slashes in "developer/id" and "E/2" come out with a backslash before them.
    EXPECT_EQ(text,
              "{\n"
              "  \"app\" : {\n"
              "    \"build\" : \"94\",\n"
              "    \"signing\" : \"developer\\/id\",\n"
              "    \"version\" : \"0.9.4\"\n"
              "  },\n"
              "  \"createdAt\" : \"2025-03-01T09:30:00Z\",\n"
              "  \"format\" : 1,\n"
              "  \"kind\" : \"setup-succeeded\",\n"
              "  \"product\" : \"Tarnix\",\n"
              "  \"reportID\" : \"0F8FAD5B-D9CB-469F-A165-70867728950E\",\n"
              "  \"service\" : {\n"
              "    \"running\" : true,\n"
              "    \"sharedPrinters\" : 3,\n"
              "    \"virtualPrinters\" : 1\n"
              "  },\n"
              "  \"setup\" : {\n"
              "    \"attempts\" : 2,\n"
              "    \"errorCodes\" : [\n"
              "      \"E1\",\n"
              "      \"E\\/2\"\n"
              "    ],\n"
              "    \"installedByScript\" : false,\n"
              "    \"launchdHasService\" : true,\n"
              "    \"loginItemStatus\" : \"notRegistered\",\n"
              "    \"serviceStatus\" : \"enabled\"\n"
              "  },\n"
              "  \"system\" : {\n"
              "    \"architecture\" : \"x86_64\",\n"
              "    \"macOS\" : \"12.0.0\",\n"
              "    \"memoryGB\" : 16,\n"
              "    \"model\" : \"Model\"\n"
              "  }\n"
              "}");
}

TEST(DiagnosticReportTest, ReadsBackEqualAndRefusesWhatItDoesNotKnow) {
    // Together with the assignments below, this sets the optional fields that makeReport leaves
    // empty, so a field that was written but not read back would make the comparison fail.
    auto full = makeReport(Kind::userReport, ReportLogs{{"a/b", {"line one"}}}, "my note");
    full.contact = "reach me";
    full.setup.problem = "it broke";
    full.service = {false, "0.9.3", 0, 2, true, "lan", false, true};
    const std::string text = full.encoded();
    // The log name "a/b" must appear in its escaped form; the next check shows that decoding
    // removes the backslash again.
    EXPECT_NE(text.find("\"a\\/b\""), std::string::npos);
    EXPECT_EQ(DiagnosticReport::decode(text), full);
    EXPECT_EQ(DiagnosticReport::decode(makeReport(Kind::setupFailed).encoded()), makeReport(Kind::setupFailed));

    // A fragment without its opening brace and without format and kind. Each case puts its own
    // beginning in front, so that only those two fields differ between cases.
    const std::string rest = R"("product": "T", "reportID": "x", "createdAt": "2025-03-01T09:30:00Z",
        "app": {"version": "1", "build": "2", "signing": "s"},
        "system": {"macOS": "12", "model": "m", "architecture": "a", "memoryGB": 8},
        "setup": {"serviceStatus": "s", "loginItemStatus": "l", "launchdHasService": true,
                  "installedByScript": false, "attempts": 1, "errorCodes": [], "problem": null},
        "service": {"running": true, "sharedPrinters": 0, "virtualPrinters": 0, "cupsReachable": null})";
    // A format number other than 1 is kept as read, and an unknown key is passed over, so neither
    // makes decoding fail.
    const auto read = DiagnosticReport::decode("{\"format\": 7, \"kind\": \"setup-failed\", \"unknown\": [], " + rest + "}");
    EXPECT_EQ(read.format, 7);
    EXPECT_EQ(read.kind, Kind::setupFailed);
    // A null reads the same as a field that was left out.
    EXPECT_FALSE(read.service.cupsReachable);

    const struct {
        std::string text;
        const char* error;
    } broken[] = {
        {"{\"kind\": \"setup-failed\", " + rest + "}", "format is missing"},
        {"{\"format\": 1, \"kind\": \"Setup-Failed\", " + rest + "}",
         "kind: \"Setup-Failed\" is not one of setup-succeeded, setup-failed, user-report"},
        {"{\"format\": 1, \"kind\": 3, " + rest + "}", "kind has the wrong type"},
    };
    // Each message names the field at fault. The kind is matched with its case, so "Setup-Failed"
    // is refused although "setup-failed" is known.
    for (const auto& row : broken) {
        const auto error = test::thrownError<json::DecodeError>([&] { DiagnosticReport::decode(row.text); });
        // Stops here when nothing was thrown, because the next line reads through the pointer-like
        // result.
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), row.error);
    }
    EXPECT_FALSE(Kind::fromText("crash"));
}

TEST(DiagnosticReportTest, OnlyUserReportsCarryLogsAndTheirLinesAreRedacted) {
    // The log list is empty but present, and presence alone is enough to make the report invalid.
    EXPECT_EQ(makeReport(Kind::setupFailed, ReportLogs{}).problem(), "only user reports carry logs");
    // A note without logs gets the same answer: it too belongs to user reports only.
    EXPECT_EQ(makeReport(Kind::setupSucceeded, std::nullopt, "a note").problem(), "only user reports carry logs");
    EXPECT_EQ(makeReport(Kind::setupSucceeded).problem(), std::nullopt);

    // In order: user names, home folder, host names, printer names, and the label used for a
    // numbered printer. With one printer name, "Office Laser" becomes "<printer 1>".
    const Redactor redactor({"alice"}, "/home/alice", {"alices-laptop"}, {"Office Laser"}, "printer");
    const auto report = makeReport(Kind::userReport,
                                   ReportLogs{{"tarnixd", {"Office Laser at 192.168.1.7 failed for alice",
                                                           "saved /home/alice/Documents/scan.pdf on alices-laptop"}}},
                                   "alice's own words stay", redactor);
    EXPECT_EQ(report.problem(), std::nullopt);
    // The constructor has already replaced the names, so logs() gives redacted lines and the
    // originals are not what gets encoded. The home folder shortens to "~", leaving the rest of
    // the path readable.
    EXPECT_EQ(report.logs(), (ReportLogs{{"tarnixd", {"<printer 1> at <ip> failed for <user>",
                                                      "saved ~/Documents/scan.pdf on <device>"}}}));
    // The note is not passed through the redactor: "alice" stays here although the same name was
    // replaced in the log lines.
    EXPECT_EQ(report.note, "alice's own words stay");
    // Without names of its own the redactor still takes out addresses and user folders.
    const auto plain = makeReport(Kind::userReport, ReportLogs{{"x", {"mail bob@example.com from /home/bob/x"}}});
    EXPECT_EQ(plain.logs(), (ReportLogs{{"x", {"mail <email> from /home/<user>/x"}}}));
}

}  // namespace
}  // namespace tarnix
