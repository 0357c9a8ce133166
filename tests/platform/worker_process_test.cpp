#include "platform/worker_process.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "common/file_descriptor.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The process is gone or a zombie its new parent has yet to reap.
bool ended(pid_t pid) {
    FileDescriptor stat(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat) return true;
    char text[512] = {};
    if (::read(stat.get(), text, sizeof text - 1) <= 0) return true;
    const char* close = std::strrchr(text, ')');
    return close == nullptr || close[1] == '\0' || close[2] == 'Z' || close[2] == 'X';
}

// No child of this process is left, running or unreaped.
bool noChildLeft() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(WorkerProcessTest, TheResultComesBackAndNothingTheChildChangesDoes) {
    int counter = 1;
    const Bytes result = WorkerProcess::run(WorkerProcess::kPageLimits, [&] {
        counter = 2;
        return bytesOf(WorkerProcess::insideWorker() ? "inside" : "outside");
    });
    EXPECT_EQ(result, bytesOf("inside"));
    EXPECT_EQ(counter, 1);
    EXPECT_FALSE(WorkerProcess::insideWorker());

    // A large result comes back whole; an empty one too.
    Bytes large(24 * 1024 * 1024);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(WorkerProcess::run(WorkerProcess::kPageLimits, [&] { return large; }), large);
    EXPECT_TRUE(WorkerProcess::run(WorkerProcess::kPageLimits, [] { return Bytes{}; }).empty());

    // Work run inside a worker does not start another: it sees the same process.
    const Bytes nested = WorkerProcess::run(WorkerProcess::kPageLimits, [] {
        const pid_t outer = ::getpid();
        const Bytes inner = WorkerProcess::run(WorkerProcess::kPageLimits, [] { return bytesOf(std::to_string(::getpid())); });
        return bytesOf(std::string(inner.begin(), inner.end()) == std::to_string(outer) ? "same" : "another");
    });
    EXPECT_EQ(nested, bytesOf("same"));
    EXPECT_TRUE(noChildLeft());
}

TEST(WorkerProcessTest, EveryEndWithoutAResultIsNamed) {
    const WorkerProcess::Limits small{256ull * 1024 * 1024, 1};
    // Filling memory costs page faults, which under the sanitizers and on a loaded computer take more than a
    // second of processor time: that case has a small address space and ample time, so that it meets its memory
    // limit, and only that, long before any other.
    const WorkerProcess::Limits roomy{64ull * 1024 * 1024, 60};
    struct Case {
        const char* name;
        WorkerProcess::Limits limits;
        std::function<Bytes()> work;
        std::vector<WorkerError::Kind> kinds;  // the sanitizers end some allocations themselves
        std::string text;                      // a part of the message
    };
    const std::vector<Case> cases{
        {"thrown", small, [] () -> Bytes { throw std::runtime_error("page 3 is odd"); }, {WorkerError::Kind::failed},
         "page 3 is odd"},
        {"bad_alloc", small, [] () -> Bytes { throw std::bad_alloc(); }, {WorkerError::Kind::memory},
         "needs more than 256 MiB of memory"},
        {"beyond the address space", roomy,
         [] {
             std::vector<Bytes> held;
             for (int i = 0; i < 64; ++i) held.emplace_back(16 * 1024 * 1024, uint8_t{1});
             return Bytes{};
         },
         {WorkerError::Kind::memory, WorkerError::Kind::ended}, ""},
        {"spinning", small,
         [] {
             volatile uint64_t spin = 0;
             for (;;) spin = spin + 1;
             return Bytes{};
         },
         {WorkerError::Kind::time}, "needs more than 1 s of processor time"},
        {"abort", small,
         [] {
             std::abort();
             return Bytes{};
         },
         {WorkerError::Kind::ended}, "ended with signal 6"},
    };
    for (const Case& c : cases) {
        try {
            WorkerProcess::run(c.limits, c.work);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const WorkerError& error) {
            EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), error.kind()), c.kinds.end())
                << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << c.name << ": " << error.what();
        }
    }
    EXPECT_TRUE(noChildLeft());
}

