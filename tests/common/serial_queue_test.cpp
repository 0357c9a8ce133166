/*
 * Checks a queue that runs its tasks one at a time, in order, on a thread of its own. Most tests
 * queue tasks, bring the queue to rest by waitUntilIdle, stop or destruction, and then read what
 * the tasks left behind. Where a task must stay unfinished for a while, it waits at a Gate that
 * the test opens.
 */
#include "common/serial_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it.
class Gate {
public:
    void open() {
        {
            // The flag changes under the lock so that a task cannot check it, miss the
            // notification and then sleep for good.
            std::lock_guard guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock guard(lock_);
        // The gate stays open once opened, so a task that arrives late passes at once.
        changed_.wait(guard, [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST(SerialQueueTest, RunsOneTaskAtATimeInOrder) {
    SerialQueue queue("Tarnix delivery /ipp/print");
    std::vector<int> order;  // touched only by the queue's one thread
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(queue.async([&, i] {
            // fetch_add returns the value before the addition, so anything but 0 means that
            // another task was still inside.
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            order.push_back(i);
            // Now and then gives other threads a chance to run while this task is inside, where an
            // overlap would show.
            if (i % 100 == 0) std::this_thread::yield();
            inside.fetch_sub(1);
        }));
    }
    ASSERT_TRUE(queue.waitUntilIdle(60s));
    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(order.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(SerialQueueTest, WorkerThreadCarriesTheCutName) {
    SerialQueue queue("Tarnix delivery /ipp/print");
    std::promise<std::string> name;
    // The name is read on the worker and handed over by the promise; get() below waits for the
    // task. Linux keeps 15 bytes of a thread name, exactly "Tarnix delivery", while the queue
    // keeps the whole name.
    queue.async([&] {
        char buffer[32] = {};
        ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
        name.set_value(buffer);
    });
    EXPECT_EQ(name.get_future().get(), "Tarnix delivery");
    EXPECT_EQ(queue.name(), "Tarnix delivery /ipp/print");

    EXPECT_EQ(threadNameFor("short"), "short");
    // A two-byte character across the 15-byte limit is left out whole.
    EXPECT_EQ(threadNameFor("Tarnix deliver\xC3\xA9 x"), "Tarnix deliver");
}

TEST(SerialQueueTest, WaitUntilIdleIsBounded) {
    SerialQueue queue("Tarnix test");
    EXPECT_TRUE(queue.waitUntilIdle(0ms));
    Gate gate;
    // The worker is held inside the first task and the second is queued behind it, so the queue
    // cannot become idle within the 50 ms.
    queue.async([&] { gate.pass(); });
    queue.async([] {});
    EXPECT_FALSE(queue.waitUntilIdle(50ms));
    gate.open();
    EXPECT_TRUE(queue.waitUntilIdle(60s));
}

TEST(SerialQueueTest, DestructionRunsPendingTasksFirst) {
    std::atomic<int> ran{0};
    Gate gate;
    // Declared outside the block because it is joined after the queue is gone. The destructor
    // waits for the gated task, so another thread has to open the gate.
    std::thread opener;
    {
        SerialQueue queue("Tarnix test");
        queue.async([&] { gate.pass(); });
        for (int i = 0; i < 100; ++i) queue.async([&] { ran.fetch_add(1); });
        opener = std::thread([&] { gate.open(); });
    }
    EXPECT_EQ(ran.load(), 100);
    opener.join();
}

TEST(SerialQueueTest, StopFinishesQueuedTasksAndRefusesNewOnes) {
    SerialQueue queue("Tarnix test");
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) queue.async([&] { ran.fetch_add(1); });
    // Returns only when the ten queued tasks have run. The second call below finds the queue
    // stopped and changes nothing.
    queue.stop();
    EXPECT_EQ(ran.load(), 10);
    EXPECT_FALSE(queue.async([&] { ran.fetch_add(1); }));
    queue.stop();
    EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueueTest, ThrowingTaskDoesNotStopTheQueue) {
    SerialQueue queue("Tarnix test");
    std::atomic<bool> ranAfter{false};
    // An exception that left the thread's function would end the process through std::terminate,
    // so the queue has to catch it.
    queue.async([] { throw std::runtime_error("task failed on purpose"); });
    queue.async([&] { ranAfter = true; });
    ASSERT_TRUE(queue.waitUntilIdle(60s));
    EXPECT_TRUE(ranAfter.load());
}

TEST(SerialQueueTest, LastReferenceMayGoInsideItsOwnTask) {
    // A task that holds the last reference to the queue destroys it on the queue's own thread.
    struct Holder {
        std::shared_ptr<SerialQueue> queue;
        std::promise<void> destroyed;
        ~Holder() {
            // The queue goes first and the signal follows, so a ready future means that the
            // queue's destructor has returned.
            queue.reset();
            destroyed.set_value();
        }
    };
    auto queue = std::make_shared<SerialQueue>("Tarnix test");
    auto holder = std::make_shared<Holder>();
    holder->queue = queue;
    std::future<void> destroyed = holder->destroyed.get_future();
    Gate gate;
    // The task owns the holder, which owns the queue. Once both local references are reset, only
    // the task keeps the queue alive, so the gate stays closed until then; otherwise the last
    // reference could go on the test's thread.
    queue->async([&gate, holder] { gate.pass(); });
    holder.reset();
    queue.reset();
    gate.open();
    // A destructor that tried to join its own thread would not get through, and the limit keeps a
    // hang there from hanging the test at this line.
    EXPECT_EQ(destroyed.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace tarnix
