// Refusal lines: one per client a minute, and a bounded table of clients.
#include "service/refusal_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLines, ATableFullOfClientsLeavesOutNewOnesAndCountsThemUntilAMinuteHasFreedRoom) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    RefusalLines lines([&now] { return now; });
    for (size_t i = 0; i < RefusalLines::kMaxClients; ++i) {
        ASSERT_TRUE(lines.line("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "x")) << i;
    }
    now += 30s;
    EXPECT_FALSE(lines.line("192.168.1.5", "refused a"));
    EXPECT_FALSE(lines.line("192.168.1.6", "refused b"));
    EXPECT_FALSE(lines.line("10.0.0.1", "again")) << "a remembered client is still within its minute";
    // A minute after the table filled, its clients make room; the lines left out meanwhile, by the clients it
    // could not hold and by those it forgets, are told with the next line.
    now += 30s;
    EXPECT_EQ(lines.line("192.168.1.5", "refused c"), "refused c (3 more from other clients left out)");
    EXPECT_EQ(lines.line("10.0.0.1", "again"), "again");
    EXPECT_FALSE(lines.line("10.0.0.1", "again"));
    EXPECT_EQ(lines.line("192.168.1.6", "refused d"), "refused d");
}

}  // namespace
}  // namespace tarnix
