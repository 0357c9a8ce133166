// The real tarnixd and its state folder: one service per folder (a second one changes nothing and says why),
// bursts of SIGHUP that restart it in place without ending it or letting go of the folder, and the modes of what
// it writes whatever the creation mask it was started with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_runner.h"
#include "testkit/file_contents.h"
#include "testkit/ipp_requests.h"
#include "testkit/pdf_builder.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"
#include "wire/ipp_message.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Daemon = test::Tarnixd;
using test::askRoot;
using test::freePortPair;
using test::readText;
using test::TempDir;
using test::writeText;

constexpr const char* kStarted = "Tarnix service, started ";
constexpr const char* kControlLine = "  Control:  ";

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::string busySentence(const fs::path& state) {
    return "tarnixd: another tarnixd is already running with the state folder " + state.string() +
           "; stop it first, or give this one a state folder of its own with --state-dir\n";
}

// Every start printed its banner to the end: as many control lines as starts.
bool settled(const Daemon& daemon, size_t starts) {
    const std::string output = daemon.output();
    return Daemon::occurrences(output, kStarted) >= starts &&
           Daemon::occurrences(output, kControlLine) == Daemon::occurrences(output, kStarted);
}

// A second tarnixd on the state folder of a running one, on the same port or another, with --keep-days 0 (which
// would empty the archive): it ends with status 2 and the sentence before it touches anything.
TEST(TarnixdStateFolder, ASecondServiceOnTheSameFolderChangesNothing) {
    TempDir dir("tarnix-state");
    const fs::path state = dir / "state";
    const uint16_t port = freePortPair();
    Daemon first(dir, {"--state-dir", state.string(), "--port", std::to_string(port), "--no-bonjour", "--no-cups"});
    ASSERT_TRUE(first.waitForOutput(kControlLine, 60s)) << first.output() << first.errors();
    const fs::path kept = state / "archive/ipp_print/2026-12-01/kept.pdf";
    writeText(kept, "%PDF-");
    writeText(state / "spool/ipp_print/waiting.pdf", "%PDF-");
    const std::string settingsBefore = readText(state / "tarnix.json");

    const uint16_t otherPort = freePortPair();
    for (const uint16_t secondPort : {port, otherPort}) {
        Daemon second(dir,
                      {"--state-dir", state.string(), "--port", std::to_string(secondPort), "--no-bonjour",
                       "--no-cups", "--keep-days", "0"},
                      "second");
        EXPECT_EQ(second.exitStatus(30s), 2) << secondPort;
        EXPECT_EQ(second.errors(), busySentence(state)) << secondPort;
        EXPECT_EQ(second.output(), "") << secondPort;
        EXPECT_EQ(readText(kept), "%PDF-") << secondPort;
        EXPECT_EQ(readText(state / "spool/ipp_print/waiting.pdf"), "%PDF-");
        EXPECT_EQ(readText(state / "tarnix.json"), settingsBefore);
    }
    EXPECT_FALSE(first.exitStatus(0ms));
    EXPECT_TRUE(askRoot(port).starts_with("HTTP/1.1 ")) << "the first one goes on serving";

    // Once the first has ended, the folder is free again.
    first.signal(SIGTERM);
    ASSERT_EQ(first.exitStatus(), 0);
    Daemon after(dir, {"--state-dir", state.string(), "--port", std::to_string(otherPort), "--no-bonjour",
                       "--no-cups"},
                 "after");
    EXPECT_TRUE(after.waitForOutput(kControlLine, 60s)) << after.output() << after.errors();
}

