// Tests of the IPP code tables: every raw value, every name, every lookup outside the tables.
#include "wire/ipp_codes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace tarnix {
namespace {

// Pins the numeric codes and spellings of the IPP types to literal tables written out by hand, so
// a changed number, name or position fails on a named row. The table tests walk allCases() and the
// expected rows in step, then send the raw number back through fromRaw to prove the round trip.
// Sweeps over the whole 8-bit or 16-bit range check that group tags, value tags, operations and
// statuses accept no extra numbers. A last test uses the types as container keys and in a switch.
// The tests share no state and can run in any order.
TEST(IPPGroupTagTest, TableOfCasesRawValuesAndNames) {
    struct Row {
        IPPGroupTag tag;
        uint8_t raw;
        const char* name;
    };
    // Row order matters as well as content, because row i is compared with allCases()[i]. A new
    // case needs its row at the same position as in allCases().
    const Row rows[] = {
        {IPPGroupTag::operation, 0x01, "operation"},
        {IPPGroupTag::job, 0x02, "job"},
        {IPPGroupTag::end, 0x03, "end"},
        {IPPGroupTag::printer, 0x04, "printer"},
        {IPPGroupTag::unsupported, 0x05, "unsupported"},
        {IPPGroupTag::subscription, 0x06, "subscription"},
        {IPPGroupTag::eventNotification, 0x07, "eventNotification"},
        {IPPGroupTag::resource, 0x08, "resource"},
        {IPPGroupTag::document, 0x09, "document"},
        {IPPGroupTag::system, 0x0A, "system"},
    };
    // ASSERT rather than EXPECT, because the loop indexes allCases() by row number. With fewer
    // cases than rows, carrying on would read past the end.
    ASSERT_EQ(IPPGroupTag::allCases().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Adds the row's name to any failure inside the loop, which would otherwise show only the
        // compared values.
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(IPPGroupTag::allCases()[i], rows[i].tag);
        EXPECT_EQ(rows[i].tag.rawValue(), rows[i].raw);
        EXPECT_EQ(rows[i].raw, i + 1);  // position plus one
        EXPECT_EQ(rows[i].tag.name(), rows[i].name);
        // An empty result compares unequal to a case, so this one check covers both that the byte
        // is found and that it maps to the right tag.
        EXPECT_EQ(IPPGroupTag::fromRaw(rows[i].raw), rows[i].tag);
    }
}

TEST(IPPGroupTagTest, OnlyOneToTenAreCases) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end. The cast is lossless, as raw stays within 0 to 255.
    for (int raw = 0; raw <= 255; ++raw) {
        EXPECT_EQ(IPPGroupTag::fromRaw(static_cast<uint8_t>(raw)).has_value(), raw >= 1 && raw <= 10) << raw;
    }
    // The two bytes just outside the range, repeated from the sweep so that the boundaries can be
    // read directly.
    EXPECT_FALSE(IPPGroupTag::fromRaw(0));
    EXPECT_FALSE(IPPGroupTag::fromRaw(11));
}

