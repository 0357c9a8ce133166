// Child processes for external programs: launch, output collection, time-out, reaping and the registry.
#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/running_children.h"
#include "common/bytes.h"
#include "common/file_descriptor.h"
#include "common/follow_up_error.h"
#include "common/text.h"
#include "common/utf8.h"

extern char** environ;

namespace tarnix {
namespace {

constexpr size_t kReadChunk = 65536;
constexpr int kPollMilliseconds = 200;
// After SIGTERM, how long the child has to end before SIGKILL; then how long SIGKILL may take.
constexpr double kTerminateGraceSeconds = 2.0;
constexpr double kKillWaitSeconds = 5.0;
// How long the reader has to notice that it was asked to stop (it polls every 200 ms).
constexpr double kReaderStopSeconds = 2.0;

// The children between their launch and the return of their runs; each is the leader of its process group.
RunningChildren& running() {
    static RunningChildren* instance = new RunningChildren;
    return *instance;
}

void registerChild(pid_t pid) { running().add(pid); }

void unregisterChild(pid_t pid) { running().remove(pid); }

std::chrono::milliseconds toMilliseconds(double seconds) {
    // Generous upper bound keeps the conversion in range for huge or infinite time-outs.
    constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
    if (!(seconds > 0)) return std::chrono::milliseconds(0);
    if (seconds > kMaxSeconds) seconds = kMaxSeconds;
    return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000.0)));
}

// Shared by one run and its reader thread; the read end of the pipe closes when both are done with it,
// so a reader that is still running keeps its descriptor.
class OutputCollector {
public:
    explicit OutputCollector(FileDescriptor fd) : fd_(std::move(fd)) {}
    OutputCollector(const OutputCollector&) = delete;
    OutputCollector& operator=(const OutputCollector&) = delete;

    int fd() const { return fd_.get(); }

    std::mutex lock;  // guards collected, stopping, done
    std::condition_variable finished;
    Bytes collected;
    bool stopping = false;
    bool done = false;

private:
    const FileDescriptor fd_;
};

// Runs on the reader thread. Polls rather than blocking in read so that it notices `stopping` within
// 200 ms even while a descendant keeps the pipe open.
void collect(std::shared_ptr<OutputCollector> collector) {
    bool stop;
    {
        std::lock_guard guard(collector->lock);
        stop = collector->stopping;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadChunk]);
    while (!stop) {
        pollfd entry{collector->fd(), POLLIN, 0};
        int ready = ::poll(&entry, 1, kPollMilliseconds);
        if (ready > 0) {
            ssize_t count = ::read(collector->fd(), buffer.get(), kReadChunk);
            if (count > 0) {
                std::lock_guard guard(collector->lock);
                collector->collected.insert(collector->collected.end(), buffer.get(), buffer.get() + count);
            } else if (count == 0 || errno != EINTR) {
                break;  // end of file (every writer closed the pipe) or a failed read
            }
        } else if (ready < 0 && errno != EINTR) {
            break;
        }
        std::lock_guard guard(collector->lock);
        stop = collector->stopping;
    }
    {
        std::lock_guard guard(collector->lock);
        collector->done = true;
    }
    collector->finished.notify_all();
}

// Waits for the end of the output: at most `lingering` seconds, then asks the reader to stop and waits
// at most 2 seconds more.
void finish(OutputCollector& collector, double lingering) {
    std::unique_lock guard(collector.lock);
    if (collector.finished.wait_for(guard, toMilliseconds(lingering), [&] { return collector.done; })) return;
    collector.stopping = true;
    collector.finished.wait_for(guard, toMilliseconds(kReaderStopSeconds), [&] { return collector.done; });
}

// Notices the child's exit without reaping it, so that its id and process group stay reserved until the
// run reaps it. Uses a pidfd where the kernel has one, else polls waitid.
class ExitWatch {
public:
    explicit ExitWatch(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (pidfd_) ::fcntl(pidfd_.get(), F_SETFD, FD_CLOEXEC);
#endif
    }
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    bool exited() {
        if (exited_) return true;
        siginfo_t info{};
        int result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        // ECHILD: something else in the process reaped it already.
        if ((result == 0 && info.si_pid == pid_) || (result < 0 && errno == ECHILD)) exited_ = true;
        return exited_;
    }

    // True when the child has exited within `seconds`.
    bool waitForExit(double seconds) {
        auto deadline = std::chrono::steady_clock::now() + toMilliseconds(seconds);
        while (!exited()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (pidfd_) {
                pollfd entry{pidfd_.get(), POLLIN, 0};
                int slice = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
                ::poll(&entry, 1, slice);
            } else {
                std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
            }
        }
        return true;
    }

private:
    pid_t pid_;
    FileDescriptor pidfd_;
    bool exited_ = false;
};

// Reaps the child; blocks only while it has not exited. Answers the raw wait status, or nothing when the
// child was reaped elsewhere.
std::optional<int> reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::nullopt;
    }
}

