// Work on untrusted data done in a short-lived child process with an address-space, a processor-time and a
// wall-clock limit, so that a page that needs more than its share fails alone. Children are forked only from a
// process with a single thread (the render helper's processes): a fork of a threaded process copies locks other
// threads held, and the child may wait on them for ever.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "common/file_descriptor.h"

namespace tarnix {

// The child did not hand back a result; the kind says why, the text is finished English.
class WorkerError : public Error {
public:
    enum class Kind {
        memory,  // it ran out of its address space
        time,    // it used up its processor time
        wall,    // it took longer than the wall-clock bound
        ended,   // it ended without a result for another reason (a crash)
        failed,  // the work threw; the text is its message
        stopped, // a signal from outside ended it (not one a limit sends, nor a crash's): "was stopped by signal 9"
    };

    WorkerError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

namespace WorkerProcess {

struct Limits {
    // Address space the child may add to what it has at its start (a fork shares its parent's mappings).
    uint64_t memoryBytes = 0;
    // Processor time, user and system, of the child.
    int cpuSeconds = 0;
    // Time on the clock; 0: kWallSeconds. Only a child that waits rather than computes meets it: a child that
    // computes meets its processor time long before, even on a loaded computer.
    int wallSeconds = 0;
};

// A page's drawing may take this much: ample for any real page (the heaviest seen take a few seconds at 600 dpi),
// and each job pays it alone.
inline constexpr uint64_t kPageMemoryBytes = 1024ull * 1024 * 1024;
inline constexpr int kPageCPUSeconds = 60;
// Ten minutes: ten times the processor time, for a page that shares a busy computer with many others.
inline constexpr int kWallSeconds = 600;
inline constexpr Limits kPageLimits{kPageMemoryBytes, kPageCPUSeconds, kWallSeconds};

// A result larger than this is refused: a page's PNG or pixels stay far below it.
inline constexpr uint64_t kMaxResultBytes = 2ull * 1024 * 1024 * 1024;

// "1 GiB", "512 MiB": a limit as messages give it.
std::string describeMemory(uint64_t bytes);
// "10 minutes", "1 minute", "45 s": a duration as messages give it.
std::string describeDuration(int seconds);

// The number of threads of this process, from /proc/self/status; 0 when it cannot be read.
int threadCount();

// One child from its fork to its reaping. The child runs `work` with the limits and no descriptor of its parent
// but its result pipe, dies with its parent, has SIGPIPE and every other signal at its default, and is the
// first the kernel's out-of-memory killer takes (oom_score_adj 1000). Destroying a Worker that was not finished
// kills and reaps the child.
class Worker {
public:
    // Forks. Throws std::logic_error in a process with more than one thread, std::system_error when no child
    // can be started.
    Worker(const Limits& limits, const std::function<Bytes()>& work);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // The read end of the result: poll it for POLLIN.
    int descriptor() const { return pipe_.get(); }
    pid_t pid() const { return pid_; }
    // Reads what is there; true once the result is complete (the pipe ended, or the result is too long).
    bool readSome();
    // When the wall-clock bound is met.
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

    struct Outcome {
        Bytes result;
        double cpuSeconds = 0;  // of the child, user and system
    };
    // Kills the child when `late` (its deadline passed) or its result is too long, reaps it, and says what its
    // end means. Throws WorkerError.
    Outcome finish(bool late);

private:
    Limits limits_;
    pid_t pid_ = -1;
    FileDescriptor pipe_;
    Bytes received_;
    bool tooLong_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

// A child that does one piece of work after another, each asked for by a number and each with the processor time
// it is given, so that the pages of a document cost far less than a process each. Its address space is the
// limits' above its start for all its pieces together: a child that has grown by a quarter of it ends after the
// piece that made it so, and one whose piece failed ends with it, so that what one piece left behind is never
// the next one's to pay for. Set up as a Worker is (no descriptor of its parent but its own socket, dies with its
// parent, oom_score_adj 1000). Destroying it ends the child.
class LastingWorker {
public:
    // Forks. `lifetimeCPUSeconds` is the processor time of all its pieces together (its hard limit). Throws as
    // Worker does.
    LastingWorker(const Limits& limits, int lifetimeCPUSeconds, const std::function<Bytes(uint64_t)>& work);
    ~LastingWorker();
    LastingWorker(const LastingWorker&) = delete;
    LastingWorker& operator=(const LastingWorker&) = delete;

    // Starts a piece: its number, and the processor time it may use (at most the limits'). Only when idle().
    // False when the child is gone (killed while it waited): the piece did not start, and the worker is ended.
    bool start(uint64_t number, int cpuSeconds);
    // Waiting for a piece: alive, and neither working nor ending.
    bool idle() const { return pid_ > 0 && !busy_ && !ending_; }
    bool busy() const { return busy_; }
    // Pieces it finished.
    int pieces() const { return pieces_; }
    int descriptor() const { return socket_.get(); }
    pid_t pid() const { return pid_; }
    // The current piece's wall-clock bound.
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    // Reads what is there; true once the piece's result is complete or the child ended.
    bool readSome();
    // The piece's result and the processor time it used. Kills the child when `late`. Throws WorkerError (the
    // time limit named is the piece's), after which the child is reaped.
    Worker::Outcome finish(bool late);

private:
    void end(bool kill);

    Limits limits_;
    int lifetimeCPUSeconds_;
    pid_t pid_ = -1;
    FileDescriptor socket_;
    Bytes received_;
    bool busy_ = false;
    bool ending_ = false;
    bool closed_ = false;
    int pieces_ = 0;
    int pieceCPUSeconds_ = 0;
    std::chrono::steady_clock::time_point deadline_;
};

// Runs `work` in a Worker and waits for it; its result and the processor time it used.
// Inside a worker, runs `work` directly (measuring nothing): work that already runs in one does not start another.
Worker::Outcome runMeasured(const Limits& limits, const std::function<Bytes()>& work);
Bytes run(const Limits& limits, const std::function<Bytes()>& work);

// True in a child started by a Worker.
bool insideWorker();

// How many workers of this process run now.
size_t runningCount();

}  // namespace WorkerProcess

}  // namespace tarnix
