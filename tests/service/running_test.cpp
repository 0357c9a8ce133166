// The real tarnixd while it runs: the status file rewritten every round and judged stale when the service stops,
// the daily pruning, the restart in place and the exit under a service manager, and the VPN watcher's back-off
// against a stand-in for the Tailscale tool.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/time_format.h"
#include "printer/retention.h"
#include "service/service_status.h"
#include "testkit/file_contents.h"
#include "testkit/ipp_requests.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"
#include "wire/ipp_codec.h"
#include "wire/ipp_message.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::askRoot;
using test::readText;
using test::Tarnixd;
using test::TempDir;
using test::writeText;

// Print-Job of a small PDF to /ipp/print over loopback; the HTTP answer's first line.
std::string printHeld(uint16_t port, const std::string& jobName) {
    const IPPMessage request =
        test::ippRequest(IPPOperation(IPPOperation::printJob).rawValue(), "ipp://localhost:" + std::to_string(port) +
                         "/ipp/print", "anna", test::pdfJobAttributes(jobName));
    const Bytes body =
        test::ippBody(request, bytesOf("%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n"));
    const std::string answer = test::exchangeOverLoopback(
        port, stringOf(test::httpPost("/ipp/print", "localhost", body, "Connection: close\r\n")));
    return answer.substr(0, answer.find("\r\n"));
}

// Waits until the wall clock has left the second of `time`, so that a record of a fresh start has a later
// start time (records keep whole seconds).
void leaveTheSecondOf(std::chrono::system_clock::time_point time) {
    while (std::chrono::system_clock::now() < time + 1s) std::this_thread::sleep_for(20ms);
}

