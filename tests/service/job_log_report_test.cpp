/*
 * Checks the text that JobLogReport builds from a job log, comparing whole reports or chosen parts
 * of them with expected strings. Entries are built as JobLogEntry values or written as raw JSON
 * lines, put into a file in a temporary directory, read back with load() and turned into text with
 * summarize(), so parsing and layout are tested together. The sample log and its expected report
 * belong together: a change to one needs the matching change to the other. Further cases cover
 * damaged lines, documents that pass through several steps, lists cut to a limit, and client text
 * holding control characters.
 */
#include "service/job_log_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/describe.h"
#include "common/time_format.h"
#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using Attributes = std::map<std::string, std::string>;

// The parse result is dereferenced without a check, so pass only times that parse.
Clock::time_point at(const char* iso) { return *timefmt::parseISO8601(iso); }

// With no entries the line of dates and counts is left out, and so are the sections for unsupplied
// printer attributes and errors. The heading for operations stays with nothing under it, while the
// two client sections say "(none yet)".
const std::string kEmptyReport =
    "Tarnix job log summary\n"
    "\n"
    "Documents by client and format:\n"
    "  (none yet)\n"
    "\n"
    "Operations seen:\n"
    "\n"
    "Job attributes each client sent (latest job):\n"
    "  (none yet)\n";

// A status of nullopt stands for a request whose outcome was not logged, which the report shows as
// "?" and counts as an error. There is no parameter for a message; a test that needs one sets it
// on the entry afterwards.
JobLogEntry request(const char* time, std::string operation, std::optional<std::string> status,
                    std::optional<std::string> userAgent, std::optional<Attributes> attributes = std::nullopt) {
    // Designated initializers must follow the order in which JobLogEntry declares its members, so
    // a new field has to be put in at its declared place.
    return JobLogEntry{.time = at(time),
                       .event = "request",
                       .operation = std::move(operation),
                       .status = std::move(status),
                       .userAgent = std::move(userAgent),
                       .attributes = std::move(attributes)};
}

// Builds the record of a document that was saved on delivery, the combination of event, operation
// and status that the report counts as saved. The client comes straight after the time here, not
// near the end as in request(); both take optional strings, so a swapped argument would still
// compile.
JobLogEntry document(const char* time, std::optional<std::string> userAgent, std::optional<std::string> declared,
                     std::optional<std::string> detected, std::optional<int64_t> bytes,
                     std::optional<std::string> jobName) {
    return JobLogEntry{.time = at(time),
                       .event = "document",
                       .operation = "deliver",
                       .status = "saved",
                       .jobName = std::move(jobName),
                       .declaredFormat = std::move(declared),
                       .detectedFormat = std::move(detected),
                       .bytes = bytes,
                       .userAgent = std::move(userAgent)};
}

// Writes one JSON object per line, each ended by a line feed, including the last. A test for an
// unterminated log has to cut that last character off itself.
std::string lines(const std::vector<JobLogEntry>& entries) {
    std::string text;
    for (const auto& entry : entries) text += entry.json() + "\n";
    return text;
}

// GoogleTest builds a new fixture object for each test, so each test has its own directory. Within
// one test, repeated calls of reportOf() reuse the same file name.
class JobLogReportTest : public ::testing::Test {
protected:
    // The report of a log file holding exactly `contents`.
    std::string reportOf(const std::string& contents) {
        // The stream is a temporary, destroyed at the end of this statement, so the contents are
        // flushed and the file closed before load() opens it. Opening also truncates, which keeps
        // an earlier case's lines out of the next one. Binary mode keeps line feeds and odd bytes
        // as given.
        std::ofstream(dir_ / "jobs.jsonl", std::ios::binary) << contents;
        return JobLogReport::summarize(JobLogReport::load(dir_ / "jobs.jsonl"));
    }
    test::TempDir dir_{"tarnix-report"};
};

