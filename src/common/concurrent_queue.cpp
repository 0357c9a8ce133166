// Worker threads over one task queue; SerialQueue is the one-worker case.
#include "common/concurrent_queue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <utility>

#include "common/console.h"
#include "common/utf8.h"

namespace tarnix {

namespace {

constexpr size_t kThreadNameBytes = 15;
constexpr size_t kMinimumGlobalWorkers = 4;

}  // namespace

struct ConcurrentQueue::State {
    explicit State(std::string queueName) : name(std::move(queueName)) {}

    const std::string name;
    std::mutex lock;  // guards tasks, running, stopping
    std::condition_variable wake;  // a task was queued, or the queue is stopping
    std::condition_variable idle;  // nothing queued and nothing running
    std::deque<std::function<void()>> tasks;
    size_t running = 0;
    bool stopping = false;
};

std::string threadNameFor(const std::string& name) {
    return std::string(utf8Prefix(name, kThreadNameBytes));
}

namespace {

void runTask(const std::function<void()>& task, const std::string& queueName) {
    try {
        task();
    } catch (const std::exception& error) {
        console::error("tarnixd: a task on " + queueName + " failed: " + error.what());
    } catch (...) {
        console::error("tarnixd: a task on " + queueName + " failed");
    }
}

}  // namespace

ConcurrentQueue::ConcurrentQueue(std::string name, size_t workers)
    : name_(std::move(name)), workerCount_(std::max<size_t>(workers, 1)), state_(std::make_shared<State>(name_)) {
    std::string threadName = threadNameFor(name_);
    std::lock_guard guard(workersLock_);
    for (size_t i = 0; i < workerCount_; ++i) {
        workers_.emplace_back([state = state_, threadName] {
            ::pthread_setname_np(::pthread_self(), threadName.c_str());
            std::unique_lock guard(state->lock);
            for (;;) {
                state->wake.wait(guard, [&] { return !state->tasks.empty() || state->stopping; });
                if (state->tasks.empty()) return;  // stopping, and everything queued has run
                std::function<void()> task = std::move(state->tasks.front());
                state->tasks.pop_front();
                ++state->running;
                guard.unlock();
                runTask(task, state->name);
                // Whatever the task held (perhaps the last reference to this queue's owner) goes now,
                // before the lock is taken again.
                task = nullptr;
                guard.lock();
                --state->running;
                if (state->tasks.empty() && state->running == 0) state->idle.notify_all();
            }
        });
    }
}

ConcurrentQueue::~ConcurrentQueue() { stop(); }

ConcurrentQueue& ConcurrentQueue::global() {
    static ConcurrentQueue* queue = new ConcurrentQueue(
        "Tarnix global", std::max<size_t>(kMinimumGlobalWorkers, std::thread::hardware_concurrency()));
    return *queue;
}

bool ConcurrentQueue::async(std::function<void()> task) {
    {
        std::lock_guard guard(state_->lock);
        if (state_->stopping) return false;
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
    return true;
}

bool ConcurrentQueue::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock guard(state_->lock);
    return state_->idle.wait_for(guard, timeout, [&] { return state_->tasks.empty() && state_->running == 0; });
}

void ConcurrentQueue::stop() {
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(workersLock_);
        workers.swap(workers_);
    }
    for (std::thread& worker : workers) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();  // stopped from one of its own tasks: it ends after the queue is drained
        } else {
            worker.join();
        }
    }
}

}  // namespace tarnix
