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
        EXPECT_NE(usage.find("(default: " + dir.path().string() + "/data/tarnix)"), std::string::npos) << usage;
        EXPECT_NE(usage.find("(default: " + dir.path().string() + "/logs/tarnix/jobs.jsonl)"), std::string::npos);
        EXPECT_EQ(daemon.errors(), "");
    }
    EXPECT_FALSE(fs::exists(state));
}

// --report reads the job log of --log (a folder) and prints its summary, escaped for the terminal, without a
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
    Daemon daemon(dir, {"--state-dir", state, "--log", (dir / "logs").string(), "--report"});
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
    Daemon refused(dir, {"--state-dir", state, "--log", (dir / "nowhere").string(), "--report"}, "refused");
    EXPECT_EQ(refused.exitStatus(), 2);
    EXPECT_EQ(refused.errors(), "tarnixd: cannot read " + missing + ": " + missing + " does not exist\n");
    EXPECT_EQ(refused.output(), "");
    EXPECT_FALSE(fs::exists(state));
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
        {{"--state-dir", state, "--config", (dir / "missing.json").string()},
         "tarnixd: " + (dir / "missing.json").string() + ": " + (dir / "missing.json").string() +
             " does not exist\n"},
    };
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
    EXPECT_NE(banner.find("\n  Access:   lanAndVPN, documents up to 200 MB, 600 requests a minute per address\n"),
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