// A log of every kind of record: two clients, one without a User-Agent, documents with and without sizes and
// names, requests with every outcome and the attributes they sent.
std::vector<JobLogEntry> sampleLog() {
    return {
        request("2025-03-01T14:05:09Z", "Get-Printer-Attributes", "successful-ok", "CUPS/2.4",
                Attributes{{"requested-attributes", "all,media-col-database,printer-name"}}),
        request("2025-03-01T14:05:10Z", "Get-Printer-Attributes", "successful-ok", "Phone/1.0",
                Attributes{{"requested-attributes", "printer-alert,,printer-firmware-name,job-template"}}),
        request("2025-03-01T14:05:11Z", "Print-Job", "successful-ok", "Phone/1.0",
                Attributes{{"job-name", "first"}, {"copies", "1"}}),
        document("2025-03-01T14:05:12Z", "Phone/1.0", "application/pdf", "application/pdf", 1200, "a"),
        document("2025-03-01T14:05:13Z", "Phone/1.0", "application/pdf", "application/pdf", 5000, "b"),
        request("2025-03-01T14:05:14Z", "Print-Job", "successful-ok-ignored-or-substituted-attributes", "Phone/1.0",
                Attributes{{"job-name", "second"}, {"sides", "one-sided"}}),
        document("2025-03-01T14:05:15Z", "Phone/1.0", "application/pdf", "application/pdf", 800, "a"),
        document("2025-03-01T14:05:16Z", "Phone/1.0", "application/octet-stream", "image/jpeg", std::nullopt,
                 std::nullopt),
        document("2025-03-01T14:05:17Z", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "n1"),
        request("2025-03-01T14:05:18Z", "Get-Printer-Attributes", "successful-ok", "Phone/1.0",
                Attributes{{"requested-attributes", "printer-alert"}}),
        request("2025-03-01T14:05:19Z", "Create-Job", std::nullopt, std::nullopt),
        JobLogEntry{.time = at("2025-03-01T14:05:20Z"),
                    .event = "error",
                    .operation = "deliver",
                    .message = "The folder is full."},
        request("2025-03-01T16:00:00Z", "Send-Document", "client-error-not-found", "Phone/1.0"),
    };
}

// The three errors are the Create-Job without a status, the "error" record and the Send-Document
// with a client-error status; the status about ignored or substituted attributes is a success.
// Sample names keep log order and repeats, hence "a", "b", "a", and a format without known sizes
// shows no byte range. Only the second Print-Job describes Phone/1.0, so "copies" from the first
// is gone, and the later Get-Printer-Attributes does not replace it. printer-alert was asked for
// twice but is listed once, and the empty name between two commas is dropped.
const std::string kSampleReport =
    "Tarnix job log summary\n"
    "From 2025-03-01 14:05:09 +0000 to 2025-03-01 16:00:00 +0000: 7 requests, 5 documents saved, 3 errors.\n"
    "\n"
    "Documents by client and format:\n"
    "  (no User-Agent)\n"
    "    declared none -> ?: 1 document(s); e.g. \"n1\"\n"
    "  Phone/1.0\n"
    "    declared application/octet-stream -> image/jpeg: 1 document(s); e.g. \n"
    "    declared application/pdf -> application/pdf: 3 document(s), 800-5000 bytes; e.g. \"a\", \"b\", \"a\"\n"
    "\n"
    "Operations seen:\n"
    "  Create-Job -> ?: 1\n"
    "  Get-Printer-Attributes -> successful-ok: 3\n"
    "  Print-Job -> successful-ok: 1\n"
    "  Print-Job -> successful-ok-ignored-or-substituted-attributes: 1\n"
    "  Send-Document -> client-error-not-found: 1\n"
    "\n"
    "Job attributes each client sent (latest job):\n"
    "  (no User-Agent)\n"
    "  Phone/1.0\n"
    "    job-name = second\n"
    "    sides = one-sided\n"
    "\n"
    "Printer attributes clients asked for that Tarnix does not supply:\n"
    "  printer-alert, printer-firmware-name\n"
    "\n"
    "Errors:\n"
    "  2025-03-01 14:05:19 +0000 Create-Job   []\n"
    "  2025-03-01 14:05:20 +0000 deliver  The folder is full. []\n"
    "  2025-03-01 16:00:00 +0000 Send-Document client-error-not-found  [Phone/1.0]\n";

