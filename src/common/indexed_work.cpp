// Indexes taken in order by a few threads, failures kept by index, and the turn of handing on.
#include "common/indexed_work.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnix {

IndexedWork::IndexedWork(size_t count) : count_(count) {}

void IndexedWork::run(size_t threads, const std::function<void(bool onCaller)>& worker) {
    const size_t wanted = std::max<size_t>(1, std::min(threads, count_));
    std::vector<std::thread> helpers;
    try {
        for (size_t i = 1; i < wanted; ++i) helpers.emplace_back([this, &worker] { runWorker(worker, false); });
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the calling thread does what they would have.
    }
    runWorker(worker, true);
    for (auto& helper : helpers) helper.join();
    std::exception_ptr first;
    {
        std::lock_guard guard(lock_);
        if (!failures_.empty()) first = failures_.begin()->second;
    }
    if (first) std::rethrow_exception(first);
}

void IndexedWork::runWorker(const std::function<void(bool onCaller)>& worker, bool onCaller) {
    try {
        worker(onCaller);
    } catch (...) {
        // A worker records the failures of its indexes itself; one that escapes still stops the others and is
        // reported after them.
        fail(count_, std::current_exception());
    }
}

std::optional<size_t> IndexedWork::take() {
    {
        std::lock_guard guard(lock_);
        if (stopped_) return std::nullopt;
    }
    const size_t index = next_.fetch_add(1);
    if (index >= count_) return std::nullopt;
    return index;
}

void IndexedWork::fail(size_t index, std::exception_ptr failure) {
    std::lock_guard guard(lock_);
    failures_.emplace(index, std::move(failure));
    stopped_ = true;
    turn_.notify_all();
}

bool IndexedWork::waitForTurn(size_t index) {
    std::unique_lock wait(lock_);
    turn_.wait(wait, [&] { return stopped_ || nextToHand_ == index; });
    return !stopped_;
}

void IndexedWork::handedOn() {
    std::lock_guard guard(lock_);
    ++nextToHand_;
    turn_.notify_all();
}

}  // namespace tarnix
