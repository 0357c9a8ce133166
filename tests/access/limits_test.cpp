#include "access/limits.h"

#include <gtest/gtest.h>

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

// An attempt is counted as it begins: the limit is reached by attempts under way, not only by finished ones.
TEST(FailureCounter, AttemptsAreCountedBeforeTheyAreChecked) {
    FailureCounter counter(10, seconds(600));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(counter.beginAttempt("a", kStart)) << i;
    EXPECT_FALSE(counter.beginAttempt("a", kStart + seconds(1)));
    EXPECT_TRUE(counter.isLocked("a", kStart + seconds(1)));
    EXPECT_TRUE(counter.beginAttempt("b", kStart + seconds(1)));
    // A refused attempt adds nothing: the lock ends 600 s after the tenth counted one.
    EXPECT_TRUE(counter.beginAttempt("a", kStart + seconds(600)));
    // One that turns out right gives everything back.
    counter.recordSuccess("a");
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(counter.beginAttempt("a", kStart + seconds(601))) << i;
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

TEST(ConnectionLimiter, PerAddressAndTotalLimits) {
    ConnectionLimiter limiter(32, 512);
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(limiter.admit("a"));
    EXPECT_FALSE(limiter.admit("a"));
    limiter.release("a");
    EXPECT_TRUE(limiter.admit("a"));
    for (int i = 0; i < 480; ++i) ASSERT_TRUE(limiter.admit("c" + std::to_string(i)));
    EXPECT_EQ(limiter.openConnections(), 512);
    EXPECT_FALSE(limiter.admit("new"));
    limiter.release("unknown");
    EXPECT_EQ(limiter.openConnections(), 512);
    limiter.release("c0");  // its only connection: the entry goes
    EXPECT_EQ(limiter.openConnections(), 511);
    limiter.release("c0");
    EXPECT_EQ(limiter.openConnections(), 511);
    EXPECT_TRUE(limiter.admit("new"));
}

}  // namespace
}  // namespace tarnix
