// Work in a forked child with limits: the child's set-up, the result pipe, the wait and what the end means.
#include "platform/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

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

// Whether a result is written as a lasting worker's frame (see lastingMain) rather than a tag and the bytes.
bool& lastingFrames() {
    static bool lasting = false;
    return lasting;
}

// A lasting worker's frame: the tag, whether the child ends after it, the piece's processor seconds (a double's
// bits), the length of what follows, then that.
constexpr size_t kFrameHeader = 1 + 1 + 8 + 8;

void putNumber(uint8_t* out, uint64_t value) {
    for (int b = 0; b < 8; ++b) out[b] = static_cast<uint8_t>(value >> (8 * b));
}

uint64_t getNumber(const uint8_t* data) {
    uint64_t value = 0;
    for (int b = 0; b < 8; ++b) value |= uint64_t{data[b]} << (8 * b);
    return value;
}

bool writeFrame(int fd, uint8_t tag, bool last, double cpuSeconds, const Bytes& payload) {
    uint8_t header[kFrameHeader];
    header[0] = tag;
    header[1] = last ? 1 : 0;
    uint64_t bits = 0;
    std::memcpy(&bits, &cpuSeconds, sizeof bits);
    putNumber(header + 2, bits);
    putNumber(header + 10, payload.size());
    return writeAll(fd, header, sizeof header) && writeAll(fd, payload.data(), payload.size());
}

// A std::bad_alloc that leaves a library through a function that may not throw ends in std::terminate: in a child
// that is still the memory limit reached.
[[noreturn]] void terminateChild() {
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            const uint8_t tag = kOutOfMemory;
            const bool sent = lastingFrames() ? writeFrame(resultDescriptor(), tag, true, 0, {})
                                              : writeAll(resultDescriptor(), &tag, 1);
            if (sent) ::_exit(0);
        } catch (...) {
        }
    }
    ::_exit(4);
}

double ownCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A child's set-up: it dies with its parent, has every signal at its default, only `resultFd` of its parent's
// descriptors, oom_score_adj 1000, no core, `cpuSoft`/`cpuHard` seconds of processor time and the limits' address
// space above what it has now. Returns that address space at its start.
uint64_t prepareChild(int resultFd, pid_t parent, const Limits& limits, rlim_t cpuSoft, rlim_t cpuHard) {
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
    const rlimit time{cpuSoft, cpuHard};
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
    return base;
}

// The work run, its result tagged: done, out of memory, or what it threw.
std::pair<uint8_t, Bytes> runTagged(const std::function<Bytes()>& work) {
    try {
        return {kDone, work()};
    } catch (const std::bad_alloc&) {
        return {kOutOfMemory, {}};
    } catch (const std::exception& error) {
        const std::string_view text = error.what();
        return {kThrew, Bytes(text.begin(), text.end())};
    } catch (...) {
        const std::string_view text = "the work failed";
        return {kThrew, Bytes(text.begin(), text.end())};
    }
}

[[noreturn]] void childMain(int resultFd, pid_t parent, const Limits& limits, const std::function<Bytes()>& work) {
    const auto cpu = static_cast<rlim_t>(limits.cpuSeconds);
    // SIGXCPU at the limit, SIGKILL a second later for a child that would survive the first.
    prepareChild(resultFd, parent, limits, cpu, cpu + 1);
    const auto [tag, result] = runTagged(work);
    const bool sent = writeAll(resultFd, &tag, 1) && writeAll(resultFd, result.data(), result.size());
    // No exit handlers: they belong to the parent (and would flush its buffers a second time).
    ::_exit(sent ? 0 : 3);
}

// A lasting worker: a piece for each request (its number and its processor seconds, 8 bytes each) read from the
// socket, a frame written back for each.
[[noreturn]] void lastingMain(int socketFd, pid_t parent, const Limits& limits, int lifetimeSeconds,
                              const std::function<Bytes(uint64_t)>& work) {
    const auto hard = static_cast<rlim_t>(std::max(1, lifetimeSeconds)) + 1;
    const uint64_t base = prepareChild(socketFd, parent, limits, hard - 1, hard);
    lastingFrames() = true;
    for (;;) {
        uint8_t request[16];
        size_t have = 0;
        while (have < sizeof request) {
            const ssize_t got = ::read(socketFd, request + have, sizeof request - have);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) ::_exit(0);  // the parent has no more work
            have += static_cast<size_t>(got);
        }
        const uint64_t number = getNumber(request);
        const uint64_t allowed = std::clamp<uint64_t>(getNumber(request + 8), 1, hard);
        const double before = ownCPUSeconds();
        // The processor time counts from the child's start: the piece's limit is what it used so far and the
        // piece's share. SIGXCPU ends it there; the hard limit is its whole life's.
        const rlim_t soft = std::min<rlim_t>(hard, static_cast<rlim_t>(std::ceil(before)) + allowed);
        const rlimit time{soft, hard};
        ::setrlimit(RLIMIT_CPU, &time);
        const auto [tag, result] = runTagged([&] { return work(number); });
        const bool last = tag != kDone || currentAddressSpace() > base + limits.memoryBytes / 4;
        if (!writeFrame(socketFd, tag, last, ownCPUSeconds() - before, result)) ::_exit(3);
        if (last) ::_exit(0);
    }
}

bool isCrash(int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGABRT ||
           signal == SIGTRAP || signal == SIGSYS;
}

