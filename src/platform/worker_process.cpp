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
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform/running_children.h"

namespace tarnix::WorkerProcess {
namespace {

// The first byte of a result: what follows it.
enum Tag : uint8_t { kDone = 'D', kOutOfMemory = 'M', kThrew = 'F' };

constexpr size_t kReadChunk = 64 * 1024;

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

// A small /proc file of this process, read whole; empty when unreadable.
std::string procText(const char* path) {
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > 65536) break;
    }
    return text;
}

// The process's address space now, from /proc/self/statm (its first field, in pages); 0 when unreadable.
uint64_t currentAddressSpace() {
    const std::string text = procText("/proc/self/statm");
    const uint64_t pages = std::strtoull(text.c_str(), nullptr, 10);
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
    // The child dies with the process that waits for it; a parent already gone means nobody wants the result.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) ::signal(number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every other descriptor stays with the parent.
    if (resultFd > 3) ::close_range(3, static_cast<unsigned>(resultFd) - 1, 0);
    ::close_range(static_cast<unsigned>(resultFd) + 1, ~0u, 0);
    // The kernel's out-of-memory killer takes a worker before anything else on the computer.
    if (const int adjust = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); adjust >= 0) {
        const char value[] = "1000";
        [[maybe_unused]] const ssize_t put = ::write(adjust, value, sizeof value - 1);
        ::close(adjust);
    }

    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const auto cpu = static_cast<rlim_t>(limits.cpuSeconds);
    // SIGXCPU at the limit, SIGKILL a second later for a child that would survive the first.
    const rlimit time{cpu, cpu + 1};
    ::setrlimit(RLIMIT_CPU, &time);
    const uint64_t base = currentAddressSpace();
    rlimit space{};
    ::getrlimit(RLIMIT_AS, &space);
    const auto wanted = static_cast<rlim_t>(base + limits.memoryBytes);
    const rlim_t cap = space.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, space.rlim_max);
    space = rlimit{cap, cap};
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
    // No exit handlers: they belong to the parent (and would flush its buffers a second time).
    ::_exit(sent ? 0 : 3);
}

WorkerError memoryError(const Limits& limits) {
    return WorkerError(WorkerError::Kind::memory, "needs more than " + describeMemory(limits.memoryBytes) + " of memory");
}

WorkerError timeError(const Limits& limits) {
    return WorkerError(WorkerError::Kind::time,
                       "needs more than " + describeDuration(limits.cpuSeconds) + " of processor time");
}

int wallSecondsOf(const Limits& limits) { return limits.wallSeconds > 0 ? limits.wallSeconds : kWallSeconds; }

}  // namespace

std::string describeMemory(uint64_t bytes) {
    constexpr uint64_t kMiB = 1024 * 1024;
    constexpr uint64_t kGiB = 1024 * kMiB;
    if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
    return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
}

std::string describeDuration(int seconds) {
    if (seconds >= 120 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
    if (seconds == 60) return "1 minute";
    return std::to_string(seconds) + " s";
}

int threadCount() {
    const std::string text = procText("/proc/self/status");
    const size_t at = text.find("\nThreads:");
    if (at == std::string::npos) return 0;
    return std::atoi(text.c_str() + at + 9);
}

bool insideWorker() { return insideFlag(); }

size_t runningCount() { return running().count(); }

Worker::Worker(const Limits& limits, const std::function<Bytes()>& work) : limits_(limits) {
    if (threadCount() != 1) throw std::logic_error("a worker is forked only from a process with a single thread");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "starting a worker");
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        readEnd.release();  // closed with the rest in childMain; no destructor runs in the child
        childMain(writeEnd.release(), parent, limits, work);
    }
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "starting a worker");
    pid_ = pid;
    running().add(pid);
    pipe_ = std::move(readEnd);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(wallSecondsOf(limits));
}

Worker::~Worker() {
    if (pid_ <= 0) return;
    running().remove(pid_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool Worker::readSome() {
    // Read into a buffer of its own and appended: the result grows by what came, not by a chunk each time.
    uint8_t chunk[kReadChunk];
    const ssize_t got = ::read(pipe_.get(), chunk, sizeof chunk);
    if (got < 0) return !(errno == EINTR || errno == EAGAIN);
    received_.insert(received_.end(), chunk, chunk + got);
    if (received_.size() > kMaxResultBytes + 1) {
        tooLong_ = true;
        return true;
    }
    return got == 0;
}

Worker::Outcome Worker::finish(bool late) {
    if (late || tooLong_) ::kill(pid_, SIGKILL);
    running().remove(pid_);
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            pid_ = -1;
            throw std::system_error(errno, std::generic_category(), "waiting for a worker");
        }
    }
    pid_ = -1;
    pipe_.reset();
    const double cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) throw timeError(limits_);
    if (late) {
        throw WorkerError(WorkerError::Kind::wall, "took more than " + describeDuration(wallSecondsOf(limits_)));
    }
    if (tooLong_) throw WorkerError(WorkerError::Kind::ended, "gave a result of more than the largest allowed");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !received_.empty()) {
        const uint8_t tag = received_.front();
        received_.erase(received_.begin());
        if (tag == kDone) return Outcome{std::move(received_), cpuSeconds};
        if (tag == kOutOfMemory) throw memoryError(limits_);
        if (tag == kThrew) throw WorkerError(WorkerError::Kind::failed, std::string(received_.begin(), received_.end()));
    }
    // The hard limit, a second after the soft one, ends a child that survived SIGXCPU with SIGKILL.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && cpuSeconds + 0.5 >= limits_.cpuSeconds) {
        throw timeError(limits_);
    }
    // An allocator that cannot grow often aborts instead of failing the allocation: an end without a result is
    // most likely the memory limit, but the message says what happened.
    const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                : "status " + std::to_string(WEXITSTATUS(status));
    throw WorkerError(WorkerError::Kind::ended, "ended with " + how);
}

Worker::Outcome runMeasured(const Limits& limits, const std::function<Bytes()>& work) {
    if (insideWorker()) return Worker::Outcome{work(), 0};
    Worker worker(limits, work);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(worker.deadline() -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return worker.finish(true);
        pollfd watch{worker.descriptor(), POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waiting for a worker");
        if (ready > 0 && worker.readSome()) return worker.finish(false);
    }
}

Bytes run(const Limits& limits, const std::function<Bytes()>& work) { return runMeasured(limits, work).result; }

}  // namespace tarnix::WorkerProcess
