/*
 * Checks SpoolRecord, the JSON sidecar that lies beside a spooled document, from its construction
 * to its move into another folder. Small builders supply a document, a request context and job
 * attributes. The tests pass the resulting records through json() and fromJSON(), then through
 * files with writeBeside(), placeBeside(), readBeside() and moveWithRecord(). Unusable text is
 * reported as no record, while a failed write throws SpoolRecordError. A long list of written
 * files stays on disk: the record read back points to its sidecar through writtenIn, and a rewrite
 * has to carry the names over from there.
 */
#include "printer/spool_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "printer/periphery_support.h"
#include "wire/ipp_codec.h"

namespace tarnix {
namespace {

using testing::PeripheryFolder;
using testing::readText;
using testing::writeText;

// The parse result is dereferenced unchecked, so pass only well-formed times that the clock can
// hold.
std::chrono::system_clock::time_point at(const char* iso) { return *timefmt::parseISO8601(iso); }

// Values that could be mixed up differ on purpose: declaredFormat is not format, and jobID 7 is
// not documentNumber 2, so a swapped assignment in the constructor shows. The receipt time is a
// whole second, which is what the record's text form can hold.
ReceivedDocument document() {
    return ReceivedDocument{
        .jobID = 7,
        .jobName = "Boarding pass",
        .userName = "anna",
        .declaredFormat = "application/octet-stream",
        .format = "application/pdf",
        .data = bytesOf("%PDF-1.7"),
        .receivedAt = at("2025-03-01T09:30:00Z"),
        .documentNumber = 2,
        .printerName = "Save as PDF",
        .clientAddress = "192.168.1.20",
    };
}

RequestContext context(std::string address) {
    return RequestContext{.hostAndPort = "mac.local:8631",
                          .remoteAddress = std::move(address),
                          .userAgent = "CUPS/2.4 IPP/2.1",
                          .secure = false};
}

// One attribute for each shape the encoding must carry: a plain integer, a keyword, a collection
// with a member inside, and an attribute with two range values.
std::vector<IPPAttribute> templateAttributes() {
    return {
        IPPAttribute("copies", IPPValue::integer(2)),
        IPPAttribute("sides", IPPValue::keyword("two-sided-long-edge")),
        IPPAttribute("media-col",
                     IPPValue::collection({IPPAttribute("media-source", IPPValue::keyword("main"))})),
        IPPAttribute("page-ranges", std::vector<IPPValue>{IPPValue::range(1, 2), IPPValue::range(5, 5)}),
    };
}

std::string base64(const Bytes& bytes) {
    // An independent encoder, so that the record's own is checked against it.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes form 24 bits that are read as four groups of six. Missing bytes count as
        // zero and their places become "=": the single byte "M" (0x4D) gives the groups 19 and 16,
        // hence "TQ==".
        uint32_t n = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

TEST(SpoolRecordTest, BuiltFromDocumentContextAndAttributes) {
    SpoolRecord record("Save as PDF", document(), templateAttributes(), context("192.168.1.20"));
    EXPECT_EQ(record.version, 1);
    EXPECT_EQ(record.printer, "Save as PDF");
    EXPECT_EQ(record.jobID, 7);
    EXPECT_EQ(record.jobName, "Boarding pass");
    EXPECT_EQ(record.userName, "anna");
    EXPECT_EQ(record.declaredFormat, "application/octet-stream");
    EXPECT_EQ(record.format, "application/pdf");
    EXPECT_EQ(record.receivedAt, at("2025-03-01T09:30:00Z"));
    EXPECT_EQ(record.documentNumber, 2);
    EXPECT_EQ(record.remoteAddress, "192.168.1.20");
    EXPECT_EQ(record.userAgent, "CUPS/2.4 IPP/2.1");
    EXPECT_EQ(record.held, std::nullopt);
    // The attributes are stored as base64 text of an encoded IPP message, so this comparison
    // covers the way there and back, including the nested collection.
    EXPECT_EQ(record.attributes(), templateAttributes());

    // The address comes from the request context, not the document: document() still carries a
    // clientAddress here, yet an empty context address leaves the field unset and its key out of
    // the JSON.
    SpoolRecord anonymous("Save as PDF", document(), {}, context(""));
    EXPECT_EQ(anonymous.remoteAddress, std::nullopt);
    auto object = nlohmann::json::parse(anonymous.json());
    EXPECT_FALSE(object.contains("remoteAddress"));
    EXPECT_EQ(nlohmann::json::parse(record.json())["remoteAddress"], "192.168.1.20");
}

TEST(SpoolRecordTest, TemplateTextWithoutAttributesIsTheBareMessage) {
    SpoolRecord record("P", document(), {}, context("10.0.0.1"));
    // Built by hand so that the encoder is checked against fixed bytes. Each name and value
    // follows its two-byte length: 0x00 0x12 is 18, the length of "attributes-charset", and 0x00
    // 0x1B is 27, that of "attributes-natural-language".
    Bytes expected{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x47, 0x00, 0x12};
    append(expected, "attributes-charset");
    append(expected, Bytes{0x00, 0x05});
    append(expected, "utf-8");
    append(expected, Bytes{0x48, 0x00, 0x1B});
    append(expected, "attributes-natural-language");
    append(expected, Bytes{0x00, 0x02});
    append(expected, "en");
    append(expected, Bytes{0x02, 0x03});
    // Checks the hand-made message itself before it is used: 12 + 18 + 2 + 5 + 3 + 27 + 2 + 2 + 2
    // = 73 bytes.
    ASSERT_EQ(expected.size(), 73u);
    EXPECT_EQ(record.templateAttributes, base64(expected));
    EXPECT_EQ(record.attributes(), std::vector<IPPAttribute>{});
}

TEST(SpoolRecordTest, DamagedTemplateTextGivesNoAttributes) {
    // A well-formed message whose attribute sits in the operation group. It decodes, but those are
    // not job attributes and must not be returned as such.
    IPPMessage withoutJobGroup;
    withoutJobGroup.majorVersion = 2;
    withoutJobGroup.requestID = 1;
    withoutJobGroup.groups.emplace_back(
        IPPGroupTag::operation, std::vector<IPPAttribute>{IPPAttribute("copies", IPPValue::integer(3))});
    Bytes truncated = IPPEncoder::encode(IPPMessage{
        .majorVersion = 2,
        .minorVersion = 0,
        .code = 0,
        .requestID = 1,
        .groups = {IPPAttributeGroup(IPPGroupTag::job, templateAttributes())}});
    // The end tag is one byte and the last range value eight, so cutting five bytes leaves half of
    // that value and no end tag.
    truncated.erase(truncated.end() - 5, truncated.end());

    // The inputs fail at successive layers: text that is not proper base64, base64 whose bytes are
    // no IPP message, a message without a job group, and a message cut short.
    for (const std::string& text : {std::string("abc"), std::string(""), std::string("AAAA AAA="),
                                    std::string("not base64!"), base64(bytesOf("plain words")),
                                    base64(IPPEncoder::encode(withoutJobGroup)), base64(truncated)}) {
        SpoolRecord record;
        record.templateAttributes = text;
        // Damage here costs the attributes and nothing else: attributes() returns an empty list
        // and does not throw, so the rest of the record stays usable.
        EXPECT_EQ(record.attributes(), std::vector<IPPAttribute>{}) << text;
    }
}

TEST(SpoolRecordTest, JsonIsPrettySortedAndLeavesAbsentKeysOut) {
    SpoolRecord record("Scans/Home", document(), {}, context(""));
    // The constructor filled this from the context. Clearing it, along with the empty address and
    // the unset held, leaves three optional keys that must be missing from the text, not written
    // as null.
    record.userAgent = std::nullopt;
    std::string text = record.json();

    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    EXPECT_NE(text.find("\"Scans/Home\""), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(text)["receivedAt"], "2025-03-01T09:30:00Z");

    // One key per line, in sorted order.
    std::vector<std::string> keys;
    size_t pos = 0;
    // Walks from line break to line break and takes the first quoted text on each line as its key.
    // The opening brace comes before the first break and is passed over.
    while ((pos = text.find("\n", pos)) != std::string::npos) {
        size_t quote = text.find('"', pos);
        size_t next = text.find('\n', pos + 1);
        // The quote must come before the next line break, or it belongs to a later line. The
        // closing brace's line has no quote and adds nothing.
        if (quote != std::string::npos && quote < next) {
            keys.push_back(text.substr(quote + 1, text.find('"', quote + 1) - quote - 1));
        }
        ++pos;
    }
    // The exact list proves both the order and the absence of held, remoteAddress and userAgent.
    EXPECT_EQ(keys, (std::vector<std::string>{"declaredFormat", "documentNumber", "format", "jobID", "jobName",
                                              "printer", "receivedAt", "templateAttributes", "userName",
                                              "version"}));

    record.held = true;
    EXPECT_EQ(nlohmann::json::parse(record.json())["held"], true);
}

TEST(SpoolRecordTest, JsonRoundTripsEveryField) {
    // Sets the optional fields as well, so a field that json() writes but fromJSON() forgets, or
    // the reverse, makes the comparison fail. Extend it when the record gains a field.
    SpoolRecord full("Photos", document(), templateAttributes(), context("fe80::1%en0"));
    full.held = true;
    full.deliveryFailed = true;
    full.deliveryAttempts = 2;
    // Needs a real identity: one that cannot name a file would be read back as none and break the
    // comparison.
    full.documentID = SpoolRecord::newDocumentID(std::chrono::system_clock::now());
    full.delivery = DeliveryStep::handedOver;
    full.attempt = 3;
    full.interruptions = 1;
    full.deliveredAlone = false;
    full.deliverAlone = true;
    full.drawAlone = true;
    full.handedOverAs = full.documentID;
    full.failure = "Could not save: the disk is full";
    // The second path holds a line break, which is legal in a file name and has to survive as a
    // JSON escape.
    full.written = {"/home/anna/Print/Minutes - page 1.png", "/home/anna/Print/Minutes\n2.png"};
    full.movingTo = "/var/lib/tarnix/archive/Folder/2026-12-17/job-4-1.pdf";
    SpoolRecord minimal("Photos", document(), {}, context(""));
    // These were filled by the constructor. Clearing them tests the other end: absent keys must
    // come back as unset, not as empty text.
    minimal.declaredFormat = std::nullopt;
    minimal.userAgent = std::nullopt;
    for (const SpoolRecord& record : {full, minimal}) {
        auto back = SpoolRecord::fromJSON(record.json());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, record);
        EXPECT_EQ(back->held, record.held);
    }
}

// A document's identity names files elsewhere (a job folder in a user's outbox, a held copy): one that is not
// letters, digits and "-" is read as none, and new ones sort by receipt time.
TEST(SpoolRecordTest, TheDocumentIdentityIsKeptOnlyWhenItCanNameAFile) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765941071789));
    const std::string made = SpoolRecord::newDocumentID(at);
    // The 13 digits of milliseconds are padded to 15, so that comparing identities as text also
    // orders them by time. With the dash that makes 16 characters, leaving 12 of the 28 for the
    // random part.
    EXPECT_TRUE(made.starts_with("001765941071789-")) << made;
    EXPECT_EQ(made.size(), 28u);
    EXPECT_TRUE(isDocumentID(made));
    EXPECT_NE(SpoolRecord::newDocumentID(at), made) << "random past the time";
    // The later identity is reduced to its time and a low character. It still sorts after the
    // first one, because ...789 and ...790 already differ within the time, before any random
    // character is compared.
    EXPECT_LT(made, SpoolRecord::newDocumentID(at + std::chrono::milliseconds(1)).substr(0, 16) + "0");
    for (const char* bad : {"../x", "a/b", "", "a b", ".hidden", "x\u00e9"}) {
        SCOPED_TRACE(bad);
        SpoolRecord record("Photos", document(), {}, context(""));
        // The bad identity is put into the JSON directly, as a damaged or foreign sidecar would
        // bring it, so the check under test is the one made on reading.
        auto value = nlohmann::json::parse(record.json());
        value["documentID"] = bad;
        const auto back = SpoolRecord::fromJSON(value.dump());
        ASSERT_TRUE(back.has_value()) << "the record itself is good";
        EXPECT_EQ(back->documentID, std::nullopt);
    }
    // Every character here is allowed; the length alone refuses it.
    EXPECT_FALSE(isDocumentID(std::string(65, 'A')));
}