std::optional<ServiceStatus> readStatus(const fs::path& file) {
    try {
        return ServiceStatus::read(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A stand-in for the Tailscale tool, seen by tarnixd at /usr/local/bin/tailscale inside a private mount namespace,
// so nothing outside the test changes. Every call appends "start <time>" and "end <time>" to calls.log. It
// answers with a warning line and the tool's JSON; while the file "slow" holds a number of seconds it sleeps
// that long first, and the file "once" makes the next call alone sleep 30 seconds (it logs "hang <time>").
struct StandInTool {
    explicit StandInTool(const TempDir& dir) : folder(dir / "tool"), calls(folder / "calls.log") {
        const std::string f = folder.string();
        writeText(folder / "tailscale",
                  "#!/bin/sh\n"
                  "echo \"start $(date +%s.%N)\" >> " + f + "/calls.log\n"
                  "if [ -f " + f + "/once ]; then rm -f " + f + "/once; echo \"hang $(date +%s.%N)\" >> " + f +
                      "/calls.log; sleep 30; fi\n"
                  "if [ -s " + f + "/slow ]; then sleep \"$(cat " + f + "/slow)\"; fi\n"
                  "echo 'Warning: this is a stand-in'\n"
                  "echo '{\"Self\":{\"DNSName\":\"standin.tail.ts.net.\",\"TailscaleIPs\":[\"100.64.0.7\"]}}'\n"
                  "echo \"end $(date +%s.%N)\" >> " + f + "/calls.log\n");
        ::chmod((folder / "tailscale").c_str(), 0755);
    }

    // Runs in tarnixd's child before the exec.
    std::function<bool()> mountHook() const {
        const std::string tool = (folder / "tailscale").string();
        return [tool] {
            if (::unshare(CLONE_NEWNS) != 0) return false;
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
            if (::mount("tarnix-test", "/usr/local/bin", "tmpfs", 0, "mode=0755") != 0) return false;
            return ::symlink(tool.c_str(), "/usr/local/bin/tailscale") == 0;
        };
    }

    // Whether this machine lets a test make a private mount namespace.
    static bool available() {
        const pid_t child = ::fork();
        if (child == 0) {
            const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            ::mount("tarnix-test", "/usr/local/bin", "tmpfs", 0, "mode=0755") == 0;
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    struct Call {
        double start;
        std::optional<double> end;
    };
    std::vector<Call> log() const {
        std::vector<Call> list;
        std::istringstream lines(readText(calls));
        std::string word;
        double time = 0;
        while (lines >> word >> time) {
            if (word == "start") list.push_back({time, std::nullopt});
            if (word == "end" && !list.empty()) list.back().end = time;
        }
        return list;
    }

    fs::path folder;
    fs::path calls;
};

// The fewest descriptors seen over half a second: a status write or a tool call holds a few for a moment.
size_t settledDescriptors(const Tarnixd& daemon) {
    size_t fewest = SIZE_MAX;
    for (int i = 0; i < 25; ++i) {
        fewest = std::min(fewest, daemon.openDescriptors());
        std::this_thread::sleep_for(20ms);
    }
    return fewest;
}

TEST(Running, StatusFileIsRewrittenEveryRoundAndTurnsStaleWhileStopped) {
    TempDir dir("tarnix-running");
    const fs::path state = dir / "state";
    const uint16_t port = test::freePortPair();
    Tarnixd daemon(dir, {"--state-dir", state.string(), "--port", std::to_string(port), "--no-bonjour", "--no-cups"},
                   "run", {{"TARNIX_TEST_MAINTENANCE", "0.2,86400"}});
    const fs::path file = state / "status.json";
    ASSERT_TRUE(daemon.waitFor([&] { return readStatus(file).has_value(); })) << daemon.output() << daemon.errors();
    const ServiceStatus first = *readStatus(file);
    EXPECT_EQ(first.pid, daemon.pid());
    EXPECT_EQ(first.port, port);
    EXPECT_FALSE(first.system);
    EXPECT_FALSE(first.cupsReachable);
    EXPECT_TRUE(first.outboxWaiting.empty());
    ASSERT_TRUE(first.openFiles);
    EXPECT_GT(*first.openFiles, 2);
    EXPECT_GE(first.openFilesLimit.value_or(0), 4096);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // Rewritten round after round: the record's time moves on.
    ASSERT_TRUE(daemon.waitFor([&] {
        const auto now = readStatus(file);
        return now && now->updatedAt > first.updatedAt;
    }, 5s));
    EXPECT_EQ(readStatus(file)->startedAt, first.startedAt);
    EXPECT_EQ(readStatus(file)->health(std::chrono::system_clock::now(), ServiceStatus::isAlive),
              ServiceStatus::Health::running());

    // Stopped, the service writes nothing more; its record, still of a live process, is stale after 90 seconds.
    daemon.signal(SIGSTOP);
    std::this_thread::sleep_for(300ms);
    const ServiceStatus stopped = *readStatus(file);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(*readStatus(file), stopped);
    EXPECT_EQ(stopped.health(stopped.updatedAt + 90s, ServiceStatus::isAlive), ServiceStatus::Health::running());
    EXPECT_EQ(stopped.health(stopped.updatedAt + 91s, ServiceStatus::isAlive), ServiceStatus::Health::stale(91));
    const std::string summary = stopped.summary(stopped.updatedAt + 91s, ServiceStatus::Health::stale(91));
    EXPECT_TRUE(summary.starts_with("Tarnix (pid " + std::to_string(daemon.pid()) +
                                    ") has not reported for 91 seconds; it may be stuck.\n"))
        << summary;

    // Going on, it writes again; killed, its record tells it is gone.
    daemon.signal(SIGCONT);
    EXPECT_TRUE(daemon.waitFor([&] { return readStatus(file)->updatedAt > stopped.updatedAt; }, 5s));
    daemon.signal(SIGKILL);
    EXPECT_EQ(daemon.exitStatus(), 128 + SIGKILL);
    EXPECT_EQ(readStatus(file)->health(std::chrono::system_clock::now(), ServiceStatus::isAlive),
              ServiceStatus::Health::notRunning());
}

TEST(Running, TheDailyRoundPrunesTheArchiveAndTheJobLog) {
    TempDir dir("tarnix-running");
    const fs::path state = dir / "state";
    const fs::path printerArchive = state / "archive/ipp_print";
    const auto now = std::chrono::system_clock::now();
    const std::string today = Retention::dayFolder(now);
    fs::create_directories(printerArchive / "2020-01-01");
    fs::create_directories(printerArchive / today);
    writeText(printerArchive / "2020-01-01/old.pdf", "%PDF-1.4\n");
    const fs::path log = dir / "logs/tarnix/jobs.jsonl";
    writeText(log, "{\"event\":\"received\",\"operation\":\"Print-Job\",\"time\":\"2020-01-01T00:00:00Z\"}\n"
                   "{\"event\":\"received\",\"operation\":\"Print-Job\",\"time\":\"" + timefmt::iso8601(now) + "\"}\n");

    // A "day" of two seconds.
    Tarnixd daemon(dir,
                   {"--state-dir", state.string(), "--port", std::to_string(test::freePortPair()), "--no-bonjour",
                    "--no-cups", "--keep-days", "7"},
                   "run", {{"TARNIX_TEST_MAINTENANCE", "0.2,2"}});
    ASSERT_TRUE(daemon.waitForOutput("Pruned 1 day(s) of documents and 1 log entries older than 30 days\n"))
        << daemon.output() << daemon.errors();
    EXPECT_FALSE(fs::exists(printerArchive / "2020-01-01"));
    EXPECT_TRUE(fs::exists(printerArchive / today));
    EXPECT_EQ(Tarnixd::occurrences(readText(log), "\n"), 1u);

    // Nothing more is pruned within the day; the next day's round takes what has become old since.
    fs::create_directories(printerArchive / "2020-01-02");
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(fs::exists(printerArchive / "2020-01-02"));
    EXPECT_TRUE(daemon.waitForOutput("Pruned 1 day(s) of documents and 0 log entries older than 30 days\n", 5s))
        << daemon.output();
    EXPECT_FALSE(fs::exists(printerArchive / "2020-01-02"));
    EXPECT_TRUE(fs::exists(printerArchive / today));
}

// SIGHUP applies new settings by a restart in place: the same process answers again at once, with its
// descriptors as before and a killed child reaped, however many times it restarts.
TEST(Running, RestartInPlaceKeepsTheProcessAndLeaksNothing) {
    TempDir dir("tarnix-running");
    const fs::path state = dir / "state";
    const uint16_t port = test::freePortPair();
    const bool withTool = StandInTool::available();
    StandInTool tool(dir);
    Tarnixd daemon(dir, {"--state-dir", state.string(), "--port", std::to_string(port), "--no-bonjour", "--no-cups"},
                   "run", {{"TARNIX_TEST_MAINTENANCE", "0.2,86400"}, {"TARNIX_TEST_VPN", "0.2,10,3600,60"}},
                   withTool ? tool.mountHook() : std::function<bool()>());
    const fs::path file = state / "status.json";
    ASSERT_TRUE(daemon.waitFor([&] { return readStatus(file).has_value(); })) << daemon.output() << daemon.errors();
    ASSERT_TRUE(askRoot(port).starts_with("HTTP/1.1 "));
    const size_t descriptors = settledDescriptors(daemon);
    // Certificates trusted until restart are handed over there; with none, an old handover is cleared.
    writeText(state / "trusted-until-restart.json", "{}");

    for (int restart = 1; restart <= 3; ++restart) {
        const ServiceStatus before = *readStatus(file);
        leaveTheSecondOf(before.startedAt);
        if (withTool) {
            // The next call of the VPN tool hangs, so the restart finds a child to stop.
            writeText(tool.folder / "once", "");
            ASSERT_TRUE(daemon.waitFor([&] {
                return Tarnixd::occurrences(readText(tool.calls), "hang ") == static_cast<size_t>(restart);
            })) << restart;
        }
        const auto asked = std::chrono::steady_clock::now();
        daemon.signal(SIGHUP);
        const auto printed = [&daemon](const std::string& text, int times) {
            return daemon.waitFor([&] { return Tarnixd::occurrences(daemon.output(), text) >= static_cast<size_t>(times); });
        };
        ASSERT_TRUE(printed(" Restarting to apply new settings\n", restart)) << daemon.output() << daemon.errors();
        ASSERT_TRUE(printed("Tarnix service, started ", restart + 1)) << daemon.output() << daemon.errors();
        ASSERT_TRUE(daemon.waitFor([&] { return askRoot(port).starts_with("HTTP/1.1 "); }, 10s));
        // How long the service was away; a figure, not a limit (the sanitizers and a busy machine set it).
        const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        RecordProperty("restart" + std::to_string(restart) + "Milliseconds", static_cast<int>(away.count()));
        EXPECT_FALSE(daemon.exitStatus(0ms)) << "the process itself goes on";

        // A fresh start: a new start time in the record, of the same process.
        ASSERT_TRUE(daemon.waitFor([&] {
            const auto now = readStatus(file);
            return now && now->startedAt > before.startedAt;
        }, 5s));
        EXPECT_EQ(readStatus(file)->pid, daemon.pid());
        EXPECT_TRUE(daemon.reapsEveryChild())
            << "restart " << restart << ": zombies " << ::testing::PrintToString(daemon.zombieChildren());
    }
    EXPECT_FALSE(fs::exists(state / "trusted-until-restart.json"));
    EXPECT_EQ(settledDescriptors(daemon), descriptors);
    EXPECT_EQ(daemon.errors(), "");
    if (!withTool) GTEST_SKIP() << "no private mount namespace here: restarted without a child to stop";
}

// A document held for release is still held after the restart, and the status file says so.
TEST(Running, HeldDocumentsAreHeldAgainAfterARestart) {
    TempDir dir("tarnix-running");
    const fs::path state = dir / "state";
    const uint16_t port = test::freePortPair();
    writeText(state / "tarnix.json",
              "{\"version\": 1, \"printers\": [{\"name\": \"Desk\", \"hold\": true, \"folder\": \"" +
                  (dir / "saved").string() + "\"}]}");
    Tarnixd daemon(dir, {"--state-dir", state.string(), "--port", std::to_string(port), "--no-bonjour", "--no-cups"},
                   "run", {{"TARNIX_TEST_MAINTENANCE", "0.2,86400"}});
    const fs::path file = state / "status.json";
    ASSERT_TRUE(daemon.waitFor([&] { return readStatus(file).has_value(); })) << daemon.output() << daemon.errors();
    ASSERT_EQ(printHeld(port, "held before the restart"), "HTTP/1.1 200 OK");
    const auto heldIn = [](const ServiceStatus& status) {
        std::vector<std::string> names;
        for (const auto& printer : status.printers) {
            for (const HeldJob& job : printer.heldJobList.value_or(std::vector<HeldJob>{})) names.push_back(job.name);
        }
        return names;
    };
    ASSERT_TRUE(daemon.waitFor([&] { return heldIn(*readStatus(file)).size() == 1; }, 5s));
    const ServiceStatus before = *readStatus(file);
    leaveTheSecondOf(before.startedAt);

    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.waitFor([&] {
        const auto now = readStatus(file);
        return now && now->startedAt > before.startedAt;
    }, 10s)) << daemon.output() << daemon.errors();
    const ServiceStatus after = *readStatus(file);
    EXPECT_EQ(after.pid, daemon.pid());
    EXPECT_EQ(heldIn(after), std::vector<std::string>{"held before the restart"});
    ASSERT_EQ(after.printers.size(), 1u);
    EXPECT_EQ(after.printers[0].heldJobs, 1);
    EXPECT_TRUE(fs::is_empty(dir / "saved")) << "nothing was delivered";
}

// Under a service manager the restart is its job: the service exits with status 0.
TEST(Running, UnderAServiceManagerTheRestartExitsWithStatusZero) {
    TempDir dir("tarnix-running");
    const fs::path state = dir / "state";
    Tarnixd daemon(dir,
                   {"--state-dir", state.string(), "--port", std::to_string(test::freePortPair()), "--no-bonjour",
                    "--no-cups"},
                   "run", {{"INVOCATION_ID", "6c0c8f4b1a3e4c3e9a5c1d2e3f405162"}, {"TARNIX_TEST_MAINTENANCE", "0.2,86400"}});
    ASSERT_TRUE(daemon.waitFor([&] { return readStatus(state / "status.json").has_value(); }))
        << daemon.output() << daemon.errors();
    daemon.signal(SIGHUP);
    EXPECT_EQ(daemon.exitStatus(), 0);
    const std::string output = daemon.output();
    EXPECT_NE(output.find(" Restarting to apply new settings\nExiting so systemd starts Tarnix again with the new "
                          "settings\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(Tarnixd::occurrences(output, "Tarnix service, started "), 1u);
}

// The watcher asks the tool every interval while it answers quickly, doubles the interval up to its cap while
// each call is slow, and falls back to the interval at the first quick answer.
TEST(Running, VPNWatcherBacksOffWhileTheToolIsSlow) {
    if (!StandInTool::available()) GTEST_SKIP() << "no private mount namespace here";
    TempDir dir("tarnix-running");
    StandInTool tool(dir);
    // Every 0.3 s; a call over 1 s is slow; at most 2.4 s between calls; 4 s for one call.
    Tarnixd daemon(dir,
                   {"--state-dir", (dir / "state").string(), "--port", std::to_string(test::freePortPair()),
                    "--no-bonjour", "--no-cups"},
                   "run", {{"TARNIX_TEST_VPN", "0.3,1,2.4,4"}}, tool.mountHook());
    // Asked once at start-up, then by the watcher.
    ASSERT_TRUE(daemon.waitFor([&] { return tool.log().size() >= 4; })) << daemon.output() << daemon.errors();
    writeText(tool.folder / "slow", "1.3");
    const size_t quick = tool.log().size();
    ASSERT_TRUE(daemon.waitFor([&] { return tool.log().size() >= quick + 6; }, 30s)) << daemon.output();
    writeText(tool.folder / "slow", "");
    const size_t slow = tool.log().size();
    ASSERT_TRUE(daemon.waitFor([&] { return tool.log().size() >= slow + 3; }, 10s));

    // The pause between the end of one call and the start of the next is the watcher's interval, which follows
    // from how long each call took: start-up's own call (the first) is not the watcher's and leaves it at 0.3 s.
    const std::vector<StandInTool::Call> calls = tool.log();
    std::ostringstream shown;
    double interval = 0.3;
    size_t slowCalls = 0;
    size_t capped = 0;
    for (size_t i = 1; i < calls.size(); ++i) {
        ASSERT_TRUE(calls[i - 1].end) << i;
        const double pause = calls[i].start - *calls[i - 1].end;
        shown << pause << " ";
        EXPECT_GT(pause, interval - 0.05) << "call " << i << ": " << shown.str();
        // The upper bound leaves room for a loaded machine: it tells a pause that was not shortened again from
        // one that was, not one scheduling delay from another.
        EXPECT_LT(pause, interval + 0.8) << "call " << i << ": " << shown.str();
        if (!calls[i].end) break;
        const bool isSlow = *calls[i].end - calls[i].start > 1;
        interval = isSlow ? std::min(interval * 2, 2.4) : 0.3;
        slowCalls += isSlow ? 1 : 0;
        capped += isSlow && interval == 2.4 ? 1 : 0;
    }
    // The slow stretch went through 0.6, 1.2 and 2.4 and stayed at the cap; the last pauses were quick again.
    EXPECT_GE(slowCalls, 5u) << shown.str();
    EXPECT_GE(capped, 2u) << shown.str();
    EXPECT_EQ(interval, 0.3) << shown.str();
}

}  // namespace
}  // namespace tarnix
