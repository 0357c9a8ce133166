#include "access/limits.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnix {
namespace {

using std::chrono::seconds;

const TimePoint kStart = TimePoint() + std::chrono::hours(24 * 365 * 50);

TEST(RateLimiter, SlidingWindowOfSixtySecondsWhereRefusalsDoNotCount) {
    RateLimiter limiter(600);
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(limiter.allow("a", kStart + std::chrono::milliseconds(i))) << i;
    EXPECT_FALSE(limiter.allow("a", kStart + seconds(1)));
    EXPECT_FALSE(limiter.allow("a", kStart + seconds(59)));
    EXPECT_TRUE(limiter.allow("b", kStart + seconds(59)));  // keys are counted apart
    // The first counted request is exactly 60 s old now, so it no longer counts: one more is let through.
    EXPECT_TRUE(limiter.allow("a", kStart + seconds(60)));
    EXPECT_FALSE(limiter.allow("a", kStart + seconds(60)));
    // Different texts of one host (with and without a zone index) are different keys here.
    RateLimiter small(10);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(small.allow("fe80::1", kStart));
    EXPECT_FALSE(small.allow("fe80::1", kStart));
    EXPECT_TRUE(small.allow("fe80::1%en0", kStart));
}

TEST(FailureCounter, LocksAfterTheLimitWithinTheWindow) {
    FailureCounter counter(10, seconds(600));
    for (int i = 0; i < 9; ++i) counter.recordFailure("a", kStart + seconds(i));
    EXPECT_FALSE(counter.isLocked("a", kStart + seconds(9)));
    counter.recordFailure("a", kStart + seconds(9));
    EXPECT_TRUE(counter.isLocked("a", kStart + seconds(9)));
    EXPECT_TRUE(counter.isLocked("a", kStart + seconds(599)));
    // 600 s after the oldest of the ten it no longer counts (a failure exactly window old is out).
    EXPECT_FALSE(counter.isLocked("a", kStart + seconds(600)));
    counter.recordFailure("a", kStart + seconds(600));
    EXPECT_TRUE(counter.isLocked("a", kStart + seconds(600)));
    counter.recordSuccess("a");
    EXPECT_FALSE(counter.isLocked("a", kStart + seconds(600)));
}

// Checks under way are held to what the key may still get wrong, but only wrong passwords count towards the lock:
// checks beyond the allowance wait for those under way and go on or are locked out by how those end.
TEST(FailureCounter, OnlyWrongPasswordsCountAndChecksBeyondTheAllowanceWait) {
    using Attempt = FailureCounter::Attempt;
    using Outcome = FailureCounter::Outcome;
    using std::chrono::milliseconds;
    FailureCounter counter(10, seconds(600));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(counter.beginCheck("a", kStart, milliseconds(0)), Attempt::begun) << i;
    EXPECT_EQ(counter.beginCheck("a", kStart, milliseconds(20)), Attempt::busy);
    EXPECT_FALSE(counter.isLocked("a", kStart));  // checks under way are no failures
    EXPECT_EQ(counter.beginCheck("b", kStart, milliseconds(0)), Attempt::begun);
    counter.endCheck("b", kStart, Outcome::notChecked);

    // A waiting check begins as soon as one under way turns out right.
    Attempt waited = Attempt::busy;
    std::thread waiter([&] { waited = counter.beginCheck("a", kStart, milliseconds(30000)); });
    while (counter.checksUnderWay("a") != 10) std::this_thread::yield();
    counter.endCheck("a", kStart, Outcome::right);
    waiter.join();
    EXPECT_EQ(waited, Attempt::begun);
    EXPECT_EQ(counter.checksUnderWay("a"), 10);
    for (int i = 0; i < 10; ++i) counter.endCheck("a", kStart, Outcome::right);
    EXPECT_EQ(counter.checksUnderWay("a"), 0);
    EXPECT_FALSE(counter.isLocked("a", kStart));

    // Nine wrong leave room for one check; a waiting one is locked out when that one is wrong too.
    for (int i = 0; i < 9; ++i) counter.recordFailure("a", kStart);
    ASSERT_EQ(counter.beginCheck("a", kStart, milliseconds(0)), Attempt::begun);
    std::thread locked([&] { waited = counter.beginCheck("a", kStart, milliseconds(30000)); });
    std::this_thread::sleep_for(milliseconds(20));
    counter.endCheck("a", kStart, Outcome::wrong);
    locked.join();
    EXPECT_EQ(waited, Attempt::locked);
    EXPECT_TRUE(counter.isLocked("a", kStart + seconds(1)));
    EXPECT_EQ(counter.checksUnderWay("a"), 0);
    // The lock ends 600 s after the tenth wrong one, and a check that did not run leaves nothing behind.
    ASSERT_EQ(counter.beginCheck("a", kStart + seconds(600), milliseconds(0)), Attempt::begun);
    counter.endCheck("a", kStart + seconds(600), Outcome::notChecked);
    EXPECT_FALSE(counter.isLocked("a", kStart + seconds(600)));
}

TEST(FailureCounter, PrunesIdleKeysOnlyAboveTenThousand) {
    FailureCounter counter(2, seconds(600));
    for (size_t i = 0; i <= FailureCounter::kPruneAbove; ++i) counter.recordFailure(std::to_string(i), kStart);
    counter.recordFailure("fresh", kStart + seconds(10));
    counter.recordFailure("old-but-locked", kStart + seconds(10));
    counter.recordFailure("old-but-locked", kStart + seconds(10));
    // After the window the next failure prunes every key with nothing recent; the locked one was recent enough.
    counter.recordFailure("new", kStart + seconds(605));
    EXPECT_TRUE(counter.isLocked("old-but-locked", kStart + seconds(605)));
    EXPECT_FALSE(counter.isLocked("0", kStart + seconds(605)));
}

}  // namespace
}  // namespace tarnix
