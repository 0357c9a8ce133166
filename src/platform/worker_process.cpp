// Work in a forked child with limits: the child's set-up, the result pipe, the wait and what the end means.
#include "platform/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <system_error>

#include "platform/running_children.h"
#include "common/file_descriptor.h"

namespace tarnix::WorkerProcess {
namespace {

// The first byte of a result: what follows it.
enum Tag : uint8_t { kDone = 'D', kOutOfMemory = 'M', kThrew = 'F' };

constexpr size_t kReadChunk = 1 << 20;
// A child that sleeps instead of computing is killed after twice its processor time and this much more.
constexpr int kWallSlackSeconds = 10;
// A child that uses no processor time at all for this long while it owes its answer is stuck, not slow: even
// on a loaded computer a drawing child gets some of a processor in that time.
constexpr int kStallSeconds = 10;
// How many children are tried for one piece of work when each is stuck.
constexpr int kStalledAttempts = 3;

bool& insideFlag() {
    static bool inside = false;
    return inside;
}

// The workers between their fork and their reaping.
RunningChildren& running() {
    static RunningChildren* instance = new RunningChildren;
    return *instance;
}

// The child's end of the result pipe, for the terminate handler.
int& resultDescriptor() {
    static int fd = -1;
    return fd;
}

// The child's address space now, from /proc/self/statm (its first field, in pages); 0 when unreadable.
uint64_t currentAddressSpace() {
    FileDescriptor file(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    if (!file) return 0;
    char text[128] = {};
    const ssize_t got = ::read(file.get(), text, sizeof text - 1);
    if (got <= 0) return 0;
    const uint64_t pages = std::strtoull(text, nullptr, 10);
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// A std::bad_alloc that leaves a library through a function that may not throw ends in std::terminate: in a child
// that is still the memory limit reached.
[[noreturn]] void terminateChild() {
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            const uint8_t tag = kOutOfMemory;
            if (writeAll(resultDescriptor(), &tag, 1)) ::_exit(0);
        } catch (...) {
        }
    }
    ::_exit(4);
}

[[noreturn]] void childMain(int resultFd, pid_t parent, const Limits& limits, const std::function<Bytes()>& work) {
    // The child dies with the thread that waits for it; a parent already gone means nobody wants the result.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // The service's handlers and blocked signals are not the child's: a signal ends it the ordinary way.
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGXCPU, SIGUSR1, SIGUSR2}) ::signal(number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // Sockets, spool files and pipes of the service stay with the service: a connection the service closes must
    // not stay open in a child.
    if (resultFd > 3) ::close_range(3, static_cast<unsigned>(resultFd) - 1, 0);
    ::close_range(static_cast<unsigned>(resultFd) + 1, ~0u, 0);

    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const auto cpu = static_cast<rlim_t>(limits.cpuSeconds);
    // SIGXCPU at the limit, SIGKILL a second later for a child that would survive the first.
    const rlimit time{cpu, cpu + 1};
    ::setrlimit(RLIMIT_CPU, &time);
    const uint64_t base = currentAddressSpace();
    const rlimit space{static_cast<rlim_t>(base + limits.memoryBytes), static_cast<rlim_t>(base + limits.memoryBytes)};
    if (base == 0 || ::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(2);
    insideFlag() = true;
    resultDescriptor() = resultFd;
    std::set_terminate(terminateChild);

    Bytes result;
    uint8_t tag = kDone;
    try {
        result = work();
    } catch (const std::bad_alloc&) {
        result.clear();
        tag = kOutOfMemory;
    } catch (const std::exception& error) {
        const std::string_view text = error.what();
        result.assign(text.begin(), text.end());
        tag = kThrew;
    } catch (...) {
        const std::string_view text = "the work failed";
        result.assign(text.begin(), text.end());
        tag = kThrew;
    }
    const bool sent = writeAll(resultFd, &tag, 1) && writeAll(resultFd, result.data(), result.size());
    // No exit handlers: they belong to the service (and would flush its buffers a second time).
    ::_exit(sent ? 0 : 3);
}

// Kills and reaps a child that run leaves early; run reaps it itself on the normal path.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) { running().add(pid); }
    ~Child() {
        if (pid_ <= 0) return;
        forget();
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for the child's end; its status and the processor time it used, in seconds.
    struct End {
        int status = 0;
        double cpuSeconds = 0;
    };
    End reap() {
        forget();
        End end;
        rusage usage{};
        while (::wait4(pid_, &end.status, 0, &usage) < 0) {
            if (errno != EINTR) {
                pid_ = -1;
                throw std::system_error(errno, std::generic_category(), "waiting for a worker");
            }
        }
        pid_ = -1;
        end.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        return end;
    }
    pid_t pid() const { return pid_; }

private:
    void forget() { running().remove(pid_); }

    pid_t pid_;
};

WorkerError memoryError(const Limits& limits) {
    return WorkerError(WorkerError::Kind::memory, "needs more than " + describeMemory(limits.memoryBytes) + " of memory");
}

WorkerError timeError(const Limits& limits) {
    return WorkerError(WorkerError::Kind::time,
                       "needs more than " + std::to_string(limits.cpuSeconds) + " s of processor time");
}

}  // namespace

std::string describeMemory(uint64_t bytes) {
    constexpr uint64_t kMiB = 1024 * 1024;
    constexpr uint64_t kGiB = 1024 * kMiB;
    if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
    return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
}

bool insideWorker() { return insideFlag(); }

void terminateAll() { running().killAll(false); }

size_t runningCount() { return running().count(); }

namespace {

// The processor time a child has used so far, in clock ticks; absent when it cannot be read.
std::optional<uint64_t> ticksUsed(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    // The command name may hold spaces and parentheses: the fields are counted from the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
            return utime + stime;
        }
    }
    return std::nullopt;
}

