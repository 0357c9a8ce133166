// Work split by index over a few threads, the calling thread one of them: the pages of one document drawn or
// read side by side, each thread with a state of its own (a parser, an engine) that is not safe to share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace tarnix {

// Indexes are taken in order, so when one fails, every index before it is already taken and finishes or fails
// too: the failure reported is the first in index order, and no index is taken after a failure. Where results
// must leave in index order, a thread waits for its turn after its work and hands on while no other does.
class IndexedWork {
public:
    explicit IndexedWork(size_t count);
    IndexedWork(const IndexedWork&) = delete;
    IndexedWork& operator=(const IndexedWork&) = delete;

    // Runs `worker` on up to `threads` threads but no more than there are indexes (at least the calling thread,
    // whose call gets true); a thread that cannot be started leaves its share to the others. `worker` takes
    // indexes until take() gives none. Returns when every thread has, rethrowing the first failure in index
    // order.
    void run(size_t threads, const std::function<void(bool onCaller)>& worker);

    // The next index to work on; absent when all are taken or one failed.
    std::optional<size_t> take();
    // Records the failure of `index`: no index is taken after it, and threads waiting for their turn give up.
    void fail(size_t index, std::exception_ptr failure);

    // Blocks until every index before `index` was handed on (true) or one failed (false).
    bool waitForTurn(size_t index);
    // The index whose turn it was is handed on: the next one's thread may go.
    void handedOn();

private:
    void runWorker(const std::function<void(bool onCaller)>& worker, bool onCaller);

    const size_t count_;
    std::atomic<size_t> next_{0};
    std::mutex lock_;  // guards everything below it
    std::condition_variable turn_;
    size_t nextToHand_ = 0;
    bool stopped_ = false;
    std::map<size_t, std::exception_ptr> failures_;
};

}  // namespace tarnix