// The exit status, or the signal's number for a child ended by a signal; -1 when it cannot be known.
int32_t exitStatus(std::optional<int> waitStatus) {
    if (!waitStatus) return -1;
    if (WIFEXITED(*waitStatus)) return WEXITSTATUS(*waitStatus);
    if (WIFSIGNALED(*waitStatus)) return WTERMSIG(*waitStatus);
    return -1;
}

std::string fileName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t wholeSeconds(double seconds) {
    if (!(seconds > 0)) return 0;
    if (seconds >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(seconds);
}

class SpawnSettings {
public:
    SpawnSettings(int input, int output) {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        ::posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions_, output, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Also descriptors that some library opened without close-on-exec.
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#endif
        sigset_t all;
        sigfillset(&all);
        ::posix_spawnattr_setsigdefault(&attributes_, &all);
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setpgroup(&attributes_, 0);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnSettings() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

[[noreturn]] void throwLaunchError(const std::string& executable, int number) {
    throw std::filesystem::filesystem_error("cannot launch", std::filesystem::path(executable),
                                            std::error_code(number, std::generic_category()));
}

// Starts the child; answers its id and the read end of its output pipe.
std::pair<pid_t, FileDescriptor> launch(const std::string& executable, const std::vector<std::string>& arguments,
                                        const std::optional<std::filesystem::path>& input) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throwLaunchError(executable, errno);
    FileDescriptor readEnd(pipeEnds[0]);
    FileDescriptor writeEnd(pipeEnds[1]);
    FileDescriptor standardInput(::open(input ? input->c_str() : "/dev/null", O_RDONLY | O_CLOEXEC));
    if (!standardInput) throwLaunchError(executable, errno);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int result;
    {
        SpawnSettings settings(standardInput.get(), writeEnd.get());
        result = ::posix_spawn(&pid, executable.c_str(), settings.actions(), settings.attributes(), argv.data(),
                               environ);
    }
    // Keep no copy of the write end: the reader sees the end of the file once the child and its
    // descendants have closed theirs.
    writeEnd.reset();
    standardInput.reset();
    if (result != 0) throwLaunchError(executable, result);
    return {pid, std::move(readEnd)};
}

}  // namespace

CommandResult ProcessRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                 double timeout) {
    return run(executable, arguments, timeout, kDefaultLingering);
}

CommandResult ProcessRunner::runWithInput(const std::string& executable, const std::vector<std::string>& arguments,
                                          double timeout, const std::filesystem::path& input) {
    return run(executable, arguments, timeout, kDefaultLingering, input);
}

CommandResult ProcessRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                 double timeout, double lingering, const std::optional<std::filesystem::path>& input) {
    auto launched = launch(executable, arguments, input);
    const pid_t pid = launched.first;
    // Should anything below fail before the run is under way, the child must not outlive it.
    auto abandon = [pid = pid] {
        ::kill(-pid, SIGKILL);
        unregisterChild(pid);
        reap(pid);
    };
    std::shared_ptr<OutputCollector> collector;
    try {
        collector = std::make_shared<OutputCollector>(std::move(launched.second));
    } catch (...) {
        abandon();
        throw;
    }
    try {
        registerChild(pid);
        std::thread(collect, collector).detach();
    } catch (...) {
        abandon();
        throw;
    }
    ExitWatch watch(pid);

    if (watch.waitForExit(timeout)) {
        finish(*collector, lingering);
        std::string output;
        {
            std::lock_guard guard(collector->lock);
            const std::string decoded = decodeUTF8Lossy(collector->collected.data(), collector->collected.size());
            output = std::string(text::trimmed(decoded, text::kASCIIWhiteSpace));
        }
        unregisterChild(pid);
        return CommandResult{exitStatus(reap(pid)), std::move(output)};
    }

    // Time-out: ask the whole process group to stop, then force it.
    ::kill(-pid, SIGTERM);
    if (!watch.waitForExit(kTerminateGraceSeconds)) {
        ::kill(-pid, SIGKILL);
        watch.waitForExit(kKillWaitSeconds);
    }
    // Descendants that ignored SIGTERM outlive the child; the group id is still reserved by the unreaped
    // child, so this reaches only them.
    ::kill(-pid, SIGKILL);
    finish(*collector, lingering);
    unregisterChild(pid);
    if (watch.exited()) {
        reap(pid);
    } else {
        // Stuck in the kernel even after SIGKILL: reap it whenever it ends rather than block the caller.
        try {
            std::thread([pid = pid] { reap(pid); }).detach();
        } catch (...) {
        }
    }
    throw FollowUpError::timedOut(fileName(executable), wholeSeconds(timeout));
}

void ProcessRunner::terminateAll() { running().killAll(true); }

size_t ProcessRunner::runningCount() { return running().count(); }

}  // namespace tarnix