// Good, damaged and empty logs, read from a file: damaged lines (not JSON, a required field missing or of the
// wrong type, a time the log never writes, bytes that are not UTF-8, a line cut short) count nowhere, and
// blank lines are dropped.
TEST_F(JobLogReportTest, ReportsOfGoodDamagedAndEmptyLogs) {
    const std::string good = lines(sampleLog());
    // Each damaged line fails for a reason of its own. The one with "bytes":"many" shows that a
    // wrong type in an optional field discards the whole line, not just that field. The last line
    // has no line feed, so it also covers a record torn at the end of the file.
    const std::string damaged =
        "not json at all\n"
        "{\"event\":\"request\",\"operation\":\"Print-Job\"}\n"
        "{\"time\":\"2025-03-01T14:05:09Z\",\"event\":7,\"operation\":\"Print-Job\"}\n"
        "{\"time\":\"yesterday\",\"event\":\"request\",\"operation\":\"Print-Job\"}\n"
        "{\"time\":\"2025-03-01T14:05:09Z\",\"event\":\"request\",\"operation\":\"Print-Job\",\"bytes\":\"many\"}\n"
        "{\"time\":\"2025-03-01T14:05:09Z\",\"event\":\"document\",\"operation\":\"deliver\",\"jobName\":\"\xff\xfe\"}\n"
        "[1,2,3]\n"
        "\n\n"
        "{\"time\":\"2025-03-01T14:05:09Z\",\"event\":\"docu";
    // Damaged lines between the good ones, and a torn last line as a crash leaves it.
    std::string mixed;
    // A bad line before and a blank line after each good one show that skipping a line does not
    // cost its neighbours.
    for (const JobLogEntry& entry : sampleLog()) mixed += "garbage\n" + entry.json() + "\n\n";
    mixed += "{\"time\":\"2025-03-01T1";

    // The name only labels a failure. The last case drops the final line feed, and the
    // Send-Document record it ended must still be counted.
    const struct {
        const char* name;
        std::string contents;
        std::string report;
    } cases[] = {
        {"empty file", "", kEmptyReport},
        {"only blank lines", "\n\n\n", kEmptyReport},
        {"only damaged lines", damaged, kEmptyReport},
        {"good lines", good, kSampleReport},
        {"good lines among damaged ones", mixed, kSampleReport},
        {"no final line feed", good.substr(0, good.size() - 1), kSampleReport},
    };
    for (const auto& c : cases) EXPECT_EQ(reportOf(c.contents), c.report) << c.name;
}

// A document goes through several lines of the log (held, released or cancelled, reprinted, combined): it counts
// as saved once per save of a received document, and the steps of holding are counted on a line of their own.
TEST_F(JobLogReportTest, EachDocumentCountsOnceWhateverStepsItWentThrough) {
    // Builds the JSON by hand with only the four fields the counts need. Nothing is escaped, so
    // pass plain words without quotes or backslashes. The time is fixed, which is why both ends of
    // the period below are equal.
    const auto entry = [](const char* event, const char* operation, const char* status) {
        return "{\"event\":\"" + std::string(event) + "\",\"operation\":\"" + operation + "\",\"status\":\"" +
               status + "\",\"time\":\"2026-03-02T09:00:00Z\"}\n";
    };
    const std::string saved = entry("document", "deliver", "saved");
    const std::string held = entry("document", "hold", "held");
    const std::string released = entry("document", "release", "released");
    const std::string canceled = entry("document", "cancel", "canceled");
    const std::string from = "From 2026-03-02 09:00:00 +0000 to 2026-03-02 09:00:00 +0000: ";
    // What counts as saved depends on operation and status together. "deliver" with "saved",
    // "forward" with "forwarded" and "combine" with "kept" each add one; "deliver" with "kept",
    // "reprint" with "queued" and "release" with "saved" add none. So two saves followed by a
    // combined release stay at 2, while a reprint that is saved again makes 2. The line about held
    // documents appears only in the cases with holding steps.
    const struct {
        const char* name;
        std::string log;
        std::string counts;
    } cases[] = {
        {"saved at once", saved, from + "0 requests, 1 documents saved, 0 errors.\n"},
        {"held, released, saved", held + released + saved,
         from + "0 requests, 1 documents saved, 0 errors.\n"
                "Held for release: 1 documents held, 1 released, 0 canceled.\n"},
        {"held, then cancelled", held + canceled,
         from + "0 requests, 0 documents saved, 0 errors.\n"
                "Held for release: 1 documents held, 0 released, 1 canceled.\n"},
        {"still held", held + held,
         from + "0 requests, 0 documents saved, 0 errors.\n"
                "Held for release: 2 documents held, 0 released, 0 canceled.\n"},
        {"forwarded to a printer", entry("document", "forward", "forwarded"),
         from + "0 requests, 1 documents saved, 0 errors.\n"},
        {"saved, then reprinted", saved + entry("document", "reprint", "queued") + saved,
         from + "0 requests, 2 documents saved, 0 errors.\n"},
        {"two combined into one file", saved + saved + entry("document", "release", "saved"),
         from + "0 requests, 2 documents saved, 0 errors.\n"},
        // Logged as kept when taken in, since nothing is saved then; counted there all the same, since the line of
        // the combined save names none of them.
        {"two kept to combine, then combined into one file",
         entry("document", "combine", "kept") + entry("document", "combine", "kept") +
             entry("document", "release", "saved"),
         from + "0 requests, 2 documents saved, 0 errors.\n"},
        {"found in the spool at start", entry("recover", "recover", "queued") + saved,
         from + "0 requests, 1 documents saved, 0 errors.\n"},
        // Kept for an owner's agent, then saved when it answered: counted at the save.
        {"kept for an agent, then saved", entry("document", "deliver", "kept") + saved,
         from + "0 requests, 1 documents saved, 0 errors.\n"},
        {"a save that failed", entry("error", "deliver", "failed"),
         from + "0 requests, 0 documents saved, 1 errors.\n"},
    };
    for (const auto& c : cases) {
        const std::string report = reportOf(c.log);
        // The search starts at the line feed of the blank line before the heading, so the part
        // kept ends with the line feed that closes the counts, just as the expected text does.
        EXPECT_EQ(report.substr(0, report.find("\nDocuments by client")), "Tarnix job log summary\n" + c.counts)
            << c.name;
    }
}