// Besides number and name, each row fixes two classifications. The rows from 0x10 to 0x17 are out
// of band, those from 0x41 to 0x4A are strings, and those from 0x21 to 0x37 are neither.
TEST(IPPValueTagTest, TableOfCasesRawValuesNamesAndKinds) {
    struct Row {
        IPPValueTag tag;
        uint8_t raw;
        const char* name;
        bool outOfBand;
        // Follows the tag's number, not its name: textWithLanguage (0x35) and nameWithLanguage
        // (0x36) expect false, while textWithoutLanguage (0x41) expects true.
        bool string;
    };
    const Row rows[] = {
        {IPPValueTag::unsupported, 0x10, "unsupported", true, false},
        {IPPValueTag::unknown, 0x12, "unknown", true, false},
        {IPPValueTag::noValue, 0x13, "noValue", true, false},
        {IPPValueTag::notSettable, 0x15, "notSettable", true, false},
        {IPPValueTag::deleteAttribute, 0x16, "deleteAttribute", true, false},
        {IPPValueTag::adminDefine, 0x17, "adminDefine", true, false},
        {IPPValueTag::integer, 0x21, "integer", false, false},
        {IPPValueTag::boolean, 0x22, "boolean", false, false},
        {IPPValueTag::enumeration, 0x23, "enumeration", false, false},
        {IPPValueTag::octetString, 0x30, "octetString", false, false},
        {IPPValueTag::dateTime, 0x31, "dateTime", false, false},
        {IPPValueTag::resolution, 0x32, "resolution", false, false},
        {IPPValueTag::rangeOfInteger, 0x33, "rangeOfInteger", false, false},
        {IPPValueTag::begCollection, 0x34, "begCollection", false, false},
        {IPPValueTag::textWithLanguage, 0x35, "textWithLanguage", false, false},
        {IPPValueTag::nameWithLanguage, 0x36, "nameWithLanguage", false, false},
        {IPPValueTag::endCollection, 0x37, "endCollection", false, false},
        {IPPValueTag::textWithoutLanguage, 0x41, "textWithoutLanguage", false, true},
        {IPPValueTag::nameWithoutLanguage, 0x42, "nameWithoutLanguage", false, true},
        {IPPValueTag::keyword, 0x44, "keyword", false, true},
        {IPPValueTag::uri, 0x45, "uri", false, true},
        {IPPValueTag::uriScheme, 0x46, "uriScheme", false, true},
        {IPPValueTag::charset, 0x47, "charset", false, true},
        {IPPValueTag::naturalLanguage, 0x48, "naturalLanguage", false, true},
        {IPPValueTag::mimeMediaType, 0x49, "mimeMediaType", false, true},
        {IPPValueTag::memberAttrName, 0x4A, "memberAttrName", false, true},
    };
    ASSERT_EQ(IPPValueTag::allCases().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(IPPValueTag::allCases()[i], rows[i].tag);
        EXPECT_EQ(rows[i].tag.rawValue(), rows[i].raw);
        EXPECT_EQ(rows[i].tag.name(), rows[i].name);
        EXPECT_EQ(rows[i].tag.isOutOfBand(), rows[i].outOfBand);
        EXPECT_EQ(rows[i].tag.isString(), rows[i].string);
        EXPECT_EQ(IPPValueTag::fromRaw(rows[i].raw), rows[i].tag);
    }
}

TEST(IPPValueTagTest, BytesWithoutACaseAreAbsent) {
    // Built from allCases() rather than from a second literal list, so the sweep below checks that
    // fromRaw and allCases() agree on which bytes exist.
    std::set<int> known;
    for (IPPValueTag tag : IPPValueTag::allCases()) known.insert(tag.rawValue());
    // A set drops duplicates, so two cases sharing one byte would leave fewer than 26 entries
    // here.
    EXPECT_EQ(known.size(), 26u);
    for (int raw = 0; raw <= 255; ++raw) {
        // Must hold in both directions: a listed byte has to be found, and an unlisted one has to
        // come back empty.
        EXPECT_EQ(IPPValueTag::fromRaw(static_cast<uint8_t>(raw)).has_value(), known.count(raw) == 1) << raw;
    }
    EXPECT_FALSE(IPPValueTag::fromRaw(0x7F));
    // A gap inside the table, between unsupported (0x10) and unknown (0x12), so a plain range
    // check in fromRaw would not pass.
    EXPECT_FALSE(IPPValueTag::fromRaw(0x11));
}

