// The real tarnixd, started with its own home, state folder and port: one-shot options, refusals, the
// settings roll-back, a taken port and SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "printer/spool_record.h"
#include "settings/service_configuration.h"
#include "testkit/file_contents.h"
#include "testkit/ipp_requests.h"
#include "testkit/pdf_builder.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::askRoot;
using test::readText;
using test::TempDir;
using Daemon = test::Tarnixd;
using test::freePort;
using test::freePortPair;
using test::writeText;

TEST(Tarnixd, OneShotOptionsPrintAndEndWithoutTouchingTheStateFolder) {
    TempDir dir("tarnix-daemon");
    const std::string state = (dir / "state").string();
    {
        Daemon daemon(dir, {"--state-dir", state, "--example-config"});
        EXPECT_EQ(daemon.exitStatus(), 0);
        EXPECT_EQ(daemon.output(), ServiceConfiguration::example);
        // The example is a settings file the service accepts.
        EXPECT_NO_THROW(ServiceConfiguration::parse(daemon.output()));
    }
    {
        Daemon daemon(dir, {"--version"});
        EXPECT_EQ(daemon.exitStatus(), 0);
        EXPECT_EQ(daemon.output(), "Tarnix 0.9.4\n");
    }
    {
        Daemon daemon(dir, {"--quiet", "--help", "--bogus"});
        EXPECT_EQ(daemon.exitStatus(), 0);
        const std::string usage = daemon.output();
        EXPECT_TRUE(usage.starts_with("Usage: tarnixd [options]\n")) << usage;
        EXPECT_NE(usage.find("(default: " + dir.path().string() + "/data/tarnix; /var/lib/tarnix with --system)"),
                  std::string::npos)
            << usage;
        EXPECT_NE(usage.find("(default: " + dir.path().string() + "/logs/tarnix/jobs.jsonl;"), std::string::npos);
        EXPECT_EQ(daemon.errors(), "");
    }
    EXPECT_FALSE(fs::exists(state));
}

// --report reads the job log --log names and prints its summary, escaped for the terminal, without a
// state folder; a log that cannot be read is refused.
TEST(Tarnixd, ReportSummarizesTheJobLog) {
    TempDir dir("tarnix-daemon");
    const std::string state = (dir / "state").string();
    writeText(dir / "logs/jobs.jsonl",
              "{\"event\":\"request\",\"operation\":\"Print-Job\",\"status\":\"successful-ok\","
              "\"time\":\"2026-03-01T09:30:00Z\",\"userAgent\":\"Phone \\u001b[2J\"}\n"
              "damaged\n"
              "{\"bytes\":512,\"declaredFormat\":\"application/pdf\",\"detectedFormat\":\"application/pdf\","
              "\"event\":\"document\",\"jobName\":\"Plan\",\"operation\":\"deliver\",\"time\":\"2026-03-01T09:30:01Z\","
              "\"userAgent\":\"Phone \\u001b[2J\"}\n");
    Daemon daemon(dir, {"--state-dir", state, "--log", (dir / "logs/jobs.jsonl").string(), "--report"});
    EXPECT_EQ(daemon.exitStatus(), 0);
    EXPECT_EQ(daemon.output(),
              "Tarnix job log summary\n"
              "From 2026-03-01 09:30:00 +0000 to 2026-03-01 09:30:01 +0000: 1 requests, 1 documents saved, 0 errors.\n"
              "\n"
              "Documents by client and format:\n"
              "  Phone \\x1b[2J\n"
              "    declared application/pdf -> application/pdf: 1 document(s), 512-512 bytes; e.g. \"Plan\"\n"
              "\n"
              "Operations seen:\n"
              "  Print-Job -> successful-ok: 1\n"
              "\n"
              "Job attributes each client sent (latest job):\n"
              "  Phone \\x1b[2J\n");
    EXPECT_EQ(daemon.errors(), "");

    const std::string missing = (dir / "nowhere").string() + "/jobs.jsonl";
    Daemon refused(dir, {"--state-dir", state, "--log", missing, "--report"}, "refused");
    EXPECT_EQ(refused.exitStatus(), 2);
    // The path once: the reason names it already.
    EXPECT_EQ(refused.errors(), "tarnixd: " + missing + " does not exist\n");
    EXPECT_EQ(refused.output(), "");
    EXPECT_FALSE(fs::exists(state));
}