// The lines a day of a holding printer leaves: two jobs held, one released and saved, one cancelled, a reprint
// and a combined save. Only the documents saved from what clients sent are listed by client and format.
TEST_F(JobLogReportTest, ALogOfHeldJobs) {
    const std::string fixture = test::readText(fs::path(TARNIX_FIXTURES) / "service/held-jobs.jsonl");
    // Stops here when the fixture has no text, instead of going on to a long mismatch of reports.
    ASSERT_FALSE(fixture.empty());
    // A format with a single document still prints both ends of its range, as in 900-900. Tablet/9
    // is listed for the attributes it sent although no document of its own was saved, so the two
    // client sections are filled independently.
    EXPECT_EQ(reportOf(fixture),
              "Tarnix job log summary\n"
              "From 2026-03-02 09:00:00 +0000 to 2026-03-02 09:31:00 +0000: 3 requests, 3 documents saved, 1 errors.\n"
              "Held for release: 2 documents held, 1 released, 1 canceled.\n"
              "\n"
              "Documents by client and format:\n"
              "  (no User-Agent)\n"
              "    declared image/jpeg -> image/jpeg: 1 document(s), 900-900 bytes; e.g. \"Photo\"\n"
              "  Phone/17\n"
              "    declared application/pdf -> application/pdf: 1 document(s), 5000-5000 bytes; e.g. \"Minutes\"\n"
              "    declared image/jpeg -> image/jpeg: 1 document(s), 900-900 bytes; e.g. \"Photo\"\n"
              "\n"
              "Operations seen:\n"
              "  Print-Job -> successful-ok: 3\n"
              "\n"
              "Job attributes each client sent (latest job):\n"
              "  Phone/17\n"
              "    job-name = Photo\n"
              "  Tablet/9\n"
              "    job-name = Receipt\n"
              "\n"
              "Errors:\n"
              "  2026-03-02 09:31:00 +0000 release failed The folder is full. []\n");
}

TEST_F(JobLogReportTest, AMissingLogCannotBeRead) {
    const auto missing = dir_ / "nothing.jsonl";
    // The exception is caught by hand because its text is checked too: the message must name the
    // full path. FAIL() returns from the test, so the folder check is not reached if the load
    // succeeds.
    try {
        JobLogReport::load(missing);
        FAIL() << "a missing log was read";
    } catch (const std::exception& error) {
        EXPECT_EQ(describe(error), missing.string() + " does not exist");
    }
    // A folder is no log either.
    EXPECT_THROW(JobLogReport::load(dir_.path()), std::exception);
}

