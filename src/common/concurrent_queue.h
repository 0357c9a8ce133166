// A fixed pool of named worker threads that run queued tasks, several at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnix {

class ConcurrentQueue {
public:
    // `name` names the worker threads (cut to the 15 bytes Linux keeps). At least one worker.
    ConcurrentQueue(std::string name, size_t workers);
    // stop(): finishes the queued tasks first.
    ~ConcurrentQueue();
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    // The process-wide queue for work that may run beside other work (reprints, releases). Never
    // destroyed, so tasks may still be queued while the process exits.
    static ConcurrentQueue& global();

    // Queues a task; false (and the task is dropped) once the queue is stopping. A task that throws is
    // reported on standard error; the worker goes on.
    bool async(std::function<void()> task);

    // Waits at most `timeout` until no task is queued or running; true when that happened. From one of
    // this queue's own tasks it can only time out.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

    // Refuses new tasks, lets the workers finish every queued one and joins them. Safe to call more than
    // once and from any thread, including a task of this queue (that worker then ends on its own).
    void stop();

    const std::string& name() const noexcept { return name_; }
    size_t workerCount() const noexcept { return workerCount_; }

private:
    struct State;

    std::string name_;
    size_t workerCount_;
    // Shared with the workers, so that a worker that outlives this object (it was destroyed by one of
    // its own tasks) still has its queue.
    std::shared_ptr<State> state_;
    std::mutex workersLock_;  // guards workers_
    std::vector<std::thread> workers_;
};

// Linux keeps 15 bytes of a thread's name; cut there without splitting a UTF-8 sequence.
std::string threadNameFor(const std::string& name);

}  // namespace tarnix