TEST(IPPOperationTest, TableOfCasesIdsAndNames) {
    struct Row {
        IPPOperation op;
        uint16_t id;
        const char* name;
    };
    // Not sorted by number: cancelMyJobs (0x0039) comes last, after closeJob (0x003B) and
    // identifyPrinter (0x003C). Sorting these rows would break the comparison by position with
    // allCases().
    const Row rows[] = {
        {IPPOperation::printJob, 0x0002, "Print-Job"},
        {IPPOperation::printURI, 0x0003, "Print-URI"},
        {IPPOperation::validateJob, 0x0004, "Validate-Job"},
        {IPPOperation::createJob, 0x0005, "Create-Job"},
        {IPPOperation::sendDocument, 0x0006, "Send-Document"},
        {IPPOperation::sendURI, 0x0007, "Send-URI"},
        {IPPOperation::cancelJob, 0x0008, "Cancel-Job"},
        {IPPOperation::getJobAttributes, 0x0009, "Get-Job-Attributes"},
        {IPPOperation::getJobs, 0x000A, "Get-Jobs"},
        {IPPOperation::getPrinterAttributes, 0x000B, "Get-Printer-Attributes"},
        {IPPOperation::holdJob, 0x000C, "Hold-Job"},
        {IPPOperation::releaseJob, 0x000D, "Release-Job"},
        {IPPOperation::pausePrinter, 0x0010, "Pause-Printer"},
        {IPPOperation::resumePrinter, 0x0011, "Resume-Printer"},
        {IPPOperation::closeJob, 0x003B, "Close-Job"},
        {IPPOperation::identifyPrinter, 0x003C, "Identify-Printer"},
        {IPPOperation::cancelMyJobs, 0x0039, "Cancel-My-Jobs"},
    };
    ASSERT_EQ(IPPOperation::allCases().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(IPPOperation::allCases()[i], rows[i].op);
        EXPECT_EQ(rows[i].op.rawValue(), rows[i].id);
        EXPECT_EQ(rows[i].op.name(), rows[i].name);
        EXPECT_EQ(IPPOperation::fromRaw(rows[i].id), rows[i].op);
        // For a known id, describe gives exactly the same text as name(), without the numeric form
        // used for unknown ids.
        EXPECT_EQ(IPPOperation::describe(rows[i].id), rows[i].name);
    }
    // States the out-of-order ending on its own, so that reordering the cases and the rows
    // together still fails.
    EXPECT_EQ(IPPOperation::allCases().back(), IPPOperation::cancelMyJobs);
}

TEST(IPPOperationTest, DescribeUnknownIdsInUpperCaseHex) {
    EXPECT_EQ(IPPOperation::describe(0x0002), "Print-Job");
    EXPECT_EQ(IPPOperation::describe(0x0039), "Cancel-My-Jobs");
    // An id in the gap between releaseJob (0x000D) and pausePrinter (0x0010). The fallback pads to
    // four hex digits, so 14 gives 000E and not E.
    EXPECT_EQ(IPPOperation::describe(0x000E), "operation-0x000E");
    EXPECT_EQ(IPPOperation::describe(0x4A2F), "operation-0x4A2F");
    EXPECT_EQ(IPPOperation::describe(0x0000), "operation-0x0000");
    EXPECT_EQ(IPPOperation::describe(0xFFFF), "operation-0xFFFF");
    int known = 0;
    // has_value() adds 0 or 1, so known ends as the number of ids accepted out of all 65536. An
    // int counter is needed, since a uint16_t could never exceed 0xFFFF and the loop would not
    // stop.
    for (int id = 0; id <= 0xFFFF; ++id) known += IPPOperation::fromRaw(static_cast<uint16_t>(id)).has_value();
    EXPECT_EQ(known, 17);
}

