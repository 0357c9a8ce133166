// The budget of costly checks per key: a burst of the capacity, then one per refill.
#include "access/check_budget.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

TEST(CheckBudget, ABurstOfTheCapacityThenOnePerRefillAndEachKeyByItself) {
    CheckBudget budget(30, 10s);
    const CheckBudget::TimePoint start{std::chrono::hours(1000)};
    for (int i = 0; i < 30; ++i) ASSERT_FALSE(budget.take("fd00::/64", start + std::chrono::milliseconds(i))) << i;
    EXPECT_EQ(budget.take("fd00::/64", start + 1s), 9s) << "the next token comes 10 s after the bucket began to empty";
    EXPECT_FALSE(budget.take("192.168.1.5", start + 1s)) << "another key has a bucket of its own";
    EXPECT_EQ(budget.take("fd00::/64", start + 9s + 500ms), 1s);
    EXPECT_FALSE(budget.take("fd00::/64", start + 10s));
    EXPECT_TRUE(budget.take("fd00::/64", start + 11s));
    // Twenty-five refills later there are 25 tokens, not more than were given.
    for (int i = 0; i < 25; ++i) ASSERT_FALSE(budget.take("fd00::/64", start + 260s)) << i;
    EXPECT_TRUE(budget.take("fd00::/64", start + 260s));
    // A bucket never holds more than its capacity, however long it waits; a clock that went back takes nothing.
    for (int i = 0; i < 30; ++i) ASSERT_FALSE(budget.take("fd00::/64", start + 100h)) << i;
    EXPECT_TRUE(budget.take("fd00::/64", start + 100h));
    EXPECT_TRUE(budget.take("fd00::/64", start));
}

}  // namespace
}  // namespace tarnix
