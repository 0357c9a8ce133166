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
    // An uncapped client (the computer itself) is held to the total and its neighbourhood's room only: past half
    // the total, no more connections than are still free.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(table.connect("loopback", false));
    EXPECT_FALSE(table.connect("loopback", false));
    ASSERT_TRUE(table.connect("c"));
    EXPECT_EQ(table.shares->openConnections(), 6);
    // Full: "loopback" holds 2, its share of 6 between three; nobody gives way to it.
    EXPECT_FALSE(table.connect("loopback", false));
    EXPECT_TRUE(table.ended().empty());
    // Releasing a slot makes room without anyone giving way, for a client holding fewer than are free.
    table.open.erase(table.open.begin());
    EXPECT_EQ(table.shares->openConnections("a"), 2);
    EXPECT_FALSE(table.connect("a"));
    EXPECT_TRUE(table.connect("d"));
    EXPECT_TRUE(table.ended().empty());
}

TEST(ConnectionShares, ANewcomerBelowItsShareTakesTheLongestIdleSlotOfTheClientHoldingTheMost) {
    Table table(32, 12);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(table.connect("crowd"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.connect("loopback", false));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(table.connect("tablet " + std::to_string(i)));
    ASSERT_EQ(table.shares->openConnections(), 12);
    // The crowd's first connection is busy now; its second is the one idle longest.
    table.now += 1s;
    table.open[0].slot->touch();

    ASSERT_TRUE(table.connect("phone"));
    EXPECT_EQ(table.ended(), std::vector<std::string>{"crowd"});
    EXPECT_TRUE(*table.open[1].ended);
    EXPECT_EQ(table.shares->openConnections(), 12);
    EXPECT_EQ(table.shares->openConnections("crowd"), 4);
    // The ended connection's own release, when its thread gets there, gives back nothing a second time.
    table.open.erase(table.open.begin() + 1);
    EXPECT_EQ(table.shares->openConnections(), 12);

    // Its share between seven is 1: the phone gets no second slot.
    EXPECT_FALSE(table.connect("phone"));
    // The crowd reconnecting is over its share and is refused; it cannot win its slots back.
    EXPECT_FALSE(table.connect("crowd"));
    // Newcomers take from the crowd until it holds no more than the computer itself, then from either.
    ASSERT_TRUE(table.connect("watch"));
    EXPECT_EQ(table.shares->openConnections("crowd"), 3);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(table.connect("reader " + std::to_string(i)));
    EXPECT_EQ(table.shares->openConnections("loopback") + table.shares->openConnections("crowd"), 4);
    EXPECT_EQ(table.shares->openConnections("loopback"), 2);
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
    Table table(32, 6);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.connect("laptop"));
    for (const char* other : {"tv", "watch", "speaker"}) ASSERT_TRUE(table.connect(other));
    // Every connection is uploading or waiting for its answer: nobody gives way.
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
    table.open[1].slot->busy(false);
    table.open[1].slot->touch();
    ASSERT_TRUE(table.connect("tablet"));
    EXPECT_TRUE(*table.open[1].ended);
    EXPECT_FALSE(*table.open[0].ended || *table.open[3].ended || *table.open[4].ended || *table.open[5].ended);
}

TEST(ConnectionShares, NeighbourhoodsShareFirstThenTheirClients) {
    // One host with eight addresses of one /64, one connection on each: past half the slots, its neighbourhood
    // holds as many as are free, and the others are refused.
    Table table(32, 8);
    const std::string hood = "fd00:1:2:3::/64";
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(table.connect("fd00:1:2:3::" + std::to_string(i + 1), true, hood));
    for (int i = 4; i < 8; ++i) EXPECT_FALSE(table.connect("fd00:1:2:3::" + std::to_string(i + 1), true, hood));
    // The computer itself is one neighbourhood, however many addresses of 127/8 it uses.
    EXPECT_TRUE(table.connect("127.0.0.2", false, "loopback"));
    EXPECT_TRUE(table.connect("127.0.0.3", false, "loopback"));
    EXPECT_FALSE(table.connect("127.0.0.4", false, "loopback"));
    EXPECT_EQ(table.shares->openInNeighbourhood("loopback"), 2);
    ASSERT_TRUE(table.connect("192.168.1.20"));
    ASSERT_TRUE(table.connect("192.168.1.21"));
    EXPECT_EQ(table.shares->openConnections(), 8);
    EXPECT_TRUE(table.ended().empty());
    // Full: a phone of another neighbourhood takes the idlest of the /64, which holds the most.
    ASSERT_TRUE(table.connect("192.168.1.22"));
    EXPECT_EQ(table.ended(), std::vector<std::string>{"fd00:1:2:3::1"});
    EXPECT_EQ(table.shares->openInNeighbourhood(hood), 3);
    // A further address of the /64 is refused: its neighbourhood holds more than its share, and inside it no
    // address holds more than one.
    EXPECT_FALSE(table.connect("fd00:1:2:3::99", true, hood));
    EXPECT_EQ(table.shares->openConnections(), 8);
}