// --log names the job log file itself, as its help says: a running service writes its lines into that file (its
// folder made when missing, nothing made under the file's name), and --report then reads the same file.
TEST(Tarnixd, TheJobLogIsTheFileLogNames) {
    TempDir dir("tarnix-daemon");
    const std::string state = (dir / "state").string();
    const fs::path log = dir / "new/folder/printing.jsonl";
    const uint16_t port = freePortPair();
    {
        Daemon daemon(dir, {"--state-dir", state, "--log", log.string(), "--port", std::to_string(port),
                            "--no-bonjour", "--no-cups"});
        ASSERT_TRUE(daemon.waitForOutput("Listening on")) << daemon.output() << daemon.errors();
        const Bytes body = test::ippBody(test::ippRequest(0x000B, "ipp://localhost/ipp/print", "ann"));
        const Bytes request = test::httpPost("/ipp/print", "localhost", body, "Connection: close\r\n");
        const std::string answer =
            test::exchangeOverLoopback(port, std::string(request.begin(), request.end()));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
        EXPECT_TRUE(daemon.waitFor([&] { return readText(log).find("Get-Printer-Attributes") != std::string::npos; }))
            << daemon.output() << daemon.errors();
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.exitStatus(), 0);
    }
    EXPECT_TRUE(fs::is_regular_file(log));
    EXPECT_FALSE(fs::exists(log / "jobs.jsonl"));
    EXPECT_FALSE(fs::exists(dir / "logs/tarnix/jobs.jsonl")) << "nothing goes to the default log";

    Daemon report(dir, {"--state-dir", state, "--log", log.string(), "--report"}, "report");
    EXPECT_EQ(report.exitStatus(), 0);
    EXPECT_NE(report.output().find("  Get-Printer-Attributes -> successful-ok: 1\n"), std::string::npos)
        << report.output() << report.errors();
    EXPECT_EQ(report.errors(), "");
}

