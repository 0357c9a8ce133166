// Work split by index over threads: every index once, the first failure in index order, handing on in order.
#include "common/indexed_work.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnix {
namespace {

TEST(IndexedWork, EveryIndexIsWorkedOnOnceByNoMoreThreadsThanIndexes) {
    struct Row {
        size_t count;
        size_t threads;
        size_t mostWorkers;
    };
    // Threads beyond the number of indexes are not used: 2 indexes with 8 threads allow 2 workers.
    // With no threads asked for, or no indexes, the caller still runs the function once.
    for (const Row row : {Row{10, 3, 3}, Row{2, 8, 2}, Row{5, 0, 1}, Row{0, 4, 1}}) {
        IndexedWork work(row.count);
        std::mutex lock;
        // A multiset keeps duplicates, so an index handed out twice makes the comparison fail; a
        // plain set would hide it.
        std::multiset<size_t> done;
        size_t workers = 0;
        size_t onCallers = 0;
        work.run(row.threads, [&](bool onCaller) {
            {
                std::lock_guard guard(lock);
                ++workers;
                onCallers += onCaller ? 1 : 0;
            }
            // The loop tests whether there is an index, not its value, so index 0 does not end it.
            while (const auto index = work.take()) {
                std::lock_guard guard(lock);
                done.insert(*index);
            }
        });
        std::multiset<size_t> expected;
        for (size_t i = 0; i < row.count; ++i) expected.insert(i);
        EXPECT_EQ(done, expected) << row.count << " " << row.threads;
        EXPECT_EQ(onCallers, 1u);
        EXPECT_LE(workers, row.mostWorkers);
    }
}

TEST(IndexedWork, TheFirstFailureInIndexOrderIsReportedEvenWhenALaterOneCameFirst) {
    IndexedWork work(6);
    std::latch laterFailed(1);
    try {
        // Index 1 blocks one worker until index 4 has been reached, so the others must carry on
        // past it. With a single worker the latch would never open.
        work.run(3, [&](bool) {
            while (const auto index = work.take()) {
                try {
                    if (*index == 1) {
                        laterFailed.wait();  // fails only after index 4 did
                        throw std::runtime_error("index 1");
                    }
                    if (*index == 4) {
                        // The latch is released before the throw, as nothing after it would run.
                        // Whichever of the two fail calls comes first, run must rethrow the one
                        // for index 1.
                        laterFailed.count_down();
                        throw std::runtime_error("index 4");
                    }
                } catch (...) {
                    // The exception is stored under its index, which is what lets run choose by
                    // index and not by time.
                    work.fail(*index, std::current_exception());
                    return;
                }
            }
        });
        FAIL() << "no failure was reported";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "index 1");
    }
}

TEST(IndexedWork, AfterAFailureNothingIsTakenAndNobodyWaitsForATurn) {
    // One thread plays all the steps by hand. Index 0 goes through completely and index 1 fails
    // after it was taken, so index 2 must not be given out although it is still free.
    IndexedWork work(3);
    EXPECT_EQ(work.take(), 0u);
    EXPECT_TRUE(work.waitForTurn(0));
    work.handedOn();
    EXPECT_EQ(work.take(), 1u);
    work.fail(1, std::make_exception_ptr(std::runtime_error("broken")));
    EXPECT_EQ(work.take(), std::nullopt);
    EXPECT_FALSE(work.waitForTurn(2)) << "the turn of index 1 never comes";
}

TEST(IndexedWork, ResultsAreHandedOnInIndexOrderWhateverOrderTheyAreReadyIn) {
    constexpr size_t kCount = 8;
    IndexedWork work(kCount);
    std::latch secondReady(1);
    std::vector<size_t> handed;  // only the thread whose turn it is touches it
    work.run(2, [&](bool) {
        while (const auto index = work.take()) {
            // Holds index 0 back so that the worker with index 1 can ask for its turn first and
            // has to wait. This needs the second thread, which takes index 1 and opens the latch.
            if (*index == 0) secondReady.wait();  // index 1 is ready before index 0
            if (*index == 1) secondReady.count_down();
            if (!work.waitForTurn(*index)) return;
            handed.push_back(*index);
            // Passes the turn to the next index. Without this call the other worker would stay in
            // waitForTurn.
            work.handedOn();
        }
    });
    std::vector<size_t> expected;
    for (size_t i = 0; i < kCount; ++i) expected.push_back(i);
    EXPECT_EQ(handed, expected);
}

TEST(IndexedWork, AnErrorEscapingAWorkerIsReportedToo) {
    IndexedWork work(1);
    // The worker does not call fail here, so run itself has to pass on what escapes the function.
    EXPECT_THROW(work.run(1, [&](bool) {
                     if (work.take()) throw std::logic_error("escaped");
                 }),
                 std::logic_error);
}

}  // namespace
}  // namespace tarnix