TEST(ConnectionShares, TheRichestNeighbourhoodGivesWayFromItsRichestClientAndInsideANeighbourhoodByClient) {
    Table table(32, 16);
    const std::string hood = "fd00::/64";
    // The /64: one address with four connections (the first idle longest), three with one each.
    ASSERT_TRUE(table.connect("fd00::1", true, hood));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.connect("fd00::" + std::to_string(i + 2), true, hood));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.connect("fd00::1", true, hood));
    ASSERT_TRUE(table.connect("10.0.0.5"));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(table.connect("10.0.1." + std::to_string(i)));
    ASSERT_EQ(table.shares->openConnections(), 16);
    // A newcomer takes from the richest address of the richest neighbourhood, although fd00::2 was idle longer.
    ASSERT_TRUE(table.connect("10.0.0.6"));
    EXPECT_TRUE(*table.open[0].ended);
    EXPECT_EQ(table.shares->openConnections("fd00::1"), 3);
    // An address of the /64 with nothing: its neighbourhood holds more than its share, but inside it fd00::1
    // holds 3 of 6 between five addresses, so fd00::1 gives way again.
    ASSERT_TRUE(table.connect("fd00::9", true, hood));
    EXPECT_EQ(table.shares->openConnections("fd00::1"), 2);
    EXPECT_EQ(table.shares->openConnections("10.0.0.5"), 1);
    EXPECT_EQ(table.shares->openConnections("10.0.0.6"), 1);
}

TEST(ConnectionShares, PastHalfANeighbourhoodHoldsNoMoreThanIsStillFreeSoNewcomersGetIn) {
    // Every connection admitted is busy at once, as uploads trickling in just above the slowest pace are: none
    // will ever give way.
    struct Arrival {
        std::string client;
        std::string neighbourhood;
        int count;
    };
    struct Case {
        const char* what;
        int64_t perClient;
        std::vector<Arrival> crowd;
        // What the crowd got, by neighbourhood.
        std::vector<int64_t> held;
    };
    const std::vector<Case> cases{
        {"one /64, an address for every connection", 32, {{"", "fd00::/64", 16}}, {8}},
        {"four addresses of four each", 4, {{"a", "a", 4}, {"b", "b", 4}, {"c", "c", 4}, {"d", "d", 4}},
         {4, 4, 4, 2}},
        {"the computer itself and a /64", 32, {{"127.0.0.", "loopback", 16}, {"", "fd00::/64", 16}}, {8, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table table(c.perClient, 16);
        for (const Arrival& arrival : c.crowd) {
            for (int i = 0; i < arrival.count; ++i) {
                const std::string client =
                    arrival.client.empty() || arrival.client.ends_with(".") ? arrival.client + std::to_string(i)
                                                                            : arrival.client;
                if (table.connect(client, arrival.neighbourhood != "loopback", arrival.neighbourhood)) {
                    table.open.back().slot->busy(true);
                }
            }
        }
        for (size_t i = 0; i < c.held.size(); ++i) {
            EXPECT_EQ(table.shares->openInNeighbourhood(c.crowd[i].neighbourhood), c.held[i]) << i;
        }
        // A phone and a tablet of neighbourhoods of their own come in, and no upload gave way for them.
        EXPECT_TRUE(table.connect("10.0.0.5"));
        EXPECT_TRUE(table.connect("10.0.0.6"));
        EXPECT_TRUE(table.ended().empty());
    }
}

TEST(ConnectionShares, ANeighbourhoodAtItsShareMayStillSwapAnIdleConnectionOfARicherClientOfItsOwn) {
    Table table(32, 8);
    // One address of the /64 with four idle connections: half the slots, as many as are free.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(table.connect("fd00::1", true, "fd00::/64"));
    // A second address of it gets the idlest of them; the first cannot win it back.
    ASSERT_TRUE(table.connect("fd00::2", true, "fd00::/64"));
    EXPECT_TRUE(*table.open[0].ended);
    EXPECT_EQ(table.shares->openInNeighbourhood("fd00::/64"), 4);
    EXPECT_FALSE(table.connect("fd00::1", true, "fd00::/64"));
    // Busy, they give nothing: a third address is refused.
    for (auto& connection : table.open) connection.slot->busy(true);
    EXPECT_FALSE(table.connect("fd00::3", true, "fd00::/64"));
    EXPECT_TRUE(table.connect("10.0.0.5"));
}

}  // namespace
}  // namespace tarnix