// The lists that are cut: five sample names per format, the last twenty errors, oldest first.
TEST_F(JobLogReportTest, SamplesAndErrorsAreCut) {
    std::vector<JobLogEntry> entries;
    // The size equals the loop number, so the range 1-7 proves that all seven documents are
    // counted and measured although only five names are shown.
    for (int i = 1; i <= 7; ++i) {
        entries.push_back(document("2025-03-01T10:00:00Z", "Phone", "application/pdf", "application/pdf", i,
                                   "job" + std::to_string(i)));
    }
    for (int i = 1; i <= 25; ++i) {
        // The server-error status is what puts these requests on the error list. Their attribute n
        // carries the loop number, so the check at the end can tell which job was the latest.
        entries.push_back(request("2025-03-01T11:00:00Z", "Print-Job", "server-error-busy", "Phone",
                                  Attributes{{"n", std::to_string(i)}}));
        entries.back().message = "busy " + std::to_string(i);
    }
    const std::string report = reportOf(lines(entries));
    EXPECT_NE(report.find("    declared application/pdf -> application/pdf: 7 document(s), 1-7 bytes; e.g. \"job1\", "
                          "\"job2\", \"job3\", \"job4\", \"job5\"\n"),
              std::string::npos)
        << report;
    // The 9 is the length of the searched text: two line feeds, six letters and the colon make 6 +
    // 1 + 2. The rest of the report is compared whole, so the errors must be its last section.
    const std::string errors = report.substr(report.find("\nErrors:\n") + 9);
    std::string expected;
    // Of 25 errors the last twenty remain, so the first one shown is 25 - 20 + 1 = 6. All have the
    // same time, so the order can only come from the log.
    for (int i = 6; i <= 25; ++i) {
        expected += "  2025-03-01 11:00:00 +0000 Print-Job server-error-busy busy " + std::to_string(i) + " [Phone]\n";
    }
    EXPECT_EQ(errors, expected);
    // The latest Print-Job describes the client.
    EXPECT_NE(report.find("  Phone\n    n = 25\n\n"), std::string::npos) << report;
}

// Clients choose job names, user agents and attribute values: none of them may put a terminal control or a
// line of its own into the report.
TEST_F(JobLogReportTest, ClientTextCannotControlTheTerminal) {
    // Holds an escape sequence that sets a terminal's title, a line feed that would start a new
    // line, a carriage return, and the UTF-8 form of U+009B, a control character beyond ASCII. The
    // bytes are valid UTF-8, since the line would otherwise be dropped as damaged and test
    // nothing.
    const std::string hostile = "x\x1b]0;owned\x07\n  forged line\r\xc2\x9b";
    std::vector<JobLogEntry> entries{
        request("2025-03-01T10:00:00Z", "Print-Job", std::nullopt, hostile, Attributes{{"job-name", hostile}}),
        document("2025-03-01T10:00:01Z", hostile, hostile, "application/pdf", 1, hostile),
    };
    entries.back().message = hostile;
    const std::string report = reportOf(lines(entries));
    // Each control byte becomes a visible backslash, x and two hex digits, so the line feed turns
    // into \x0a and U+009B, two bytes long, into \xc2\x9b. Ordinary characters, such as the two
    // spaces after the line feed, stay as they are.
    const std::string escapedText = "x\\x1b]0;owned\\x07\\x0a  forged line\\x0d\\xc2\\x9b";
    EXPECT_EQ(report.find('\x1b'), std::string::npos);
    EXPECT_EQ(report.find('\r'), std::string::npos);
    // A report has line feeds of its own, so looking for that byte alone would prove nothing; the
    // search is for the forged text at the start of a line.
    EXPECT_EQ(report.find("\n  forged line"), std::string::npos) << report;
    // Covers the client heading and the declared format in one search; the job attribute value is
    // checked separately below.
    EXPECT_NE(report.find("  " + escapedText + "\n    declared " + escapedText + " -> application/pdf"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("    job-name = " + escapedText + "\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace tarnix
