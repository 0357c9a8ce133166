// Work on untrusted data done in a short-lived child process with an address-space and a processor-time limit,
// so that a document that needs more than its share fails alone and the service goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/bytes.h"
#include "common/error.h"

namespace tarnix {

// The child did not hand back a result; the kind says why, the text is finished English.
class WorkerError : public Error {
public:
    enum class Kind {
        memory,  // it ran out of its address space
        time,    // it used up its processor time
        ended,   // it ended without a result for another reason (a crash)
        failed,  // the work threw; the text is its message
    };

    WorkerError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

namespace WorkerProcess {

struct Limits {
    // Address space the child may add to what it has at its start (a fork shares the service's mappings).
    uint64_t memoryBytes = 0;
    // Processor time, user and system, of the child.
    int cpuSeconds = 0;
};

// A page's drawing may take this much: ample for any real page (the heaviest seen take a few seconds at 600 dpi),
// and each job pays it alone.
inline constexpr uint64_t kPageMemoryBytes = 1024ull * 1024 * 1024;
inline constexpr int kPageCPUSeconds = 60;
inline constexpr Limits kPageLimits{kPageMemoryBytes, kPageCPUSeconds};

// A result larger than this is refused: a page's PNG or pixels stay far below it.
inline constexpr uint64_t kMaxResultBytes = 2ull * 1024 * 1024 * 1024;

// "1 GiB", "512 MiB": a limit as messages give it.
std::string describeMemory(uint64_t bytes);

// Runs `work` in a child forked from this process and returns what it returned. The child shares nothing
// written after the fork: `work` may read anything the caller holds, and nothing it changes comes back but its
// result. The child has the limits, no descriptor of the service but its result pipe, dies with the thread that
// started it (and so with the service), and is always reaped before run returns. The wall-clock wait is bounded
// too (twice the processor time and a little more), for a child that sleeps. `prepareFork` runs in the parent
// just before the fork and `afterFork` in both processes right after it (the parent's even when fork fails): for
// a lock that keeps a library's state whole across the fork.
//
// Inside a child, run calls `work` directly: work that already runs in a worker does not start another.
// Throws WorkerError; std::system_error when no child can be started.
Bytes run(const Limits& limits, const std::function<Bytes()>& work, const std::function<void()>& prepareFork = {},
          const std::function<void()>& afterFork = {});

// True in a child started by run.
bool insideWorker();

// Kills (SIGKILL) every worker still running, for a restart in place: a worker would outlive the exec as a
// child the fresh start never reaps. Each run then fails with WorkerError (or std::system_error when the
// restart reaped its child first). Takes a lock: not for a signal handler.
void terminateAll();

// How many workers run now.
size_t runningCount();

}  // namespace WorkerProcess

}  // namespace tarnix