TEST(SpoolRecordTest, TextThatIsNotUtf8IsRepairedInsteadOfFailing) {
    SpoolRecord record("P", document(), {}, context("10.0.0.1"));
    // Neither byte can occur in UTF-8, and the JSON library by default throws when asked to write
    // such text. Each bad byte becomes one U+FFFD, the bytes EF BF BD, so a job with an odd name
    // still gets its record.
    record.jobName = std::string("Report \xFF\xFE end");
    auto back = SpoolRecord::fromJSON(record.json());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->jobName, "Report \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(SpoolRecordTest, ReadingAcceptsOtherVersionsAndUnknownKeysButNeedsRequiredKeys) {
    // Contains the required keys, a version other than 1 and an unknown key. The optional keys are
    // left out and must read as unset.
    const std::string good = R"({
  "documentNumber": 1, "format": "image/jpeg", "jobID": 12, "jobName": "IMG_0001",
  "printer": "Photos", "receivedAt": "2025-03-01T09:30:00Z", "templateAttributes": "",
  "userName": "ben", "version": 2, "colour": "blue"
})";
    auto record = SpoolRecord::fromJSON(good);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->version, 2);
    EXPECT_EQ(record->jobID, 12);
    EXPECT_EQ(record->receivedAt, at("2025-03-01T09:30:00Z"));
    EXPECT_EQ(record->declaredFormat, std::nullopt);
    EXPECT_EQ(record->held, std::nullopt);

    struct Case {
        const char* what;
        std::string from;
        std::string to;
    };
    // Each case changes one place in the good text, so a refusal can be put down to that change.
    // 4294967296 is 2^32, which would turn into 0 if cut to 32 bits, so it has to be refused, not
    // wrapped. A clock counting nanoseconds in 64 bits reaches from about 1677 to 2262, which
    // leaves both odd years outside. An optional key may be absent, but one of the wrong type
    // refuses the record.
    const std::vector<Case> bad{
        {"missing templateAttributes", R"("templateAttributes": "",)", ""},
        {"missing version", R"("version": 2,)", ""},
        {"jobID as text", R"("jobID": 12)", R"("jobID": "12")"},
        {"jobID beyond 32 bits", R"("jobID": 12)", R"("jobID": 4294967296)"},
        {"fractional documentNumber", R"("documentNumber": 1)", R"("documentNumber": 1.5)"},
        {"date with a fraction", "09:30:00Z", "09:30:00.5Z"},
        {"date without a zone", "09:30:00Z", "09:30:00"},
        {"year past the clock's end", "2025-03-01", "4404-03-01"},
        {"year before the clock's start", "2025-03-01", "1600-03-01"},
        {"held as text", R"("version": 2,)", R"("version": 2, "held": "yes",)"},
        {"deliveryFailed as text", R"("version": 2,)", R"("version": 2, "deliveryFailed": "true",)"},
        {"userAgent as number", R"("version": 2,)", R"("version": 2, "userAgent": 5,)"},
        {"deliveryAttempts as text", R"("version": 2,)", R"("version": 2, "deliveryAttempts": "2",)"},
        {"fractional deliveryAttempts", R"("version": 2,)", R"("version": 2, "deliveryAttempts": 1.5,)"},
    };
    for (const Case& c : bad) {
        std::string text = good;
        size_t pos = text.find(c.from);
        // If the good text is edited and a pattern no longer occurs, the case would test unchanged
        // text. This stops with the case's name instead.
        ASSERT_NE(pos, std::string::npos) << c.what;
        text.replace(pos, c.from.size(), c.to);
        EXPECT_FALSE(SpoolRecord::fromJSON(text).has_value()) << c.what;
    }
    // Valid JSON that is not an object and text that is not JSON at all both give no record,
    // without an exception.
    for (const char* text : {"", "[]", "{", "null", "\"record\""}) {
        EXPECT_FALSE(SpoolRecord::fromJSON(text).has_value()) << text;
    }
}