// Twenty bursts of two SIGHUPs, 50 to 500 ms apart: the second one of a burst reaches the service while it
// restarts, and must neither end it nor start a second process. Afterwards the same process still holds the
// state folder.
TEST(TarnixdStateFolder, BurstsOfSIGHUPRestartTheSameProcessWithoutEndingIt) {
    TempDir dir("tarnix-state");
    const fs::path state = dir / "state";
    const uint16_t port = freePortPair();
    Daemon daemon(dir, {"--state-dir", state.string(), "--port", std::to_string(port), "--no-bonjour", "--no-cups"});
    ASSERT_TRUE(daemon.waitFor([&] { return settled(daemon, 1); }, 60s)) << daemon.output() << daemon.errors();

    constexpr int kBursts = 20;
    for (int burst = 0; burst < kBursts; ++burst) {
        const size_t before = Daemon::occurrences(daemon.output(), kStarted);
        const auto gap = 50ms + (450ms * burst) / (kBursts - 1);
        daemon.signal(SIGHUP);
        std::this_thread::sleep_for(gap);
        daemon.signal(SIGHUP);
        ASSERT_TRUE(daemon.waitFor([&] { return settled(daemon, before + 1); }, 60s))
            << "burst " << burst << " (" << gap.count() << " ms apart): status "
            << daemon.exitStatus(0ms).value_or(-1) << "\n" << daemon.output() << daemon.errors();
    }
    // A second SIGHUP that landed after the fresh start was ready restarts it once more; let that one finish.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(daemon.waitFor([&] { return settled(daemon, 1) && askRoot(port).starts_with("HTTP/1.1 "); }, 60s))
        << daemon.output() << daemon.errors();
    EXPECT_FALSE(daemon.exitStatus(0ms)) << daemon.errors();
    EXPECT_EQ(daemon.errors(), "");
    EXPECT_TRUE(daemon.reapsEveryChild()) << ::testing::PrintToString(daemon.zombieChildren());

    Daemon second(dir, {"--state-dir", state.string(), "--port", std::to_string(freePortPair()), "--no-bonjour",
                        "--no-cups"},
                  "second");
    EXPECT_EQ(second.exitStatus(30s), 2);
    EXPECT_EQ(second.errors(), busySentence(state)) << "the lock went through every restart";
}

// One Print-Job of a small PDF to the printer at `path` (the default printer) over loopback; the HTTP answer.
std::string printOnce(uint16_t port, const std::string& path = "ipp/print") {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const IPPMessage request =
        test::ippRequest(0x0002, "ipp://" + host + "/" + path, "phone", test::pdfJobAttributes("private"));
    const Bytes pdf = test::buildPDF({"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"});
    return test::exchangeOverLoopback(
        port, stringOf(test::httpPost("/" + path, host, test::ippBody(request, pdf), "Connection: close\r\n")));
}

// The first regular file below `folder`, or empty.
fs::path firstFileBelow(const fs::path& folder) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file()) return it->path();
    }
    return {};
}

// Whatever the creation mask: settings saved through the control channel are 0600, the spool and the archive
// 0700 with the kept document 0600, the certificate folder 0700; the status file stays 0644 for other accounts'
// status commands.
TEST(TarnixdStateFolder, WhatTheServiceWritesHasItsModeWhateverTheCreationMask) {
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        TempDir dir("tarnix-state");
        const fs::path state = dir / "state";
        const uint16_t port = freePortPair();
        Daemon daemon(dir, {"--state-dir", state.string(), "--port", std::to_string(port), "--no-bonjour", "--no-cups"},
                      "run", {}, [mask] {
                          ::umask(mask);
                          return true;
                      });
        ASSERT_TRUE(daemon.waitForOutput(kControlLine, 60s)) << daemon.output() << daemon.errors();

        std::string fingerprint;
        for (int i = 0; i < 32; ++i) fingerprint += (i == 0 ? "" : ":") + std::string("ab");
        const CommandResult saved = ProcessRunner().run(
            TARNIXD_PATH, {"control", "trustCertificate", "--address", "printer.example:631", "--fingerprint",
                           fingerprint, "--remember", "--state-dir", state.string()},
            60);
        ASSERT_EQ(saved.status, 0) << saved.output;
        EXPECT_TRUE(printOnce(port).starts_with("HTTP/1.1 200")) << daemon.output() << daemon.errors();
        fs::path kept;
        ASSERT_TRUE(daemon.waitFor([&] { return !(kept = firstFileBelow(state / "archive")).empty(); }, 60s))
            << daemon.output() << daemon.errors();
        ASSERT_TRUE(daemon.waitFor([&] { return fs::exists(state / "status.json"); }, 60s));

        const struct {
            fs::path path;
            mode_t mode;
        } expected[] = {
            {state / "tarnix.json", 0600},
            {state / "tarnix.json.previous", 0600},
            {state / "spool", 0700},
            {state / "archive", 0700},
            {kept, 0600},
            {state / "tls", 0700},
            {state / "tls/key.pem", 0600},
            {state / "status.json", 0644},
        };
        for (const auto& e : expected) EXPECT_EQ(modeOf(e.path), e.mode) << std::oct << e.path << " mask " << mask;
    }
}