// Printers at paths written with escapes, which the settings accept: "scan%20box" and a look-alike of "print"
// with a Cyrillic letter, beside a printer at "print" itself. Each takes a Print-Job posted to the address the
// banner shows for it and saves the document into its own folder.
TEST(Tarnixd, PrintersAtPathsWithEscapesTakeJobs) {
    TempDir dir("tarnix-daemon");
    const std::string state = (dir / "state").string();
    struct Printer {
        std::string name;
        std::string path;
    };
    const std::vector<Printer> printers{{"Scan Box", "scan%20box"}, {"Look Alike", "%D1%80rint"}, {"Plain", "print"}};
    std::string entries;
    for (const Printer& printer : printers) {
        entries += std::string(entries.empty() ? "" : ", ") + R"({"name": ")" + printer.name + R"(", "path": ")" +
                   printer.path + R"(", "folder": ")" + (dir / "saved" / printer.name).string() + R"("})";
    }
    writeText(dir / "tarnix.json", R"({"version": 1, "printers": [)" + entries + "]}");
    const uint16_t port = freePortPair();
    Daemon daemon(dir, {"--config", (dir / "tarnix.json").string(), "--state-dir", state, "--port",
                        std::to_string(port), "--no-bonjour", "--no-cups"});
    ASSERT_TRUE(daemon.waitForOutput("Listening on")) << daemon.output() << daemon.errors();
    const Bytes pdf = test::buildPDF({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"});
    for (const Printer& printer : printers) {
        // The banner's printer lines may come a moment after its listening line.
        EXPECT_TRUE(daemon.waitForOutput(":" + std::to_string(port) + "/" + printer.path)) << daemon.output();
        const std::string uri = "ipp://localhost:" + std::to_string(port) + "/" + printer.path;
        const Bytes body = test::ippBody(test::ippRequest(0x0002, uri, "ann", test::pdfJobAttributes("Sheet")), pdf);
        const Bytes request = test::httpPost("/" + printer.path, "localhost", body, "Connection: close\r\n");
        const std::string answer = test::exchangeOverLoopback(port, std::string(request.begin(), request.end()));
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << printer.path << ": " << answer;
        const size_t bodyStart = answer.find("\r\n\r\n");
        ASSERT_NE(bodyStart, std::string::npos);
        const IPPMessage message = IPPDecoder::decode(bytesOf(answer.substr(bodyStart + 4))).message;
        EXPECT_EQ(message.code, 0) << printer.path << ": " << answer;
        EXPECT_TRUE(daemon.waitFor([&] {
            return fs::exists(dir / "saved" / printer.name) && !fs::is_empty(dir / "saved" / printer.name);
        })) << printer.path << "\n" << daemon.output() << daemon.errors();
    }
}

TEST(Tarnixd, RefusalsEndWithStatusTwoAndOneLine) {
    TempDir dir("tarnix-daemon");
    const std::string state = (dir / "state").string();
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--port", "65535"}, "tarnixd: --port must be 1 to 65534\n"},
        {{"--keep-days"}, "tarnixd: --keep-days needs a value\n"},
        {{"--bogus", "--help"}, "tarnixd: unknown option --bogus. Try --help.\n"},
        {{"--state-dir", state, "--formats", "application/pdf,image/png, ,"},
         "tarnixd: unknown formats: image/png, \n"},
        {{"--state-dir", state, "--media", "A4"},
         "tarnixd: --media must be one of: na_letter_8.5x11in, na_legal_8.5x14in, iso_a4_210x297mm, "
         "iso_a5_148x210mm, na_index-4x6_4x6in, na_5x7_5x7in\n"},
        {{"--state-dir", state, "--no-folder", "--no-cups"},
         "tarnixd: no virtual printers and no sharing leaves nothing to offer\n"},
        {{"--state-dir", state, "--list-printers", "--cups-server", (dir / "no-cups.sock").string()},
         "tarnixd: cannot ask CUPS at " + (dir / "no-cups.sock").string() +
             " for printers: connect failed: No such file or directory\n"},
        // The path once.
        {{"--state-dir", state, "--config", (dir / "missing.json").string()},
         "tarnixd: " + (dir / "missing.json").string() + " does not exist\n"},
        // A folder where the job log file should be, as an older setup's --log named it.
        {{"--state-dir", state, "--log", (dir / "old-logs").string(), "--no-bonjour", "--no-cups"},
         "tarnixd: the job log " + (dir / "old-logs").string() + " is a folder; --log names the file (" +
             (dir / "old-logs/jobs.jsonl").string() + ", say)\n"},
    };
    fs::create_directories(dir / "old-logs");
    for (const auto& c : cases) {
        Daemon daemon(dir, c.arguments);
        EXPECT_EQ(daemon.exitStatus(), 2) << c.error;
        EXPECT_EQ(daemon.errors(), c.error);
        EXPECT_EQ(daemon.output(), "") << c.error;
    }
}

