// A queue that runs its tasks one at a time, in the order they were queued, on one named thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/concurrent_queue.h"

namespace tarnix {

class SerialQueue {
public:
    // `name` names the worker thread, cut to the 15 bytes Linux keeps ("Tarnix delivery /ipp/print"
    // shows as "Tarnix delivery").
    explicit SerialQueue(std::string name);
    // stop(): finishes the queued tasks first.
    ~SerialQueue() = default;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues a task after every task queued before it; false (and the task is dropped) once stopping.
    bool async(std::function<void()> task);

    // Waits at most `timeout` until nothing is queued or running; true when that happened.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

    // Refuses new tasks, finishes the queued ones and ends the thread. Idempotent; safe from its own task.
    void stop();

    const std::string& name() const noexcept;

private:
    ConcurrentQueue queue_;
};

}  // namespace tarnix
