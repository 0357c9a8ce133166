// A serial queue is a concurrent queue with exactly one worker: one task at a time, in queued order.
#include "common/serial_queue.h"

#include <utility>

namespace tarnix {

SerialQueue::SerialQueue(std::string name) : queue_(std::move(name), 1) {}

bool SerialQueue::async(std::function<void()> task) { return queue_.async(std::move(task)); }

bool SerialQueue::waitUntilIdle(std::chrono::milliseconds timeout) { return queue_.waitUntilIdle(timeout); }

void SerialQueue::stop() { queue_.stop(); }

const std::string& SerialQueue::name() const noexcept { return queue_.name(); }

}  // namespace tarnix
