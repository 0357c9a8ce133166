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

    // Admits one connection of `client` a second after the last; true when it got a slot. Without a
    // neighbourhood the client is one of its own.
    bool connect(const std::string& client, bool capped = true, const std::string& neighbourhood = "") {
        now += 1s;
        Connection connection{.client = client, .ended = std::make_shared<bool>(false), .slot = nullptr};
        connection.slot = shares->admit(client, neighbourhood.empty() ? client : neighbourhood, capped,
                                        [ended = connection.ended] { *ended = true; });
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

TEST(ConnectionShares, OnlyConnectionsBetweenRequestsGiveWay) {
    Table table(32, 4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(table.connect("laptop"));
    // Every connection of the laptop is uploading or waiting for its answer: nobody gives way.
    for (auto& connection : table.open) connection.slot->busy(true);
    EXPECT_FALSE(table.connect("phone"));
    EXPECT_TRUE(table.ended().empty());
    // Busy for a long time does not make a connection idle; one whose answer went out is idle again, and gives
    // way although the others were touched longer ago.
    table.now += 1h;
    table.open[2].slot->busy(false);
    ASSERT_TRUE(table.connect("phone"));
    EXPECT_EQ(table.ended(), std::vector<std::string>{"laptop"});
    EXPECT_TRUE(*table.open[2].ended);
    // A connection sending its request head is still idle.
    table.open[3].slot->busy(false);
    table.open[3].slot->touch();
    ASSERT_TRUE(table.connect("tablet"));
    EXPECT_TRUE(*table.open[3].ended);
    EXPECT_FALSE(*table.open[0].ended || *table.open[1].ended);
}

TEST(ConnectionShares, NeighbourhoodsShareFirstThenTheirClients) {
    // One host with eight addresses of one /64 holds every slot, one connection on each address.
    Table table(32, 8);
    const std::string hood = "fd00:1:2:3::/64";
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(table.connect("fd00:1:2:3::" + std::to_string(i + 1), true, hood));
    // A phone of another neighbourhood takes the idlest of them: its neighbourhood holds none of its share of 4.
    ASSERT_TRUE(table.connect("192.168.1.20"));
    EXPECT_EQ(table.ended(), std::vector<std::string>{"fd00:1:2:3::1"});
    EXPECT_EQ(table.shares->openInNeighbourhood(hood), 7);
    // A ninth address of the /64 is refused: its neighbourhood holds more than its share, and inside it no
    // address holds more than one.
    EXPECT_FALSE(table.connect("fd00:1:2:3::99", true, hood));
    // The computer itself is one neighbourhood, however many addresses of 127/8 it uses.
    EXPECT_TRUE(table.connect("127.0.0.2", false, "loopback"));
    EXPECT_TRUE(table.connect("127.0.0.3", false, "loopback"));
    EXPECT_FALSE(table.connect("127.0.0.4", false, "loopback"))
        << "three neighbourhoods, a share of 2; the /64 holds 5 but taking from it would not be fair to them";
    EXPECT_EQ(table.shares->openInNeighbourhood("loopback"), 2);
    EXPECT_EQ(table.shares->openConnections(), 8);
}

TEST(ConnectionShares, TheRichestNeighbourhoodGivesWayFromItsRichestClientAndInsideANeighbourhoodByClient) {
    Table table(32, 8);
    const std::string hood = "fd00::/64";
    // The /64: one address with four connections (the first idle longest), three with one each.
    ASSERT_TRUE(table.connect("fd00::1", true, hood));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.connect("fd00::" + std::to_string(i + 2), true, hood));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.connect("fd00::1", true, hood));
    ASSERT_TRUE(table.connect("10.0.0.5"));
    // A newcomer takes from the richest address of the richest neighbourhood, although fd00::2 was idle longer.
    ASSERT_TRUE(table.connect("10.0.0.6"));
    EXPECT_TRUE(*table.open[0].ended);
    EXPECT_EQ(table.shares->openConnections("fd00::1"), 3);
    // An address of the /64 with nothing: its neighbourhood holds 6 of 8 between three, more than its share, but
    // inside it fd00::1 holds 3 of 6 between five addresses, so fd00::1 gives way again.
    ASSERT_TRUE(table.connect("fd00::9", true, hood));
    EXPECT_EQ(table.shares->openConnections("fd00::1"), 2);
    EXPECT_EQ(table.shares->openConnections("10.0.0.5"), 1);
    EXPECT_EQ(table.shares->openConnections("10.0.0.6"), 1);
}

}  // namespace
}  // namespace tarnix
