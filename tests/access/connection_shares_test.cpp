// Connection shares: the per-client cap, the total, and who gives way to a newcomer when the service is full.
#include "access/connection_shares.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

// A table with a clock the test moves, and the connections it admitted, each knowing whether it was ended.
struct Table {
    std::chrono::steady_clock::time_point now{};
    std::shared_ptr<ConnectionShares> shares;
    struct Connection {
        std::string client;
        std::shared_ptr<bool> ended = std::make_shared<bool>(false);
        std::unique_ptr<ConnectionShares::Slot> slot;
    };
    std::vector<Connection> open;

    Table(int64_t perClient, int64_t total)
        : shares(std::make_shared<ConnectionShares>(perClient, total, [this] { return now; })) {}

    // Admits one connection of `client` a second after the last; true when it got a slot.
    bool connect(const std::string& client, bool capped = true) {
        now += 1s;
        Connection connection{.client = client, .ended = std::make_shared<bool>(false), .slot = nullptr};
        connection.slot = shares->admit(client, capped, [ended = connection.ended] { *ended = true; });
        if (!connection.slot) return false;
        open.push_back(std::move(connection));
        return true;
    }
    // The connections that were ended to make room, by client.
    std::vector<std::string> ended() const {
        std::vector<std::string> clients;
        for (const auto& connection : open) {
            if (*connection.ended) clients.push_back(connection.client);
        }
        return clients;
    }
};

TEST(ConnectionShares, EachClientIsCappedAndAFullServiceRefusesWhoeverHoldsItsShare) {
    Table table(3, 6);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.connect("a"));
    EXPECT_FALSE(table.connect("a")) << "over the per-client cap";
    // An uncapped client (the computer itself) is held to the total only.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.connect("loopback", false));
    EXPECT_EQ(table.shares->openConnections(), 6);
    // Full: "a" and "loopback" hold 3 each, which is their share of 6 between two; a third client's share is 2.
    EXPECT_FALSE(table.connect("loopback", false));
    EXPECT_TRUE(table.ended().empty());
    // Releasing a slot makes room without anyone giving way.
    table.open.erase(table.open.begin());
    EXPECT_EQ(table.shares->openConnections("a"), 2);
    EXPECT_TRUE(table.connect("a"));
    EXPECT_TRUE(table.ended().empty());
}

TEST(ConnectionShares, ANewcomerBelowItsShareTakesTheLongestIdleSlotOfTheClientHoldingTheMost) {
    Table table(32, 8);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(table.connect("crowd"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.connect("loopback", false));
    // The crowd's first connection is busy now; its second is the one idle longest.
    table.now += 1s;
    table.open[0].slot->touch();

    ASSERT_TRUE(table.connect("phone"));
    EXPECT_EQ(table.ended(), std::vector<std::string>{"crowd"});
    EXPECT_TRUE(*table.open[1].ended);
    EXPECT_EQ(table.shares->openConnections(), 8);
    EXPECT_EQ(table.shares->openConnections("crowd"), 4);
    // The ended connection's own release, when its thread gets there, gives back nothing a second time.
    table.open.erase(table.open.begin() + 1);
    EXPECT_EQ(table.shares->openConnections(), 8);

    // Its share between three is 2: the phone gets a second slot, not a third.
    ASSERT_TRUE(table.connect("phone"));
    EXPECT_EQ(table.shares->openConnections("crowd"), 3);
    EXPECT_FALSE(table.connect("phone"));
    // The crowd reconnecting is over its share and is refused; it cannot win its slots back.
    EXPECT_FALSE(table.connect("crowd"));
    // A loopback flood gives way like any client once it holds the most.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(table.connect("tablet"));
    EXPECT_EQ(table.shares->openConnections("loopback") + table.shares->openConnections("crowd"), 4);
    EXPECT_EQ(table.shares->openConnections("tablet"), 2);
}

TEST(ConnectionShares, NobodyGivesWayWhenThatWouldOnlySwapTwoClients) {
    // Two slots, two clients with one each: a newcomer's share is max(1, 2 / 3) = 1, and taking one would leave
    // its holder with nothing, as poor as the newcomer was.
    Table table(32, 2);
    ASSERT_TRUE(table.connect("a"));
    ASSERT_TRUE(table.connect("b"));
    EXPECT_FALSE(table.connect("c"));
    EXPECT_TRUE(table.ended().empty());
}

}  // namespace
}  // namespace tarnix
