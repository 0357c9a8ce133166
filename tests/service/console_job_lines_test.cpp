// The console lines of the job log, the start-up banner's lines, and the escaping of client text in both.
#include "service/console_job_lines.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "service/banner.h"
#include "testkit/captured_console.h"

namespace tarnix {
namespace {

using Lines = std::vector<std::string>;

// Runs the tests in a zone with an offset, so that the offset's colon is seen.
class ConsoleLines : public ::testing::Test {
protected:
    // POSIX writes the sign of TZ the other way round from an ISO offset: "UTC-2" is two hours
    // ahead of UTC, so 12:03:22 UTC is printed as 14:03:22+02:00. The old value is read before it
    // is overwritten, because TearDown has to put it back for whatever test runs next in the same
    // process.
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        // The text is copied into a std::string because the pointer from getenv may no longer be
        // valid once setenv changes the variable. An unset TZ becomes nullopt, which keeps it
        // apart from a TZ set to an empty text.
        saved_ = zone ? std::optional<std::string>(zone) : std::nullopt;
        ::setenv("TZ", "UTC-2", 1);
        ::tzset();
    }
    // An unset variable is unset again rather than set to an empty text, since the C library
    // treats the two differently. The final tzset makes the library reread the variable; without
    // it the test's zone could stay in force.
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // 2026-03-01 12:03:22 UTC, 14:03:22 at +02:00.
    static std::chrono::system_clock::time_point at() {
        // The number counts seconds since 1970 in UTC, so the zone set by SetUp changes only how
        // it prints. 1772323200 is midnight on that day, and the remaining 43402 seconds are 12
        // hours, 3 minutes and 22 seconds.
        return std::chrono::system_clock::time_point(std::chrono::seconds(1772366602));
    }
    // The TZ found before the test, or nullopt if there was none.
    std::optional<std::string> saved_;
};

// Pins the exact wording for each kind of entry. For documents the verb follows the operation or
// the status: hold gives "held", forward "sent", reprint "queued again", while the statuses "kept"
// and "released" show as they are. A release with the status "queued" or "saved" still reads
// "saved".
TEST_F(ConsoleLines, EntriesByKind) {
    // The first format in the brackets is the detected one and the last is the declared one. The
    // other fields are filled in too, so this row shows the longest form of a document line, which
    // ends with the path.
    JobLogEntry document{.time = at(), .event = "document", .operation = "Print-Job", .status = "successful-ok",
                         .jobID = 1717, .declaredFormat = "application/pdf", .detectedFormat = "application/pdf",
                         .bytes = 512, .savedTo = "/home/a/Downloads/Tarnix/report.pdf"};
    JobLogEntry bare{.time = at(), .event = "document", .operation = "release", .status = "queued"};
    JobLogEntry released = bare;
    released.status = "released";
    // An empty path is treated like a missing one: the line ends after the brackets instead of
    // with a bare "to". The message gets a line of its own, with the time repeated and two more
    // spaces of indent.
    released.savedTo = "";
    released.message = "opened with the viewer";
    // An error prints just its operation and message. The row for "spool" below has no message and
    // still keeps the colon and the space after it.
    JobLogEntry error{.time = at(), .event = "error", .operation = "release", .message = "the folder is full"};
    JobLogEntry request{.time = at(), .event = "request", .operation = "Print-Job", .status = "successful-ok",
                        .jobID = 1717, .declaredFormat = "application/pdf", .bytes = 512,
                        .remoteAddress = "192.168.1.20", .userAgent = "CUPS/2.4"};
    // A request with nothing but its operation. The missing address leaves two spaces after the
    // time and the missing status leaves a trailing space after the arrow, while job, format, size
    // and user agent drop out together with their labels.
    JobLogEntry attributes{.time = at(), .event = "request", .operation = "Get-Printer-Attributes"};
    // For combined documents the count and the job list are worked out separately. Jobs 4, 5, 5, 6
    // are 4 documents from 3 jobs, and 9, 9 are "2 combined documents (job 9)": "documents"
    // follows the count, "jobs" the distinct numbers. A single one is called a "held document"
    // instead.
    const struct {
        JobLogEntry entry;
        // Quiet drops request entries only: the same request gives one line with false and none
        // with true, while the document and error rows marked true still print.
        bool quiet;
        // One element per console line, without the newline. An empty list means that nothing is
        // printed.
        Lines lines;
    } cases[] = {
        {document, true,
         {"14:03:22+02:00 saved job 1717 (application/pdf, 512 bytes, declared application/pdf) to "
          "/home/a/Downloads/Tarnix/report.pdf"}},
        {bare, false, {"14:03:22+02:00 saved job 0 (?, 0 bytes, declared none)"}},
        {released, false,
         {"14:03:22+02:00 released job 0 (?, 0 bytes, declared none)", "14:03:22+02:00   opened with the viewer"}},
        {JobLogEntry{.time = at(), .event = "document", .operation = "hold"}, false,
         {"14:03:22+02:00 held job 0 (?, 0 bytes, declared none)"}},
        {JobLogEntry{.time = at(), .event = "document", .operation = "forward"}, false,
         {"14:03:22+02:00 sent job 0 (?, 0 bytes, declared none)"}},
        {JobLogEntry{.time = at(), .event = "document", .operation = "reprint"}, false,
         {"14:03:22+02:00 queued again job 0 (?, 0 bytes, declared none)"}},
        {JobLogEntry{.time = at(), .event = "document", .operation = "cancel", .status = "canceled", .jobID = 4,
                     .message = "Canceled on this computer by root."},
         false,
         {"14:03:22+02:00 canceled job 4 (?, 0 bytes, declared none)",
          "14:03:22+02:00   Canceled on this computer by root."}},
        // Handed to an owner's agent that is not running: kept, not saved, whether received or released.
        {JobLogEntry{.time = at(), .event = "document", .operation = "deliver", .status = "kept", .jobID = 7,
                     .declaredFormat = "image/urf", .detectedFormat = "image/urf", .bytes = 2048, .savedTo = "",
                     .message = "Kept for bob until they log in."},
         true,
         {"14:03:22+02:00 kept job 7 (image/urf, 2048 bytes, declared image/urf)",
          "14:03:22+02:00   Kept for bob until they log in."}},
        // Taken in by a combining printer: kept until the combined PDF is saved.
        {JobLogEntry{.time = at(), .event = "document", .operation = "combine", .status = "kept", .jobID = 8,
                     .declaredFormat = "application/pdf", .detectedFormat = "application/pdf", .bytes = 4096,
                     .savedTo = "", .message = "Kept to combine with the next ones (2 waiting)."},
         true,
         {"14:03:22+02:00 kept job 8 (application/pdf, 4096 bytes, declared application/pdf)",
          "14:03:22+02:00   Kept to combine with the next ones (2 waiting)."}},
        // A combine names its documents by their jobs, each job once.
        {JobLogEntry{.time = at(), .event = "document", .operation = "release", .status = "saved",
                     .savedTo = "/home/a/Combined.pdf", .message = "Saved after waiting.",
                     .combinedJobs = std::vector<int32_t>{4, 5, 5, 6}},
         true,
         {"14:03:22+02:00 saved 4 combined documents (jobs 4, 5, 6) to /home/a/Combined.pdf",
          "14:03:22+02:00   Saved after waiting."}},
        {JobLogEntry{.time = at(), .event = "document", .operation = "release", .status = "kept",
                     .combinedJobs = std::vector<int32_t>{9, 9}},
         true,
         {"14:03:22+02:00 kept 2 combined documents (job 9)"}},
        {JobLogEntry{.time = at(), .event = "document", .operation = "release", .status = "saved",
                     .savedTo = "/home/a/One.pdf", .combinedJobs = std::vector<int32_t>{3}},
         true,
         {"14:03:22+02:00 saved 1 held document (job 3) to /home/a/One.pdf"}},
        {error, true, {"14:03:22+02:00 ERROR release: the folder is full"}},
        {JobLogEntry{.time = at(), .event = "error", .operation = "spool"}, false, {"14:03:22+02:00 ERROR spool: "}},
        {request, false,
         {"14:03:22+02:00 192.168.1.20 Print-Job -> successful-ok job 1717 format application/pdf 512 bytes "
          "[CUPS/2.4]"}},
        {attributes, false, {"14:03:22+02:00  Get-Printer-Attributes -> "}},
        {request, true, {}},
    };
    // Whole lists are compared, so an extra, missing or reordered line fails as well. The rows
    // have no names, so a failure shows the event and operation to tell which one it was.
    for (const auto& c : cases) {
        EXPECT_EQ(consoleJobLines(c.entry, c.quiet), c.lines) << c.entry.event << " " << c.entry.operation;
    }
}

// A client chooses its job name, user agent and much of an error's text: none of it may reach the terminal as
// an escape sequence or start a line of its own.
TEST_F(ConsoleLines, ClientTextIsEscaped) {
    // The user agent holds an escape sequence that would set a terminal's title, a line break that
    // would start a forged line, and a lone 0x9b byte, which is not valid UTF-8 on its own.
    JobLogEntry request{.time = at(), .event = "request", .operation = "Print-Job", .status = "successful-ok",
                        .remoteAddress = "10.0.0.5", .userAgent = "evil\x1b]0;owned\x07\nfake line\x9b"};
    // Each unwanted byte comes out as a backslash, an x and two hex digits, so the newline turns
    // into \x0a and the entry stays a single line.
    EXPECT_EQ(consoleJobLines(request, false),
              Lines{"14:03:22+02:00 10.0.0.5 Print-Job -> successful-ok [evil\\x1b]0;owned\\x07\\x0afake "
                    "line\\x9b]"});
    // The bytes c2 9b are valid UTF-8 for U+009B, a control character that some terminals take as
    // the start of an escape sequence, so a check for valid UTF-8 alone would let it pass. The
    // literal is split there because the digits 31 would otherwise be read as part of the hex
    // escape.
    JobLogEntry document{.time = at(), .event = "document", .operation = "Print-Job",
                         .savedTo = "/tmp/\xc2\x9b" "31mred.pdf", .message = "bad \xff\xfe bytes\r"};
    // The brackets around Lines{...} are needed when it holds more than one line: the preprocessor
    // would take the comma between them as the end of the macro's argument.
    EXPECT_EQ(consoleJobLines(document, false),
              (Lines{"14:03:22+02:00 saved job 0 (?, 0 bytes, declared none) to /tmp/\\xc2\\x9b31mred.pdf",
                     "14:03:22+02:00   bad \\xff\\xfe bytes\\x0d"}));
    // Text that is fine stays as it is, letters of every script included.
    JobLogEntry fine{.time = at(), .event = "error", .operation = "Print-Job", .message = "Größe ü 日本 \t tab"};
    // The tab counts as a control character and is escaped as \x09, although it could not forge a
    // line.
    EXPECT_EQ(consoleJobLines(fine, false), Lines{"14:03:22+02:00 ERROR Print-Job: Größe ü 日本 \\x09 tab"});
}

// Unlike the tests above, this one passes no quiet flag: printJobLines takes the setting from the
// console, which the capture has set up.
TEST_F(ConsoleLines, PrintedThroughTheConsoleWithItsQuietSetting) {
    JobLogEntry request{.time = at(), .event = "request", .operation = "Get-Printer-Attributes",
                        .status = "successful-ok"};
    JobLogEntry error{.time = at(), .event = "error", .operation = "Print-Job", .message = "refused"};
    // The capture has to exist before the first print, as it both collects the output and sets
    // quiet with its argument.
    test::CapturedConsole capture(true);
    printJobLines(request);
    printJobLines(error);
    // The request leaves no trace, not even an empty line, and the error ends in exactly one
    // newline.
    EXPECT_EQ(capture.finish().first, "14:03:22+02:00 ERROR Print-Job: refused\n");
}

// The steps build on each other: context and facts are changed along the way and not reset, so a
// value set early, such as the IPPS port, still shapes the later expectations.
TEST_F(ConsoleLines, Banner) {
    // The access mode lanAndVPN and the 30 days expected below are not set in this test, so it
    // also pins those defaults.
    ServiceContext context;
    context.stateDir = "/home/a/.local/share/tarnix";
    BannerFacts facts;
    facts.startedAt = at();
    facts.listening = "[::]:8631";
    facts.hostAndPort = "desk.local:8631";
    // A megabyte here is 2 to the power of 20 bytes: 200 shifted by 20 is 209715200 bytes, shown
    // as 200 MB. The int64_t keeps the same form usable for sizes beyond 32 bits.
    facts.maxDocumentBytes = int64_t{200} << 20;
    facts.requestsPerMinute = 600;
    facts.jobLogPath = "/home/a/.local/state/tarnix/jobs.jsonl";
    // Build, IPPS port and settings path are still unset, and the part or line of each is left
    // out.
    EXPECT_EQ(bannerHeadLines(context, facts),
              (Lines{"Tarnix service, started 2026-03-01T14:03:22+02:00", "  Listening on [::]:8631, desk.local:8631",
                     "  Access:   lanAndVPN, documents up to 200 MB, 600 requests a minute per address (clients on "
                     "this computer have no limit)",
                     "  Job log:  /home/a/.local/state/tarnix/jobs.jsonl"}));
    facts.startedBuild = "412";
    facts.ippsPort = 8632;
    context.requiresPassword = true;
    // A missing job log is reported as "none", unlike a missing settings path, which drops its
    // line.
    facts.jobLogPath.reset();
    facts.settingsPath = "/home/a/.local/share/tarnix/tarnix.json";
    EXPECT_EQ(bannerHeadLines(context, facts),
              (Lines{"Tarnix service, build 412, started 2026-03-01T14:03:22+02:00",
                     "  Listening on [::]:8631, desk.local:8631",
                     "  IPPS:     [::]:8632, with a printing password (clients on this computer print without it)",
                     "  Access:   lanAndVPN, documents up to 200 MB, 600 requests a minute per address (clients on "
                     "this computer have no limit)",
                     "  Job log:  none", "  Settings: /home/a/.local/share/tarnix/tarnix.json"}));
    // The UUID is given in capitals and shown in lower case. The ipps line appears because the
    // port was set further up, and no number follows either address since numericAddress is still
    // empty.
    EXPECT_EQ(bannerPrinterLines(facts, {.name = "Save", .summary = "PDF into ~/Downloads/Tarnix",
                                         .resourcePath = "ipp/print",
                                         .uuid = "0A1B2C3D-0000-4000-8000-00000000000F"}),
              (Lines{"  Printer:  Save: PDF into ~/Downloads/Tarnix",
                     "            ipp://desk.local:8631/ipp/print, UUID 0a1b2c3d-0000-4000-8000-00000000000f",
                     "            ipps://desk.local:8632/ipp/print"}));
    {
        // With IPPS running and a numeric address known, both addresses are shown, each also by number.
        BannerFacts numbered = facts;
        numbered.ippsPort = 8632;
        // An IPv6 address needs brackets in a URL, as its own colons could not be told from the
        // one before the port.
        for (const auto& [address, shown] : std::vector<std::pair<std::string, std::string>>{
                 {"192.168.1.20", "192.168.1.20"}, {"fd00::5", "[fd00::5]"}}) {
            numbered.numericAddress = address;
            EXPECT_EQ(bannerPrinterLines(numbered, {.name = "Save", .summary = "PDF", .resourcePath = "ipp/print",
                                                    .uuid = "0A1B2C3D-0000-4000-8000-00000000000F"}),
                      (Lines{"  Printer:  Save: PDF",
                             "            ipp://desk.local:8631/ipp/print (ipp://" + shown +
                                 ":8631/ipp/print), UUID 0a1b2c3d-0000-4000-8000-00000000000f",
                             "            ipps://desk.local:8632/ipp/print (ipps://" + shown + ":8632/ipp/print)"}));
        }
        // A shared printer's addresses, as the sharing thread prints them, are made the same way.
        EXPECT_EQ(printerAddresses({.hostAndPort = "desk.local:8631", .ippsPort = 8632, .numericAddress = "10.0.0.7"},
                                   "printers/Office"),
                  (Lines{"ipp://desk.local:8631/printers/Office (ipp://10.0.0.7:8631/printers/Office)",
                         "ipps://desk.local:8632/printers/Office (ipps://10.0.0.7:8632/printers/Office)"}));
        // The host is already the numeric address, so it isn't repeated in brackets, and without
        // an IPPS port there is just the one line.
        EXPECT_EQ(printerAddresses({.hostAndPort = "10.0.0.7:8631", .ippsPort = std::nullopt,
                                    .numericAddress = "10.0.0.7"},
                                   "printers/Office"),
                  Lines{"ipp://10.0.0.7:8631/printers/Office"});
        // Loopback and link-local addresses are passed over, and IPv4 is preferred to IPv6 even
        // though fd00::5 stands earlier in the list. Of the two IPv4 addresses left, the first is
        // taken.
        EXPECT_EQ(bannerAddress({"127.0.0.1", "::1", "fe80::1", "fd00::5", "10.0.0.7", "192.168.1.20"}), "10.0.0.7");
        EXPECT_EQ(bannerAddress({"127.0.0.1", "::1", "fe80::1", "fd00::5"}), "fd00::5");
        EXPECT_EQ(bannerAddress({"127.0.0.1", "::1", "fe80::1"}), std::nullopt);
        // As this computer's interface list gives them: IPv6 in brackets.
        EXPECT_EQ(bannerAddress({"127.0.0.1", "[::1]", "[fe80::1]", "[fd00::5]"}), "fd00::5");
        // The brackets must not hide a link-local address from the check. With nothing usable left
        // the result is nullopt, not the last resort of a loopback address.
        EXPECT_EQ(bannerAddress({"127.0.0.1", "[::1]", "[fe80::1c2a:3bff:fe4d:5e6f]"}), std::nullopt);
    }
    EXPECT_EQ(bannerKeepingLine(context),
              "  Keeping:  documents and log entries for 30 days, in /home/a/.local/share/tarnix/archive");
    // Zero days means that no documents are kept, so the folder is no longer named. The log has a
    // period of its own and stays at 30 days.
    context.keepDays = 0;
    EXPECT_EQ(bannerKeepingLine(context), "  Keeping:  no documents; log entries for 30 days");
    EXPECT_EQ(bannerSpoolLine("Save", 3), "  Spool:    delivering 3 document(s) an earlier run left for Save");
    // Bonjour being on is the normal case and earns no line; only switching it off does.
    EXPECT_EQ(bannerBonjourLine(context), std::nullopt);
    context.bonjour = false;
    EXPECT_EQ(bannerBonjourLine(context), "  Bonjour:  off");
}

// Overrides the zone from SetUp. TearDown still restores the original, which was saved before
// either change.
TEST_F(ConsoleLines, InternetDateTimeInUTCEndsWithZ) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(internetDateTime(at()), "2026-03-01T12:03:22Z");
    // The console's time keeps a numeric offset even at zero, where the full date and time uses Z.
    EXPECT_EQ(consoleTime(at()), "12:03:22+00:00");
}

}  // namespace
}  // namespace tarnix