TEST(SpoolRecordTest, ReadsASidecarWrittenByAnotherJsonWriter) {
    // Written by Python's json module (indent 2, sorted keys) with an IPP message encoded by hand.
    const std::filesystem::path document = std::filesystem::path(TARNIX_FIXTURES) / "printer" / "job-7-1.pdf";
    auto record = SpoolRecord::readBeside(document);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->printer, "Save as PDF");
    EXPECT_EQ(record->jobID, 7);
    EXPECT_EQ(record->jobName, "Boarding pass / Gate 12");
    EXPECT_EQ(record->receivedAt, at("2025-03-01T09:30:00Z"));
    EXPECT_EQ(record->held, true);
    EXPECT_EQ(record->userAgent, "CUPS/2.4.2 (Linux) IPP/2.0");
    // Both the two values of "sides" and their order have to come through, since an attribute's
    // values form a list.
    EXPECT_EQ(record->attributes(),
              (std::vector<IPPAttribute>{
                  IPPAttribute("copies", IPPValue::integer(2)),
                  IPPAttribute("sides", std::vector<IPPValue>{IPPValue::keyword("two-sided-long-edge"),
                                                              IPPValue::keyword("one-sided")}),
              }));
    // The same record is written back: the same members with the same values, in our own layout.
    EXPECT_EQ(nlohmann::json::parse(record->json()), nlohmann::json::parse(readText(SpoolRecord::sidecar(document))));
}