// One worker from fork to reaping. `stalled` is set, and nothing thrown, for a child that used no processor
// time at all for kStallSeconds while it owed its answer: a fork taken while another thread of the service held
// a lock (an allocator's, a library's) leaves the child waiting on that lock for good.
Bytes attemptOnce(const Limits& limits, const std::function<Bytes()>& work, const std::function<void()>& prepareFork,
                  const std::function<void()>& afterFork, bool& stalled) {
    stalled = false;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "starting a worker");
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    const pid_t parent = ::getpid();
    if (prepareFork) prepareFork();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (afterFork) afterFork();
        readEnd.release();  // closed with the rest in childMain; no destructor runs in the child
        childMain(writeEnd.release(), parent, limits, work);
    }
    const int forkError = errno;
    if (afterFork) afterFork();
    if (pid < 0) throw std::system_error(forkError, std::generic_category(), "starting a worker");
    Child child(pid);
    writeEnd.reset();

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(2 * static_cast<int64_t>(limits.cpuSeconds) + kWallSlackSeconds);
    Bytes received;
    bool tooLong = false;
    bool late = false;
    std::optional<uint64_t> lastTicks = ticksUsed(pid);
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (left.count() <= 0) {
            late = true;
            break;
        }
        if (const std::optional<uint64_t> ticks = ticksUsed(pid); ticks && ticks != lastTicks) {
            lastTicks = ticks;
            lastProgress = now;
        } else if (ticks && now - lastProgress >= std::chrono::seconds(kStallSeconds)) {
            stalled = true;
            break;
        }
        pollfd watch{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waiting for a worker");
        if (ready <= 0) continue;
        const size_t before = received.size();
        received.resize(before + kReadChunk);
        const ssize_t got = ::read(readEnd.get(), received.data() + before, kReadChunk);
        if (got < 0) {
            received.resize(before);
            if (errno == EINTR || errno == EAGAIN) continue;
            throw std::system_error(errno, std::generic_category(), "reading a worker's result");
        }
        received.resize(before + static_cast<size_t>(got));
        if (got == 0) break;
        lastProgress = std::chrono::steady_clock::now();
        if (received.size() > kMaxResultBytes + 1) {
            tooLong = true;
            break;
        }
    }
    if (late || tooLong || stalled) ::kill(child.pid(), SIGKILL);
    const Child::End end = child.reap();

    if (stalled) return {};
    if (late) throw timeError(limits);
    if (tooLong) throw WorkerError(WorkerError::Kind::ended, "gave a result of more than the largest allowed");
    if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0 && !received.empty()) {
        const uint8_t tag = received.front();
        received.erase(received.begin());
        if (tag == kDone) return received;
        if (tag == kOutOfMemory) throw memoryError(limits);
        if (tag == kThrew) throw WorkerError(WorkerError::Kind::failed, std::string(received.begin(), received.end()));
    }
    const bool killed = WIFSIGNALED(end.status) && (WTERMSIG(end.status) == SIGXCPU || WTERMSIG(end.status) == SIGKILL);
    if (killed && end.cpuSeconds + 0.5 >= limits.cpuSeconds) throw timeError(limits);
    // An allocator that cannot grow often aborts instead of failing the allocation: an end without a result is
    // most likely the memory limit, but the message says what happened.
    std::string how = WIFSIGNALED(end.status) ? "signal " + std::to_string(WTERMSIG(end.status))
                                              : "status " + std::to_string(WEXITSTATUS(end.status));
    throw WorkerError(WorkerError::Kind::ended, "ended with " + how);
}

}  // namespace

Bytes run(const Limits& limits, const std::function<Bytes()>& work, const std::function<void()>& prepareFork,
          const std::function<void()>& afterFork) {
    if (insideWorker()) return work();
    // A stalled child is no verdict on the work: it is tried again in a fresh child, a few times.
    for (int attempt = 1;; ++attempt) {
        bool stalled = false;
        Bytes result = attemptOnce(limits, work, prepareFork, afterFork, stalled);
        if (!stalled) return result;
        if (attempt == kStalledAttempts) {
            throw WorkerError(WorkerError::Kind::ended, "stopped making progress before it began (" +
                                                            std::to_string(kStalledAttempts) + " times)");
        }
    }
}

}  // namespace tarnix::WorkerProcess
