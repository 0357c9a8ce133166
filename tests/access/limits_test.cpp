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

}  // namespace
}  // namespace tarnix