// Code 0x0000 is a real case, successful-ok, so a lookup result has to be judged by its presence
// and not by whether its number is nonzero.
TEST(IPPStatusTest, TableOfCasesCodesAndKeywords) {
    struct Row {
        IPPStatus status;
        uint16_t code;
        const char* keyword;
    };
    const Row rows[] = {
        {IPPStatus::successfulOK, 0x0000, "successful-ok"},
        {IPPStatus::successfulOKIgnoredOrSubstitutedAttributes, 0x0001,
         "successful-ok-ignored-or-substituted-attributes"},
        {IPPStatus::clientErrorBadRequest, 0x0400, "client-error-bad-request"},
        {IPPStatus::clientErrorForbidden, 0x0401, "client-error-forbidden"},
        {IPPStatus::clientErrorNotPossible, 0x0404, "client-error-not-possible"},
        {IPPStatus::clientErrorNotFound, 0x0406, "client-error-not-found"},
        {IPPStatus::clientErrorGone, 0x0407, "client-error-gone"},
        {IPPStatus::clientErrorRequestEntityTooLarge, 0x0408, "client-error-request-entity-too-large"},
        {IPPStatus::clientErrorDocumentFormatNotSupported, 0x040A, "client-error-document-format-not-supported"},
        {IPPStatus::clientErrorAttributesOrValuesNotSupported, 0x040B,
         "client-error-attributes-or-values-not-supported"},
        {IPPStatus::clientErrorCompressionNotSupported, 0x040F, "client-error-compression-not-supported"},
        {IPPStatus::clientErrorDocumentFormatError, 0x0411, "client-error-document-format-error"},
        {IPPStatus::serverErrorInternalError, 0x0500, "server-error-internal-error"},
        {IPPStatus::serverErrorOperationNotSupported, 0x0501, "server-error-operation-not-supported"},
        {IPPStatus::serverErrorVersionNotSupported, 0x0503, "server-error-version-not-supported"},
        {IPPStatus::serverErrorBusy, 0x0507, "server-error-busy"},
        {IPPStatus::serverErrorMultipleDocumentJobsNotSupported, 0x0509,
         "server-error-multiple-document-jobs-not-supported"},
    };
    ASSERT_EQ(IPPStatus::allCases().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].keyword);
        EXPECT_EQ(IPPStatus::allCases()[i], rows[i].status);
        EXPECT_EQ(rows[i].status.rawValue(), rows[i].code);
        EXPECT_EQ(rows[i].status.keyword(), rows[i].keyword);
        EXPECT_EQ(IPPStatus::fromRaw(rows[i].code), rows[i].status);
    }
}

TEST(IPPStatusTest, CodesOutsideTheTableAreAbsent) {
    // 0x0402 falls in a gap between 0x0401 and 0x0404, and 0x0600 lies above the highest listed
    // code, 0x0509. Neither may be rounded to a neighbouring case.
    EXPECT_FALSE(IPPStatus::fromRaw(0x0402));
    EXPECT_FALSE(IPPStatus::fromRaw(0x0600));
    EXPECT_EQ(IPPStatus::fromRaw(0x040A), IPPStatus::clientErrorDocumentFormatNotSupported);
    EXPECT_EQ(IPPStatus::fromRaw(0x0404), IPPStatus::clientErrorNotPossible);
    int known = 0;
    for (int code = 0; code <= 0xFFFF; ++code) known += IPPStatus::fromRaw(static_cast<uint16_t>(code)).has_value();
    // The count matches the 17 rows of the status table, so fromRaw accepts no code beyond those
    // listed there.
    EXPECT_EQ(known, 17);
}

// States are numbered without gaps from 3 to 9, and the terminal ones are the last three:
// canceled, aborted and completed.
TEST(IPPJobStateTest, TableOfStatesKeywordsAndTerminality) {
    struct Row {
        IPPJobState state;
        int32_t raw;
        const char* keyword;
        bool terminal;
    };
    const Row rows[] = {
        {IPPJobState::pending, 3, "pending", false},
        {IPPJobState::pendingHeld, 4, "pending-held", false},
        {IPPJobState::processing, 5, "processing", false},
        {IPPJobState::processingStopped, 6, "processing-stopped", false},
        {IPPJobState::canceled, 7, "canceled", true},
        {IPPJobState::aborted, 8, "aborted", true},
        {IPPJobState::completed, 9, "completed", true},
    };
    ASSERT_EQ(IPPJobState::allCases().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].keyword);
        EXPECT_EQ(IPPJobState::allCases()[i], rows[i].state);
        EXPECT_EQ(rows[i].state.rawValue(), rows[i].raw);
        // Row 0 is 3 and row 6 is 9. The cast keeps both sides signed, as i is a size_t and raw an
        // int32_t.
        EXPECT_EQ(rows[i].raw, static_cast<int32_t>(i) + 3);
        EXPECT_EQ(rows[i].state.keyword(), rows[i].keyword);
        EXPECT_EQ(rows[i].state.isTerminal(), rows[i].terminal);
        EXPECT_EQ(IPPJobState::fromRaw(rows[i].raw), rows[i].state);
    }
    EXPECT_FALSE(IPPJobState::fromRaw(2));
    EXPECT_FALSE(IPPJobState::fromRaw(10));
    // Raw job states are signed. The value 5 is processing, so a lookup that dropped the sign
    // would wrongly find a state here.
    EXPECT_FALSE(IPPJobState::fromRaw(-5));
    EXPECT_FALSE(IPPJobState(IPPJobState::processingStopped).isTerminal());
}