// A settings file refused at start-up, whether it fails the checks made for saving or names a folder that cannot
// be made, gives way to the previous copy; the refused one and the reason are kept beside it.
TEST(Tarnixd, RefusedSettingsAreRolledBackToThePreviousCopy) {
    TempDir dir("tarnix-daemon");
    const fs::path state = dir / "state";
    const fs::path settings = state / "tarnix.json";
    const std::string previous = "{\n  \"version\": 1,\n  \"printers\": []\n}\n";
    // A plain file where a printer's folder would have to be made.
    writeText(dir / "taken", "");
    const struct {
        std::string what;
        std::string refused;
        std::string reason;  // the start of the first line, after "tarnixd: "
    } cases[] = {
        {"printing from anywhere without a password", "{\"version\": 1, \"remoteAccess\": {\"reach\": \"anywhere\"}}",
         settings.string() + ": "},
        {"a printer folder that cannot be made",
         "{\"version\": 1, \"printers\": [{\"name\": \"Blocked\", \"folder\": \"" + (dir / "taken/out").string() +
             "\"}]}",
         "cannot create " + (dir / "taken/out").string() + " for Blocked: "},
    };
    for (const auto& c : cases) {
        writeText(settings, c.refused);
        writeText(state / "tarnix.json.previous", previous);
        Daemon daemon(dir, {"--state-dir", state.string(), "--port", std::to_string(freePort())});
        EXPECT_EQ(daemon.exitStatus(), 2) << c.what;
        const std::string errors = daemon.errors();
        EXPECT_TRUE(errors.starts_with("tarnixd: " + c.reason)) << c.what << ": " << errors;
        EXPECT_TRUE(errors.ends_with("\nThe new settings are kept as tarnix.json.rejected; Tarnix goes back to the "
                                     "previous ones when it starts again.\n"))
            << errors;
        EXPECT_EQ(readText(settings), previous) << c.what;
        EXPECT_EQ(readText(state / "tarnix.json.rejected"), c.refused) << c.what;
        const std::string reason = readText(state / "tarnix.json.rejected-reason");
        EXPECT_EQ("tarnixd: " + reason + "\n", errors.substr(0, errors.find('\n') + 1)) << c.what;
    }

    // Started again, the service runs with the previous settings.
    Daemon again(dir, {"--state-dir", state.string(), "--port", std::to_string(freePort()), "--no-bonjour"},
                 "again");
    ASSERT_TRUE(again.waitForOutput("  Bonjour:  off\n")) << again.output() << again.errors();
    EXPECT_NE(again.output().find("  Settings: " + settings.string() + "\n"), std::string::npos);
}