TEST(SpoolRecordTest, SidecarLiesBesideTheDocument) {
    // The suffix is added to the whole name and does not replace the extension, so documents that
    // differ only in extension keep separate sidecars.
    EXPECT_EQ(SpoolRecord::sidecar("/spool/job-7-1.pdf"), std::filesystem::path("/spool/job-7-1.pdf.json"));
    EXPECT_EQ(SpoolRecord::sidecar("job-7-1"), std::filesystem::path("job-7-1.json"));
}

TEST(SpoolRecordTest, WritesAndReadsBesideTheDocument) {
    PeripheryFolder folder;
    auto doc = folder / "job-7-1.pdf";
    EXPECT_FALSE(SpoolRecord::readBeside(doc).has_value());

    SpoolRecord record("Save as PDF", document(), templateAttributes(), context("192.168.1.20"));
    // No document exists at this path: writing a record needs the folder, not the document.
    record.writeBeside(doc);
    EXPECT_TRUE(std::filesystem::exists(folder / "job-7-1.pdf.json"));
    EXPECT_EQ(SpoolRecord::readBeside(doc), record);

    // Rewriting replaces the record as a whole and leaves no temporary file behind.
    record.held = true;
    record.writeBeside(doc);
    EXPECT_EQ(SpoolRecord::readBeside(doc), record);
    // The iterator also returns names that begin with a dot, so a hidden temporary file would
    // raise this count above the one sidecar.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1u);

    // A sidecar that is not a record reads as none.
    writeText(folder / "job-8-1.pdf.json", "{\"version\": 1}");
    EXPECT_FALSE(SpoolRecord::readBeside(folder / "job-8-1.pdf").has_value());
    writeText(folder / "job-9-1.pdf.json", "\x01\x02garbage");
    EXPECT_FALSE(SpoolRecord::readBeside(folder / "job-9-1.pdf").has_value());
}