// A first start under a creation mask that keeps nothing back: the state folder and every folder and file the
// service makes in it (a combining printer's held document, the spool's printer folders, the archive's days, the
// printers' UUID files) are the account's alone; only the status file is readable by others.
TEST(TarnixdStateFolder, AFirstStartUnderAnOpenCreationMaskLeavesNothingForOthers) {
    TempDir dir("tarnix-state");
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path state = dir / "fresh" / "state";
    const uint16_t port = freePortPair();
    const std::string settings =
        "{\"version\": 1, \"printers\": [{\"name\": \"Print\", \"path\": \"ipp/print\", \"folder\": \"" +
        (dir / "saved").string() + "\"}, {\"name\": \"Combine\", \"path\": \"ipp/combine\", \"combineMinutes\": 600, "
        "\"folder\": \"" + (dir / "combined").string() + "\"}]}\n";
    writeText(dir / "tarnix.json", settings);
    Daemon daemon(dir,
                  {"--state-dir", state.string(), "--config", (dir / "tarnix.json").string(), "--port",
                   std::to_string(port), "--no-bonjour", "--no-cups"},
                  "run", {}, [] {
                      ::umask(0);
                      return true;
                  });
    ASSERT_TRUE(daemon.waitForOutput(kControlLine, 60s)) << daemon.output() << daemon.errors();
    EXPECT_TRUE(printOnce(port).starts_with("HTTP/1.1 200")) << daemon.output() << daemon.errors();
    EXPECT_TRUE(printOnce(port, "ipp/combine").starts_with("HTTP/1.1 200")) << daemon.output() << daemon.errors();
    const auto heldDocument = [&] {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(state / "combine", error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with(".") && it->path().extension() == ".pdf") return true;
        }
        return false;
    };
    ASSERT_TRUE(daemon.waitFor([&] { return heldDocument() && !firstFileBelow(state / "archive").empty(); }, 60s))
        << daemon.output() << daemon.errors();
    ASSERT_TRUE(daemon.waitFor([&] { return fs::exists(state / "status.json"); }, 60s));

    EXPECT_EQ(modeOf(state), 0700u);
    EXPECT_EQ(modeOf(dir / "fresh") & 022, 0u) << "a folder made above it is no one else's to write either";
    std::vector<std::string> kinds;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(state, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path& path = it->path();
        // A record being rewritten (the combining printer's, say) passes through a hidden temporary, made with
        // the file's mode before any byte, that may be in place of its final name by the time it is looked at.
        struct stat info {};
        if (path.filename().string().starts_with(".") && ::lstat(path.c_str(), &info) != 0 && errno == ENOENT) continue;
        const mode_t mode = modeOf(path);
        // The status file is rewritten every 30 s through a hidden temporary that has its mode already.
        if (path == state / "status.json" || path.filename().string().starts_with(".status.json.")) {
            EXPECT_EQ(mode, 0644u);
        } else {
            EXPECT_EQ(mode & 077, 0u) << std::oct << path << " " << mode;
        }
        kinds.push_back(path.lexically_relative(state).begin()->string());
    }
    // What was walked: the service's rooms, each with something in it.
    for (const char* room : {"spool", "archive", "combine", "status.json"}) {
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), room), kinds.end()) << room;
    }
}

}  // namespace
}  // namespace tarnix