// The end of a child that no limit explains: a crash ("ended with signal 11"), an exit ("ended with status 3"),
// or a signal someone sent it ("was stopped by signal 9").
WorkerError unexplainedEnd(int status) {
    if (WIFSIGNALED(status) && !isCrash(WTERMSIG(status))) {
        return WorkerError(WorkerError::Kind::stopped, "was stopped by signal " + std::to_string(WTERMSIG(status)));
    }
    // An allocator that cannot grow often aborts instead of failing the allocation: an end without a result is
    // most likely the memory limit, but the message says what happened.
    const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                : "status " + std::to_string(WEXITSTATUS(status));
    return WorkerError(WorkerError::Kind::ended, "ended with " + how);
}

double secondsOf(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Waits for a worker that has ended or been killed and forgets its pid: its status, with what it used.
int reap(pid_t& pid, rusage& usage) {
    int status = 0;
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            pid = -1;
            throw std::system_error(errno, std::generic_category(), "waiting for a worker");
        }
    }
    pid = -1;
    return status;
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
    rusage usage{};
    const int status = reap(pid_, usage);
    pipe_.reset();
    const double cpuSeconds = secondsOf(usage);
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
    throw unexplainedEnd(status);
}

LastingWorker::LastingWorker(const Limits& limits, int lifetimeCPUSeconds, const std::function<Bytes(uint64_t)>& work)
    : limits_(limits), lifetimeCPUSeconds_(std::max(1, lifetimeCPUSeconds)) {
    if (threadCount() != 1) throw std::logic_error("a worker is forked only from a process with a single thread");
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::system_error(errno, std::generic_category(), "starting a worker");
    }
    FileDescriptor ours(ends[0]);
    FileDescriptor theirs(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ours.release();  // closed with the rest in lastingMain; no destructor runs in the child
        lastingMain(theirs.release(), parent, limits, lifetimeCPUSeconds_, work);
    }
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "starting a worker");
    pid_ = pid;
    running().add(pid);
    socket_ = std::move(ours);
}

LastingWorker::~LastingWorker() { end(true); }

void LastingWorker::end(bool kill) {
    if (pid_ <= 0) return;
    running().remove(pid_);
    if (kill) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    socket_.reset();
}

bool LastingWorker::start(uint64_t number, int cpuSeconds) {
    if (!idle()) throw std::logic_error("a lasting worker is given a piece only while it waits for one");
    pieceCPUSeconds_ = std::clamp(cpuSeconds, 1, std::max(1, limits_.cpuSeconds));
    uint8_t request[16];
    putNumber(request, number);
    putNumber(request + 8, static_cast<uint64_t>(pieceCPUSeconds_));
    received_.clear();
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(wallSecondsOf(limits_));
    size_t sent = 0;
    while (sent < sizeof request) {
        const ssize_t put = ::send(socket_.get(), request + sent, sizeof request - sent, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            end(true);
            return false;
        }
        sent += static_cast<size_t>(put);
    }
    busy_ = true;
    return true;
}

bool LastingWorker::readSome() {
    if (closed_) return true;
    uint8_t chunk[kReadChunk];
    for (;;) {
        // No more than the frame: the child writes nothing else before its next piece.
        size_t want = sizeof chunk;
        if (received_.size() >= kFrameHeader) {
            const uint64_t length = getNumber(received_.data() + 10);
            // Too long: complete as it is, and finish says so.
            if (length > kMaxResultBytes) return true;
            want = static_cast<size_t>(std::min<uint64_t>(want, kFrameHeader + length - received_.size()));
        } else {
            want = kFrameHeader - received_.size();
        }
        const ssize_t got = ::recv(socket_.get(), chunk, want, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return false;
        if (got <= 0) {
            closed_ = true;
            return true;
        }
        received_.insert(received_.end(), chunk, chunk + got);
        if (received_.size() >= kFrameHeader &&
            received_.size() == kFrameHeader + getNumber(received_.data() + 10)) {
            return true;
        }
    }
}

Worker::Outcome LastingWorker::finish(bool late) {
    busy_ = false;
    if (late) {
        end(true);
        throw WorkerError(WorkerError::Kind::wall, "took more than " + describeDuration(wallSecondsOf(limits_)));
    }
    if (received_.size() >= kFrameHeader) {
        const uint64_t length = getNumber(received_.data() + 10);
        if (length > kMaxResultBytes) {
            end(true);
            throw WorkerError(WorkerError::Kind::ended, "gave a result of more than the largest allowed");
        }
        if (received_.size() == kFrameHeader + length) {
            const uint8_t tag = received_[0];
            const bool last = received_[1] != 0;
            double cpuSeconds = 0;
            const uint64_t bits = getNumber(received_.data() + 2);
            std::memcpy(&cpuSeconds, &bits, sizeof cpuSeconds);
            if (!std::isfinite(cpuSeconds) || cpuSeconds < 0) cpuSeconds = 0;
            received_.erase(received_.begin(), received_.begin() + kFrameHeader);
            Bytes result = std::move(received_);
            received_.clear();
            ++pieces_;
            // A child that ends after this piece is ended and reaped now: it has said all it will.
            if (last || tag != kDone) {
                ending_ = true;
                end(true);
            }
            if (tag == kDone) return Worker::Outcome{std::move(result), cpuSeconds};
            if (tag == kOutOfMemory) throw memoryError(limits_);
            if (tag == kThrew) throw WorkerError(WorkerError::Kind::failed, std::string(result.begin(), result.end()));
            throw WorkerError(WorkerError::Kind::ended, "gave a damaged result");
        }
    }
    // It ended without its result.
    running().remove(pid_);
    rusage usage{};
    const int status = reap(pid_, usage);
    socket_.reset();
    const WorkerError pieceTime(WorkerError::Kind::time,
                                "needs more than " + describeDuration(pieceCPUSeconds_) + " of processor time");
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) throw pieceTime;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && secondsOf(usage) + 0.5 >= lifetimeCPUSeconds_) {
        throw pieceTime;
    }
    throw unexplainedEnd(status);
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