TEST(SpoolRecordTest, PlacingNeverReplacesASidecarAndLeavesNoTemporaryFile) {
    PeripheryFolder folder;
    auto doc = folder / "job-7-1.pdf";
    SpoolRecord record("Save as PDF", document(), templateAttributes(), context("192.168.1.20"));
    // Unlike writeBeside(), this creates the sidecar only if the name is free and reports the
    // outcome as a bool.
    EXPECT_TRUE(record.placeBeside(doc));
    EXPECT_EQ(SpoolRecord::readBeside(doc), record);

    SpoolRecord other = record;
    other.jobName = "Another";
    // A taken name is an ordinary answer, not an error. The first record must remain whole, and
    // the refused attempt must clear away its own temporary file, which the count below would
    // show.
    EXPECT_FALSE(other.placeBeside(doc));
    EXPECT_EQ(SpoolRecord::readBeside(doc), record);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(SpoolRecordTest, TemporaryNamesAreTheHiddenOnesWithASidecarNameInside) {
    struct Case {
        const char* name;
        bool temporary;
    };
    // Two things are needed: a leading dot, and ".json." with its closing dot inside the name. So
    // ".job-7-1.pdf.json" is not temporary, and neither is the ".partial" file of a document being
    // written.
    for (const Case& c : std::vector<Case>{{".job-7-1.pdf.json.4242.0.123", true},
                                           {".job-7-1.pdf.json.", true},
                                           {"job-7-1.pdf.json", false},
                                           {"job-7-1.pdf.json.4242.0.123", false},
                                           {".job-7-1.pdf.partial", false},
                                           {".job-7-1.pdf.json", false}}) {
        EXPECT_EQ(SpoolRecord::isTemporaryName(c.name), c.temporary) << c.name;
    }
}

TEST(SpoolRecordTest, WriteFailuresReachTheCaller) {
    PeripheryFolder folder;
    SpoolRecord record("P", document(), {}, context("10.0.0.1"));
    auto missing = folder / "no-such-folder" / "job-1-1.pdf";
    try {
        record.writeBeside(missing);
        FAIL() << "expected a SpoolRecordError";
    } catch (const SpoolRecordError& error) {
        // The message has to name the sidecar, so that whoever reads it knows which record was not
        // written.
        EXPECT_NE(error.message().find("job-1-1.pdf.json"), std::string::npos) << error.message();
    }

    // A folder in the sidecar's place cannot be replaced; the temporary file is cleaned up.
    std::filesystem::create_directories(folder / "job-2-1.pdf.json" / "inside");
    // A file cannot be renamed over a folder, so the write fails at its last step, after the
    // temporary file exists. The one entry counted below is the folder itself.
    EXPECT_THROW(record.writeBeside(folder / "job-2-1.pdf"), SpoolRecordError);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Every record names its step; one written before there were steps is read as its old keys meant, and a step
// this build does not know refuses the record rather than have a start act on a guess.
TEST(SpoolRecordTest, TheDeliveryStepOfOldAndNewRecords) {
    struct Case {
        const char* name;
        const char* keys;
        // No step here means that the whole record must be refused.
        std::optional<DeliveryStep> step;
        int64_t interruptions = 0;
    };
    // The old count included the attempt under way, so the interruptions are one fewer: a count of
    // 1 becomes 0 and a count of 2 becomes 1. The last case has a known step but a list given as
    // plain text, which refuses the record for its type.
    const std::vector<Case> cases{
        {"no step, nothing begun", "", DeliveryStep::received},
        {"an earlier build's failed save", R"("deliveryFailed": true,)", DeliveryStep::failed},
        {"an earlier build's first attempt", R"("deliveryAttempts": 1,)", DeliveryStep::delivering, 0},
        {"an earlier build's second attempt", R"("deliveryAttempts": 2,)", DeliveryStep::delivering, 1},
        {"handed over", R"("delivery": "handedOver", "handedOverAs": "1-A",)", DeliveryStep::handedOver},
        {"a step of a newer build", R"("delivery": "printedOnTheMoon",)", std::nullopt},
        {"written as text", R"("delivery": "saved", "written": "a.pdf",)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string("{") + c.keys +
                                 R"("version": 1, "printer": "P", "jobID": 4, "jobName": "J", "userName": "u",
                                    "format": "application/pdf", "receivedAt": "2025-03-01T09:30:00Z",
                                    "documentNumber": 1, "templateAttributes": ""})";
        std::optional<SpoolRecord> record = SpoolRecord::fromJSON(text);
        ASSERT_EQ(record.has_value(), c.step.has_value());
        if (!record) continue;
        // Before upgrade() the step is worked out from the old keys; afterwards it is stored in
        // delivery. Both must agree, or a record would change its meaning just by being upgraded.
        EXPECT_EQ(record->step(), *c.step);
        record->upgrade();
        EXPECT_EQ(record->delivery, *c.step);
        EXPECT_EQ(record->step(), *c.step);
        EXPECT_EQ(record->interruptions.value_or(0), c.interruptions);
        EXPECT_EQ(record->deliveryAttempts, std::nullopt) << "the old count is not written again";
        // An upgraded record must survive being written and read, so the old form is left behind
        // after one rewrite.
        EXPECT_EQ(SpoolRecord::fromJSON(record->json()), record);
    }
}

// The written list of a save of many files (page images) goes to the sidecar one file at a time and is read
// from it the same way: a record read holds none of it, yet writing the record again, in place or as it moves,
// keeps every name, and the file stays the JSON any reader reads.
TEST(SpoolRecordTest, ALongWrittenListStaysInTheSidecarWhateverRewritesIt) {
    PeripheryFolder folder;
    const auto doc = folder / "job-7-1.pdf";
    std::vector<std::filesystem::path> files;
    // 300 names are meant to exceed kWrittenHeld, the most a record holds in memory, so that the
    // list is left on disk.
    for (int page = 1; page <= 300; ++page) files.push_back("/home/anna/Print/Minutes - page " + std::to_string(page) + ".png");
    // Names that a splitter reading the text by hand could take for the list's end or another key.
    files[7] = "/home/anna/Print/\"written\" : [\"x\"], ] } \\ \n.png";
    files[8] = "/home/anna/Print/{[,]}.png";
    // Reads the list with a full JSON parser, while the walker below goes through
    // forEachWritten(). Comparing both with the same names shows that the file is ordinary JSON
    // and that the walk misses nothing.
    const auto listed = [](const std::filesystem::path& sidecar) {
        const auto parsed = nlohmann::json::parse(readText(sidecar));
        std::vector<std::filesystem::path> names;
        for (const auto& name : parsed.at("written")) names.emplace_back(name.get<std::string>());
        return names;
    };
    const auto walked = [](const std::filesystem::path& sidecar) {
        std::vector<std::filesystem::path> names;
        EXPECT_TRUE(SpoolRecord::forEachWritten(sidecar, [&](std::string name) {
            names.emplace_back(std::move(name));
            return true;
        }));
        return names;
    };

    SpoolRecord record("Save as PDF", document(), templateAttributes(), context("192.168.1.20"));
    record.delivery = DeliveryStep::saved;
    // "failure" sorts before "written", so this text comes earlier in the file than the real list.
    // A reader that searches for the key as plain text would stop here.
    record.failure = "\"written\" : [\"not a file\"]";
    // The names are passed separately and record.written stays empty, so a long list need not be
    // gathered inside the record first.
    record.writeBeside(doc, files);
    const auto sidecar = SpoolRecord::sidecar(doc);
    EXPECT_EQ(listed(sidecar), files);
    EXPECT_EQ(walked(sidecar), files);

    std::optional<SpoolRecord> read = SpoolRecord::readBeside(doc);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->written.empty()) << "the list stays on disk";
    // This path is the record's link to its names. A rewrite reads them from there, so that
    // sidecar must still be present and complete at that moment.
    EXPECT_EQ(read->writtenIn, sidecar);
    EXPECT_EQ(read->failure, record.failure);
    EXPECT_EQ(read->delivery, DeliveryStep::saved);

    // Rewritten in place, then moved with its document (rewritten with movingTo on the way).
    std::filesystem::create_directories(folder / "archive");
    writeText(doc, "%PDF-1.7");
    read->held = true;
    // Source and target are the same file here: the names are read from the very sidecar being
    // replaced, so the old one has to stay intact until the new one is complete.
    read->writeBeside(doc);
    EXPECT_EQ(listed(sidecar), files);
    // The record passed in also holds no names, so the move has to bring them from the old sidecar
    // to the one beside the new path.
    const std::filesystem::path moved =
        SpoolRecord::moveWithRecord(doc, SpoolRecord::readBeside(doc), folder / "archive", "job-7-1.pdf");
    EXPECT_EQ(listed(SpoolRecord::sidecar(moved)), files);
    EXPECT_EQ(SpoolRecord::readBeside(moved)->held, std::optional<bool>(true));

    // A list of up to kWrittenHeld files is held in memory, as every list was before.
    files.resize(SpoolRecord::kWrittenHeld);
    record.writeBeside(doc, files);
    read = SpoolRecord::readBeside(doc);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->writtenIn, std::nullopt);
    EXPECT_EQ(std::vector<std::filesystem::path>(read->written.begin(), read->written.end()), files);
    // When the list fits in memory, reading from the file and reading from its text must give
    // equal records.
    EXPECT_EQ(SpoolRecord::readBeside(doc), SpoolRecord::fromJSON(readText(sidecar)));
}