// The numbers overlap with job states but mean different things: 3 is idle here and pending for a
// job, and 5 is stopped here and processing for a job. Raw values must therefore be looked up
// through the matching type.
TEST(IPPPrinterStateTest, ThreeStates) {
    EXPECT_EQ(IPPPrinterState::fromRaw(3), IPPPrinterState::idle);
    EXPECT_EQ(IPPPrinterState::fromRaw(4), IPPPrinterState::processing);
    EXPECT_EQ(IPPPrinterState::fromRaw(5), IPPPrinterState::stopped);
    EXPECT_FALSE(IPPPrinterState::fromRaw(2));
    EXPECT_FALSE(IPPPrinterState::fromRaw(6));
    EXPECT_EQ(IPPPrinterState(IPPPrinterState::stopped).rawValue(), 5);
    EXPECT_EQ(IPPPrinterState::allCases().size(), 3u);
}

TEST(IPPCodesTest, CasesCompareSwitchAndServeAsHashKeys) {
    IPPOperation op = IPPOperation::getJobs;
    EXPECT_EQ(op, IPPOperation::getJobs);
    EXPECT_NE(op, IPPOperation::printJob);
    std::unordered_map<IPPOperation, int> counts;
    for (IPPOperation each : IPPOperation::allCases()) counts[each] += 1;
    // Inserting an existing key again has to reach the same entry. If hash and equality disagreed,
    // the size could grow past 17 and the count for getJobs would not be 2.
    counts[IPPOperation::getJobs] += 1;
    EXPECT_EQ(counts.size(), 17u);
    EXPECT_EQ(counts[IPPOperation::getJobs], 2);
    std::unordered_map<IPPStatus, std::string> keywords{{IPPStatus::serverErrorBusy, "busy"}};
    EXPECT_EQ(keywords.at(IPPStatus::serverErrorBusy), "busy");
    std::unordered_map<IPPGroupTag, int> groups{{IPPGroupTag::job, 1}};
    std::unordered_map<IPPValueTag, int> values{{IPPValueTag::keyword, 1}};
    std::unordered_map<IPPJobState, int> states{{IPPJobState::completed, 1}};
    std::unordered_map<IPPPrinterState, int> printers{{IPPPrinterState::idle, 1}};
    // Each count is 0 or 1, so the sum is 4 only if all four lookups find their key.
    EXPECT_EQ(groups.count(IPPGroupTag::job) + values.count(IPPValueTag::keyword) +
                  states.count(IPPJobState::completed) + printers.count(IPPPrinterState::idle),
              4u);
    // std::map needs an ordering where the hash maps need a hash. The entries are given with
    // completed first, so finding pending at the front shows that they are sorted, 3 before 9.
    std::map<IPPJobState, int> ordered{{IPPJobState::completed, 9}, {IPPJobState::pending, 3}};
    EXPECT_EQ(ordered.begin()->first, IPPJobState::pending);
    int seen = 0;
    // Compiles only while the type converts to something a switch accepts and its cases are
    // constant expressions. The starting value 0 tells a skipped switch apart from the default
    // branch, which sets 2.
    switch (op) {
        case IPPOperation::getJobs: seen = 1; break;
        default: seen = 2; break;
    }
    EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace tarnix
