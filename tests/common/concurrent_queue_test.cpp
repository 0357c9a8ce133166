/*
 * Runs queues with several workers and checks that tasks overlap, that none is lost, and that a
 * queue finishes its work before it is gone. The tasks report through atomics, or through a
 * counter under a mutex, and the results are read once waitUntilIdle or the destructor has
 * returned.
 */
#include "common/concurrent_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

TEST(ConcurrentQueueTest, WorkersRunSideBySide) {
    ConcurrentQueue queue("Tarnix test", 3);
    EXPECT_EQ(queue.workerCount(), 3u);
    // Each task waits until all three have started: only three workers at once can finish them.
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    std::atomic<int> metAll{0};
    for (int i = 0; i < 3; ++i) {
        queue.async([&] {
            std::unique_lock guard(lock);
            ++started;
            changed.notify_all();
            // The time limit turns too few workers into a wrong count instead of a hang. With two,
            // both would give up at started == 2, and the third task alone would count, leaving
            // metAll at 1.
            if (changed.wait_for(guard, 60s, [&] { return started == 3; })) metAll.fetch_add(1);
        });
    }
    ASSERT_TRUE(queue.waitUntilIdle(120s));
    EXPECT_EQ(metAll.load(), 3);
}

TEST(ConcurrentQueueTest, EveryTaskRunsAndDestructionDrains) {
    std::atomic<int> ran{0};
    {
        ConcurrentQueue queue("Tarnix test", 4);
        for (int i = 0; i < 1000; ++i) queue.async([&] { ran.fetch_add(1); });
        ASSERT_TRUE(queue.waitUntilIdle(60s));
        EXPECT_EQ(ran.load(), 1000);
        // Nothing waits for these 500: the destructor at the closing brace must run them, giving
        // 1000 + 500. The counter is declared outside the block so that it outlives the queue.
        for (int i = 0; i < 500; ++i) queue.async([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 1500);
}

TEST(ConcurrentQueueTest, GlobalIsOneProcessWideQueue) {
    ConcurrentQueue& global = ConcurrentQueue::global();
    EXPECT_EQ(&global, &ConcurrentQueue::global());
    EXPECT_GE(global.workerCount(), 2u);
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(global.async([&] { ran.fetch_add(1); }));
    // The global queue is not destroyed when the test ends, so this wait takes the place of a
    // destructor's draining.
    ASSERT_TRUE(global.waitUntilIdle(60s));
    EXPECT_EQ(ran.load(), 50);
}

TEST(ConcurrentQueueTest, AtLeastOneWorker) {
    ConcurrentQueue queue("Tarnix test", 0);
    EXPECT_EQ(queue.workerCount(), 1u);
    std::atomic<bool> ran{false};
    queue.async([&] { ran = true; });
    ASSERT_TRUE(queue.waitUntilIdle(60s));
    EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace tarnix