// Sidecars written before, the whole list in one JSON tree, read as they always were; a list that is no list
// of text, or a file cut inside its list, is no record.
TEST(SpoolRecordTest, ListsOfEarlierSidecarsAndDamagedLists) {
    PeripheryFolder folder;
    SpoolRecord record("Save as PDF", document(), templateAttributes(), context("192.168.1.20"));
    record.delivery = DeliveryStep::saved;
    // Here the names go into the record itself and json() writes them in one piece, the other way
    // for a list to reach a sidecar.
    for (int page = 1; page <= 100; ++page) record.written.push_back("/p/" + std::to_string(page) + ".png");
    const std::string old = record.json();
    writeText(folder / "old.pdf.json", old);
    std::optional<SpoolRecord> read = SpoolRecord::readBeside(folder / "old.pdf");
    ASSERT_TRUE(read.has_value());
    std::vector<std::string> names;
    // The walk works from the file alone and needs no record, so it must cope with this layout as
    // well.
    EXPECT_TRUE(SpoolRecord::forEachWritten(SpoolRecord::sidecar(folder / "old.pdf"), [&](std::string name) {
        names.push_back(std::move(name));
        return true;
    }));
    EXPECT_EQ(names, record.written);
    // Compact, as another writer may have left it.
    writeText(folder / "compact.pdf.json", nlohmann::json::parse(old).dump());
    read = SpoolRecord::readBeside(folder / "compact.pdf");
    ASSERT_TRUE(read.has_value());
    // Without line breaks or indentation, finding the list cannot depend on layout. The rewrite
    // must still keep every name, which the comparison of both JSON trees shows.
    read->writeBeside(folder / "compact.pdf");
    EXPECT_EQ(nlohmann::json::parse(readText(folder / "compact.pdf.json")), nlohmann::json::parse(old));

    // "written" sorts after the other keys, so everything before it is a complete start of the
    // object. Adding a different list and a closing brace changes nothing but the list.
    const std::string head = old.substr(0, old.find("\"written\""));
    // The first three are valid JSON with a list of the wrong form, and the last two are not valid
    // JSON. In the very last the list is complete and just the closing brace is gone, so reading
    // must continue past the list to notice it.
    const std::vector<std::pair<const char*, std::string>> damaged{
        {"a number in the list", head + "\"written\" : [\"/p/1.png\", 2]\n}"},
        {"a list in the list", head + "\"written\" : [\"/p/1.png\", [\"/p/2.png\"]]\n}"},
        {"text for the list", head + "\"written\" : \"/p/1.png\"\n}"},
        {"cut inside the list", old.substr(0, old.find("/p/50.png"))},
        {"cut after the list", old.substr(0, old.rfind('}'))},
    };
    for (const auto& [name, text] : damaged) {
        SCOPED_TRACE(name);
        writeText(folder / "damaged.pdf.json", text);
        // Reading from the file and reading from text must refuse the same input, or a sidecar
        // could be valid for one and not for the other.
        EXPECT_FALSE(SpoolRecord::readBeside(folder / "damaged.pdf").has_value());
        EXPECT_FALSE(SpoolRecord::fromJSON(text).has_value());
    }
}

}  // namespace
}  // namespace tarnix