TEST(Tarnixd, ServesUntilSIGTERMAndATakenPortIsRefused) {
    TempDir dir("tarnix-daemon");
    const uint16_t port = freePortPair();
    const std::string state = (dir / "state").string();
    // Documents an earlier run kept are removed when nothing is to be kept; the archive folder stays.
    writeText(dir / "state/archive/ipp_print/2026-12-01/old.pdf", "%PDF-");
    // One whose save failed stays, with its record, to be printed again.
    const fs::path failed = dir / "state/archive/ipp_save/2026-12-01/job-3-1.pdf";
    writeText(failed, "%PDF-");
    SpoolRecord record;
    record.printer = "Save";
    record.format = "application/pdf";
    record.deliveryFailed = true;
    record.writeBeside(failed);
    Daemon daemon(dir, {"--state-dir", state, "--port", std::to_string(port), "--no-bonjour", "--keep-days", "0"});
    ASSERT_TRUE(daemon.waitForOutput("  Bonjour:  off\n")) << daemon.output() << daemon.errors();
    const std::string banner = daemon.output();
    EXPECT_TRUE(banner.starts_with("Removed the documents kept before Don't Keep was chosen\nTarnix service, started "))
        << banner;
    EXPECT_TRUE(fs::is_directory(dir / "state/archive"));
    EXPECT_FALSE(fs::exists(dir / "state/archive/ipp_print"));
    EXPECT_TRUE(fs::exists(failed));
    EXPECT_TRUE(fs::exists(SpoolRecord::sidecar(failed)));
    EXPECT_NE(banner.find("\n  Listening on [::]:" + std::to_string(port) + ", "), std::string::npos) << banner;
    EXPECT_NE(banner.find("\n  Access:   lanAndVPN, documents up to 200 MB, 600 requests a minute per address (clients on "
                          "this computer have no limit)\n"),
              std::string::npos);
    EXPECT_NE(banner.find("\n  Job log:  " + dir.path().string() + "/logs/tarnix/jobs.jsonl\n"), std::string::npos);
    EXPECT_NE(banner.find("\n  Keeping:  no documents; log entries for 30 days\n"), std::string::npos);
    // The default printer's folder is made in the home folder.
    EXPECT_TRUE(fs::is_directory(dir / "Downloads/Tarnix"));

    // The listener answers through the connection serving and the router.
    EXPECT_TRUE(askRoot(port).starts_with("HTTP/1.1 ")) << askRoot(port);

    // A state folder of its own: on the same one, the lock refuses it before it gets to the port.
    Daemon second(dir, {"--state-dir", state + "-second", "--port", std::to_string(port)}, "second");
    EXPECT_EQ(second.exitStatus(), 2);
    EXPECT_TRUE(second.errors().starts_with("tarnixd: cannot listen on port " + std::to_string(port) + ": "))
        << second.errors();
    EXPECT_EQ(second.output().find("Tarnix service"), std::string::npos);

    const auto sent = std::chrono::steady_clock::now();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.exitStatus(1s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
}

// --output appends everything printed to a file, its folder made first, "~" as the home folder.
TEST(Tarnixd, OutputGoesToTheNamedFile) {
    TempDir dir("tarnix-daemon");
    const fs::path file = dir / "logs/out/tarnixd.log";
    writeText(file, "earlier run\n");
    Daemon daemon(dir, {"--state-dir", (dir / "state").string(), "--port", std::to_string(freePort()),
                        "--no-bonjour", "--output", "~/logs/out/tarnixd.log"});
    // The first start makes the IPPS certificate, which takes a while under the sanitizers on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (readText(file).find("  Bonjour:  off\n") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           !daemon.exitStatus(0ms)) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(readText(file).starts_with("earlier run\nTarnix service, started ")) << readText(file);
    EXPECT_EQ(daemon.output(), "");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.exitStatus(), 0);

    Daemon refused(dir, {"--output", (dir / "state").string() + "/../logs/out/tarnixd.log/x", "--no-folder",
                         "--no-cups"}, "refused");
    EXPECT_EQ(refused.exitStatus(), 2);
    EXPECT_TRUE(refused.errors().starts_with("tarnixd: cannot write to ")) << refused.errors();
}

// The shipped unit files, with ExecStart pointing at the built binary (verify checks that it can run), pass
// systemd-analyze without a complaint, and both restart the service whenever it ends.
TEST(Tarnixd, SystemdUnitFilesVerify) {
    if (::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
    TempDir dir("tarnix-units");
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    for (const std::string kind : {"user", "system"}) {
        const std::string unit = readText(fs::path(TARNIX_SOURCE_DIR) / "dist/systemd" / kind / "tarnix.service");
        EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos) << kind;
        std::string patched = unit;
        const std::string installed = "/usr/local/bin/tarnixd";
        ASSERT_NE(patched.find("ExecStart=" + installed), std::string::npos) << kind;
        patched.replace(patched.find(installed), installed.size(), TARNIXD_PATH);
        writeText(dir / kind / "tarnix.service", patched);
        // The user manager needs a runtime folder; the test gives it one of its own.
        const std::string command = "XDG_RUNTIME_DIR=" + (dir / "runtime").string() + " systemd-analyze verify " +
                                    (kind == "user" ? "--user " : "") + (dir / kind / "tarnix.service").string() +
                                    " >" + (dir / "verify.txt").string() + " 2>&1";
        EXPECT_EQ(::system(command.c_str()), 0) << kind << ": " << readText(dir / "verify.txt");
        EXPECT_EQ(readText(dir / "verify.txt"), "") << kind;
    }
}

}  // namespace
}  // namespace tarnix