// A lasting worker does piece after piece in one process, each with the processor time it is given counted from
// where it starts; a piece that fails ends the process with it, and the end says what happened: the piece's own
// limit, a crash, or a signal someone sent it.
TEST(WorkerProcessTest, ALastingWorkerDoesPieceAfterPieceAndEachEndIsNamed) {
    const WorkerProcess::Limits limits{256ull * 1024 * 1024, 30};
    const auto spin = [](double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        timespec cpu{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
        const double start = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
        for (;;) {
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
            if (static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9 - start >= seconds) break;
            if (std::chrono::steady_clock::now() > until + 600s) break;
        }
    };
    const auto work = [&](uint64_t number) -> Bytes {
        switch (number) {
            case 100: spin(1.5); return bytesOf("spun");
            case 200: for (;;) spin(1); return {};
            case 300: std::abort();
            case 400: std::this_thread::sleep_for(600s); return {};
            default: return bytesOf(std::to_string(::getpid()) + ":" + std::to_string(number));
        }
    };
    const auto waitFor = [](WorkerProcess::LastingWorker& worker) {
        for (;;) {
            pollfd watch{worker.descriptor(), POLLIN, 0};
            ::poll(&watch, 1, 1000);
            if (worker.readSome()) return worker.finish(false);
        }
    };

    WorkerProcess::LastingWorker worker(limits, 600, work);
    const std::string pid = std::to_string(worker.pid());
    for (uint64_t number = 1; number <= 5; ++number) {
        ASSERT_TRUE(worker.idle());
        worker.start(number, 30);
        EXPECT_EQ(waitFor(worker).result, bytesOf(pid + ":" + std::to_string(number)));
    }
    // A piece that uses more than a second, then a piece given a second: the second one's limit counts from its
    // own start, not the process's.
    worker.start(100, 30);
    const WorkerProcess::Worker::Outcome spun = waitFor(worker);
    EXPECT_EQ(spun.result, bytesOf("spun"));
    EXPECT_GE(spun.cpuSeconds, 1.0);
    worker.start(6, 1);
    EXPECT_EQ(waitFor(worker).result, bytesOf(pid + ":6"));
    EXPECT_EQ(worker.pieces(), 7);

    struct Case {
        const char* name;
        uint64_t number;
        int signal;  // sent from outside once the piece runs; 0 for none
        WorkerError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases{
        {"beyond its processor time", 200, 0, WorkerError::Kind::time, "needs more than 2 s of processor time"},
        {"a crash", 300, 0, WorkerError::Kind::ended, "ended with signal 6"},
        {"killed from outside", 400, SIGKILL, WorkerError::Kind::stopped, "was stopped by signal 9"},
        {"ended from outside", 400, SIGTERM, WorkerError::Kind::stopped, "was stopped by signal 15"},
    };
    for (const Case& c : cases) {
        WorkerProcess::LastingWorker one(limits, 600, work);
        one.start(1, 30);
        (void)waitFor(one);
        one.start(c.number, 2);
        if (c.signal != 0) ::kill(one.pid(), c.signal);
        try {
            (void)waitFor(one);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const WorkerError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
            EXPECT_EQ(error.message(), c.text) << c.name;
        }
        EXPECT_FALSE(one.idle()) << c.name;
    }
    EXPECT_TRUE(worker.idle());
}

TEST(WorkerProcessTest, TheChildHoldsNoDescriptorOfTheServiceAndDiesWithIt) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const FileDescriptor reading(ends[0]), writing(ends[1]);
    const int held = writing.get();
    const Bytes seen = WorkerProcess::run(WorkerProcess::kPageLimits, [&] {
        return bytesOf(::fcntl(held, F_GETFD) < 0 && errno == EBADF ? "closed" : "open");
    });
    EXPECT_EQ(seen, bytesOf("closed"));

    // A service killed while its worker runs takes the worker with it: the worker leaves its number in a file
    // (it holds no descriptor of ours to tell it through), sleeps, and is gone soon after the process that
    // started it.
    char folder[] = "/tmp/tarnix-worker-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string pidFile = std::string(folder) + "/pid";
    const pid_t service = ::fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
        try {
            WorkerProcess::run(WorkerProcess::kPageLimits, [&] {
                const std::string pid = std::to_string(::getpid());
                FileDescriptor file(::open(pidFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
                if (!file || ::write(file.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) ::_exit(1);
                file.reset();
                std::this_thread::sleep_for(60s);
                return Bytes{};
            });
        } catch (...) {
        }
        ::_exit(0);
    }
    std::string text;
    for (int i = 0; i < 200 && text.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        FileDescriptor file(::open(pidFile.c_str(), O_RDONLY | O_CLOEXEC));
        char buffer[32] = {};
        if (file && ::read(file.get(), buffer, sizeof buffer - 1) > 0) text = buffer;
    }
    ::unlink(pidFile.c_str());
    ::rmdir(folder);
    ASSERT_FALSE(text.empty()) << "the worker never started";
    const pid_t worker = static_cast<pid_t>(std::stol(text));
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(service, &status, 0), service);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ended(worker);
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "worker " << worker << " outlived its service";
}

// A fork copies only the thread that calls it, with every lock the others held: a worker is never forked from a
// process with threads. The process's own children are unaffected; once the thread is gone, forking works again.
TEST(WorkerProcessTest, NoWorkerIsForkedFromAProcessWithThreads) {
    std::mutex gate;
    gate.lock();
    std::thread other([&] { std::lock_guard wait(gate); });
    EXPECT_GE(WorkerProcess::threadCount(), 2);
    EXPECT_THROW(WorkerProcess::run(WorkerProcess::kPageLimits, [] { return Bytes{}; }), std::logic_error);
    gate.unlock();
    other.join();
    for (int i = 0; i < 200 && WorkerProcess::threadCount() != 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(WorkerProcess::run(WorkerProcess::kPageLimits, [] { return bytesOf("drawn"); }), bytesOf("drawn"));
    EXPECT_TRUE(noChildLeft());
}

// A child that sleeps rather than computes meets the wall-clock bound, and the message says what was measured;
// one that computes past its processor time is reported as that limit, however long it took on the clock.
TEST(WorkerProcessTest, TheWallBoundSaysWhatItMeasured) {
    const WorkerProcess::Limits sleepy{256ull * 1024 * 1024, 5, 1};
    try {
        WorkerProcess::run(sleepy, [] {
            std::this_thread::sleep_for(60s);
            return Bytes{};
        });
        ADD_FAILURE() << "no error";
    } catch (const WorkerError& error) {
        EXPECT_EQ(error.kind(), WorkerError::Kind::wall);
        EXPECT_STREQ(error.what(), "took more than 1 s");
    }
    EXPECT_EQ(WorkerProcess::describeDuration(600), "10 minutes");
    EXPECT_EQ(WorkerProcess::describeDuration(60), "1 minute");
    EXPECT_EQ(WorkerProcess::describeDuration(90), "90 s");
    EXPECT_TRUE(noChildLeft());
}

TEST(WorkerProcessTest, LimitsAreDescribedAsMessagesGiveThem) {
    EXPECT_EQ(WorkerProcess::describeMemory(1024ull * 1024 * 1024), "1 GiB");
    EXPECT_EQ(WorkerProcess::describeMemory(256ull * 1024 * 1024), "256 MiB");
    EXPECT_EQ(WorkerProcess::describeMemory(1536ull * 1024 * 1024), "1536 MiB");
}

}  // namespace
}  // namespace tarnix
