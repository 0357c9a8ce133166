/*
 * Runs real programs under /bin and /usr/bin through ProcessRunner and checks the result, the time
 * taken and what is left behind. Many tests end by asking the kernel whether an unreaped child
 * remains and ProcessRunner whether its running count is back to zero; both answers cover the
 * whole test process, so a leftover from one test could fail another. Descendants that are not
 * direct children cannot be waited for, so their process number travels through a file or the
 * output and is then polled. Time limits in the checks are shorter than the sleeps in the
 * commands, which proves that a run did not simply wait for the sleep to end.
 */
#include "platform/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "common/describe.h"
#include "common/follow_up_error.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

using Clock = std::chrono::steady_clock;

// True when the test process has no child left, not even an unreaped one.
bool noChildren() {
    // With WNOHANG a living child gives 0 and a dead one its number, so only -1 with ECHILD means
    // that none exists. Finding a dead child also reaps it, so a second call may answer
    // differently.
    int status;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// A process that is gone or dead (a zombie waiting for a reaper outside our control).
bool isGone(pid_t pid) {
    // Signal 0 delivers nothing and only tests existence. A failure with EPERM means the process
    // exists, hence the check for ESRCH.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the state is found from the last parenthesis. In "123 (sleep) Z 1" that is index 10, and the
    // state is at index 12.
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls because a killed descendant disappears only some time after the signal, once the kernel
// and its reaper have acted.
bool becomesGone(pid_t pid) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        if (isGone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class ProcessRunnerTest : public ::testing::Test {
protected:
    // The shell creates the file before it writes the number, so a missing or empty file means try
    // again. Returns 0 when no number appears within 10 seconds; callers must check for that.
    pid_t readPid(const std::filesystem::path& file) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            std::ifstream in(file);
            pid_t pid = 0;
            if (in >> pid && pid > 0) return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    test::TempDir scratch_{"tarnix-runner"};
    // Initialized from scratch_, so it has to stay declared after it.
    std::filesystem::path folder_ = scratch_.path();
    ProcessRunner runner_;
};

TEST_F(ProcessRunnerTest, ExitStatusIsNoFailure) {
    EXPECT_EQ(runner_.run("/bin/false", {}, 30), (CommandResult{1, ""}));
    EXPECT_EQ(runner_.run("/bin/sh", {"-c", "exit 7"}, 30), (CommandResult{7, ""}));
    // A child ended by a signal reports the bare signal number, 9 here, not the 128 + 9 a shell
    // would give.
    EXPECT_EQ(runner_.run("/bin/sh", {"-c", "kill -KILL $$"}, 30).status, SIGKILL);
    EXPECT_TRUE(noChildren());
    EXPECT_EQ(ProcessRunner::runningCount(), 0u);
}

TEST_F(ProcessRunnerTest, OutputOfBothStreamsInOrderAndTrimmed) {
    // The pieces " a", "b\n" and "c\n\n" alternate between the streams. Joined and trimmed at both
    // ends they give "ab\nc"; the inner line break stays.
    EXPECT_EQ(runner_.run("/bin/sh", {"-c", "printf ' a'; printf 'b\\n' >&2; printf 'c\\n\\n'"}, 30),
              (CommandResult{0, "ab\nc"}));
    // Arguments are passed as they are, without a shell between.
    EXPECT_EQ(runner_.run("/bin/echo", {"$HOME; `id`", "*"}, 30).output, "$HOME; `id` *");
    // Invalid UTF-8 is repaired.
    EXPECT_EQ(runner_.run("/usr/bin/printf", {"x\\377y"}, 30).output, "x\xEF\xBF\xBDy");
}

TEST_F(ProcessRunnerTest, StandardInputIsTheNullDeviceOrTheGivenFile) {
    // With the null device cat meets the end of input at once; an inherited terminal could keep it
    // waiting until the time-out.
    EXPECT_EQ(runner_.run("/bin/cat", {}, 30), (CommandResult{0, ""}));
    const auto input = folder_ / "message.txt";
    std::ofstream(input) << "To: a@b.org\n\nbody\n";
    EXPECT_EQ(runner_.runWithInput("/bin/cat", {}, 30, input), (CommandResult{0, "To: a@b.org\n\nbody"}));
    EXPECT_THROW(runner_.runWithInput("/bin/cat", {}, 30, folder_ / "missing"), std::filesystem::filesystem_error);
    EXPECT_EQ(ProcessRunner::runningCount(), 0u);
}

TEST_F(ProcessRunnerTest, LargeOutputIsReadWhole) {
    // Far more than a pipe buffer, on both streams.
    CommandResult result = runner_.run(
        "/bin/sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2"}, 60);
    EXPECT_EQ(result.status, 0);
    // Stops the test on a wrong size, since back() on an empty string is undefined.
    ASSERT_EQ(result.output.size(), 1300000u);
    EXPECT_EQ(result.output.find_first_not_of('a'), 1000000u);
    EXPECT_EQ(result.output.back(), 'b');
}

TEST_F(ProcessRunnerTest, MissingExecutableFailsToLaunch) {
    try {
        runner_.run("/nonexistent/tarnix-tool", {"x"}, 30);
        FAIL() << "launched";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(describe(error), "/nonexistent/tarnix-tool does not exist");
    }
    // Not executable.
    std::filesystem::path plain = folder_ / "plain";
    // A newly written file has no execute permission, so the launch fails although the content is
    // a valid script.
    std::ofstream(plain) << "#!/bin/sh\n";
    EXPECT_THROW(runner_.run(plain.string(), {}, 30), std::filesystem::filesystem_error);
    EXPECT_EQ(ProcessRunner::runningCount(), 0u);
    EXPECT_TRUE(noChildren());
}

TEST_F(ProcessRunnerTest, TimeOutStopsTheChildAndItsDescendants) {
    std::filesystem::path pidFile = folder_ / "grandchild";
    auto started = Clock::now();
    try {
        // The shell waits for its background sleep, so both are alive when the one second is over.
        // The error names the program as "sh", without its folder.
        runner_.run("/bin/sh", {"-c", "sleep 60 & echo $! > '" + pidFile.string() + "'; wait"}, 1);
        FAIL() << "finished";
    } catch (const FollowUpError& error) {
        EXPECT_EQ(error, FollowUpError::timedOut("sh", 1));
        EXPECT_EQ(error.message(), "sh did not finish within 1 seconds");
    }
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    pid_t grandchild = readPid(pidFile);
    // Guards against an empty pass: signal 0 to process 0 succeeds, /proc/0/stat does not exist,
    // and isGone would answer true.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(becomesGone(grandchild));
    EXPECT_TRUE(noChildren());
    EXPECT_EQ(ProcessRunner::runningCount(), 0u);
}

TEST_F(ProcessRunnerTest, TimeOutKillsWhatIgnoresTermination) {
    std::filesystem::path pidFile = folder_ / "grandchild";
    try {
        // The trap makes both the shell and its sleep ignore SIGTERM.
        runner_.run("/bin/sh", {"-c", "trap '' TERM; sleep 60 & echo $! > '" + pidFile.string() + "'; wait"}, 1);
        FAIL() << "finished";
    } catch (const FollowUpError& error) {
        // Reaching this point within the test shows that a stronger signal followed, as SIGTERM
        // has no effect on either process.
        EXPECT_EQ(error.kind(), FollowUpError::Case::timedOut);
    }
    pid_t grandchild = readPid(pidFile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(becomesGone(grandchild));
    EXPECT_TRUE(noChildren());
}

TEST_F(ProcessRunnerTest, DescendantHoldingThePipeDelaysOnlyByLingering) {
    auto started = Clock::now();
    // The background sleep inherits the output pipe, so the pipe stays open after the shell has
    // exited. The last argument bounds the wait for its end to half a second.
    CommandResult result = runner_.run("/bin/sh", {"-c", "sleep 30 & echo $!"}, 30, 0.5);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(result.status, 0);
    pid_t background = static_cast<pid_t>(std::atoi(result.output.c_str()));
    // atoi gives 0 for text that is no number, and kill with 0 would hit the test's own process
    // group.
    ASSERT_GT(background, 0);
    // The background job is no child of ours and is left alone on a normal exit.
    EXPECT_FALSE(isGone(background));
    ::kill(background, SIGKILL);
    EXPECT_TRUE(noChildren());
}

// An ignored signal and the signal mask survive exec, as does a descriptor without close-on-exec.
// The test sets up each of these in its own process and then lets children report what they
// inherited.
TEST_F(ProcessRunnerTest, ChildStartsWithDefaultSignalsAndNoExtraDescriptors) {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe{}, oldTerm{};
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    struct sigaction handled{};
    handled.sa_handler = [](int) {};
    ::sigaction(SIGTERM, &handled, &oldTerm);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
    int leaked = ::dup(STDOUT_FILENO);  // without close-on-exec

    // Grep reads its own status, since it is started without a shell. The reports are collected
    // first and checked only after the old state is restored, so a failed assertion cannot leave
    // signals altered for later tests.
    CommandResult status = runner_.run("/bin/grep", {"-E", "^Sig(Ign|Blk):", "/proc/self/status"}, 30);
    CommandResult descriptors = runner_.run("/bin/ls", {"/proc/self/fd"}, 30);
    // Field 5 of stat is the process group; the name "(sh)" has no space that would shift the
    // fields.
    CommandResult group = runner_.run("/bin/sh", {"-c", "cut -d' ' -f5 /proc/$$/stat; echo $$"}, 30);

    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);

    // Nothing blocked, nothing ignored: the C library's two private signals (32 and 33, below SIGRTMIN)
    // are its own business and left out of the comparison.
    unsigned long long blockedMask = ~0ull, ignoredMask = ~0ull;
    ASSERT_EQ(std::sscanf(status.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blockedMask, &ignoredMask), 2)
        << status.output;
    unsigned long long privateSignals = 0;
    // Signal n is bit n - 1 of the mask, so an inherited block of SIGUSR1 (10) would show as
    // 0x200.
    for (int sig = 32; sig < SIGRTMIN; ++sig) privateSignals |= 1ull << (sig - 1);
    EXPECT_EQ(blockedMask & ~privateSignals, 0u) << status.output;
    EXPECT_EQ(ignoredMask & ~privateSignals, 0u) << status.output;
    // 0, 1, 2 and the descriptor ls opened to list the folder.
    std::istringstream fds(descriptors.output);
    int fd, count = 0;
    while (fds >> fd) {
        EXPECT_LE(fd, 3) << descriptors.output;
        ++count;
    }
    EXPECT_LE(count, 4);
    // Its own process group.
    std::istringstream ids(group.output);
    long pgid = 0, pid = -1;
    ASSERT_TRUE(ids >> pgid >> pid) << group.output;
    // Leading a group of its own, the child can be signalled together with its descendants without
    // reaching the test process.
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

TEST_F(ProcessRunnerTest, TerminateAllKillsEveryRunningChild) {
    std::vector<std::future<CommandResult>> runs;
    for (int i = 0; i < 3; ++i) {
        // The async policy forces a thread for each run; a deferred one would not start before
        // get(). All three share one runner.
        runs.push_back(std::async(std::launch::async, [this] { return runner_.run("/bin/sleep", {"60"}, 120); }));
    }
    auto deadline = Clock::now() + std::chrono::seconds(20);
    // Terminating before all three are counted could miss a child that has yet to start.
    while (ProcessRunner::runningCount() < 3 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ProcessRunner::runningCount(), 3u);
    auto started = Clock::now();
    ProcessRunner::terminateAll();
    // A terminated run returns normally with the signal as its status instead of throwing as a
    // time-out does.
    for (auto& run : runs) EXPECT_EQ(run.get(), (CommandResult{SIGKILL, ""}));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(ProcessRunner::runningCount(), 0u);
    EXPECT_TRUE(noChildren());
}

TEST_F(ProcessRunnerTest, UsableThroughTheInterface) {
    std::shared_ptr<CommandRunner> runner = std::make_shared<ProcessRunner>();
    EXPECT_EQ(runner->run("/bin/echo", {"hello"}, 30), (CommandResult{0, "hello"}));
}

}  // namespace
}  // namespace tarnix
