// Connection shares: the per-client cap, the total, and who gives way to a newcomer when the service is full.
#include "access/connection_shares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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
    // An uncapped client (the computer itself) is held to the total and its neighbourhood's room only.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(table.connect("loopback", false));
    ASSERT_TRUE(table.connect("c"));
    EXPECT_EQ(table.shares->openConnections(), 6);
    // Full, and every request under way: "loopback" holds 2, its share of 6 between three; nobody gives way.
    for (auto& connection : table.open) ASSERT_TRUE(connection.slot->handle());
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
    // The crowd's first connection is busy now; its second is the one silent longest.
    table.now += 1s;
    ASSERT_TRUE(table.open[0].slot->handle());

    ASSERT_TRUE(table.connect("phone"));
    EXPECT_EQ(table.ended(), std::vector<std::string>{"crowd"});
    EXPECT_TRUE(*table.open[1].ended);
    EXPECT_EQ(table.shares->openConnections(), 12);
    EXPECT_EQ(table.shares->openConnections("crowd"), 4);
    // The ended connection's own release, when its thread gets there, gives back nothing a second time.
    table.open.erase(table.open.begin() + 1);
    EXPECT_EQ(table.shares->openConnections(), 12);

    // Its share between seven is 1: a second connection of the phone only takes the place of its first, idle
    // between two requests now; the crowd reconnecting is over its share and cannot win its slot back, only trade
    // one of its own.
    ASSERT_TRUE(table.open[11].slot->handle());
    table.open[11].slot->answered();
    ASSERT_TRUE(table.connect("phone"));
    EXPECT_TRUE(*table.open[11].ended);
    EXPECT_EQ(table.shares->openConnections("phone"), 1);
    ASSERT_TRUE(table.connect("crowd"));
    EXPECT_EQ(table.shares->openConnections("crowd"), 4);
    // Newcomers take from the crowd until it holds no more than the computer itself, then from either.
    ASSERT_TRUE(table.connect("watch"));
    EXPECT_EQ(table.shares->openConnections("crowd"), 3);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(table.connect("reader " + std::to_string(i)));
    EXPECT_EQ(table.shares->openConnections("loopback") + table.shares->openConnections("crowd"), 4);
    EXPECT_EQ(table.shares->openConnections("loopback"), 2);
}

TEST(ConnectionShares, TwoClientsOfOneConnectionEachTradePlacesWithANewcomer) {
    // Two slots, two clients with one each: a newcomer's share is max(1, 2 / 3) = 1, and it holds less. Taking
    // one leaves its holder as poor as the newcomer was, but a client that waited is no worse a judge of who
    // should print than one that came first: the connection idle longest gives way.
    Table table(32, 2);
    ASSERT_TRUE(table.connect("a"));
    ASSERT_TRUE(table.connect("b"));
    EXPECT_TRUE(table.connect("c"));
    EXPECT_EQ(table.ended(), std::vector<std::string>{"a"});
}

TEST(ConnectionShares, NoConnectionWhoseRequestIsHandledGivesWay) {
    Table table(32, 6);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.connect("laptop"));
    for (const char* other : {"tv", "watch", "speaker"}) ASSERT_TRUE(table.connect(other));
    // Every request is being handled or answered: nobody gives way.
    for (auto& connection : table.open) ASSERT_TRUE(connection.slot->handle());
    EXPECT_FALSE(table.connect("phone"));
    EXPECT_TRUE(table.ended().empty());
    // Busy for a long time does not make a connection idle; one whose answer went out is idle again, and gives
    // way although the others were touched longer ago.
    table.now += 1h;
    table.open[2].slot->answered();
    ASSERT_TRUE(table.connect("phone"));
    EXPECT_EQ(table.ended(), std::vector<std::string>{"laptop"});
    EXPECT_TRUE(*table.open[2].ended);
    // One whose next request's head arrives gives way too, told to rather than ended: its own connection answers.
    table.open[1].slot->answered();
    table.open[1].slot->received(40);
    ASSERT_TRUE(table.connect("tablet"));
    EXPECT_TRUE(table.open[1].slot->gaveWay());
    EXPECT_FALSE(*table.open[1].ended);
    EXPECT_FALSE(*table.open[0].ended || *table.open[3].ended || *table.open[4].ended || *table.open[5].ended);
}

TEST(ConnectionShares, NeighbourhoodsShareFirstThenTheirClients) {
    // One host with eight addresses of one /64, one connection on each: past half the slots, its neighbourhood
    // holds as many as are free, and the others are refused.
    Table table(32, 8);
    const std::string hood = "fd00:1:2:3::/64";
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(table.connect("fd00:1:2:3::" + std::to_string(i + 1), true, hood));
    for (int i = 4; i < 8; ++i) EXPECT_FALSE(table.connect("fd00:1:2:3::" + std::to_string(i + 1), true, hood));
    // The computer itself is one neighbourhood, however many addresses of 127/8 it uses: two take the free slots,
    // which are kept for neighbourhoods holding fewer than are free; a third, below its share, takes the place of
    // the /64's connection silent longest instead.
    EXPECT_TRUE(table.connect("127.0.0.2", false, "loopback"));
    EXPECT_TRUE(table.connect("127.0.0.3", false, "loopback"));
    EXPECT_TRUE(table.connect("127.0.0.4", false, "loopback"));
    EXPECT_EQ(table.ended(), std::vector<std::string>{"fd00:1:2:3::1"});
    EXPECT_EQ(table.shares->openInNeighbourhood("loopback"), 3);
    EXPECT_EQ(table.shares->openInNeighbourhood(hood), 3);
    ASSERT_TRUE(table.connect("192.168.1.20"));
    ASSERT_TRUE(table.connect("192.168.1.21"));
    EXPECT_EQ(table.shares->openConnections(), 8);
    // Full: a phone of another neighbourhood takes, of the two holding the most, the connection silent longest.
    ASSERT_TRUE(table.connect("192.168.1.22"));
    EXPECT_EQ(table.ended(), (std::vector<std::string>{"fd00:1:2:3::1", "fd00:1:2:3::2"}));
    EXPECT_EQ(table.shares->openInNeighbourhood(hood), 2);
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
                    ASSERT_TRUE(table.open.back().slot->handle());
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

TEST(ConnectionShares, PastHalfAHouseholdStillTakesTheLastFreeSlot) {
    // A phone's next connection comes while its last answer is still going out, as the last free slot: a
    // neighbourhood holding fewer than a household's few is not held to the free slots, a bigger one is.
    std::chrono::steady_clock::time_point now{};
    auto shares = std::make_shared<ConnectionShares>(
        ConnectionShares::Figures{.perClient = 32, .total = 8, .loopbackReserve = 0, .household = 2},
        [&now] { return now; });
    std::vector<std::unique_ptr<ConnectionShares::Slot>> open;
    const auto connect = [&](const std::string& client) {
        now += 1s;
        auto slot = shares->admit(client, client, true, [] { ADD_FAILURE() << "nobody gives way"; });
        if (!slot) return false;
        EXPECT_TRUE(slot->handle());
        open.push_back(std::move(slot));
        return true;
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(connect("crowd"));
    EXPECT_FALSE(connect("crowd")) << "as many as are free";
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(connect("tablet"));
    ASSERT_TRUE(connect("phone"));
    EXPECT_TRUE(connect("phone")) << "one connection held, one free";
    EXPECT_EQ(shares->openConnections(), 8);
}

TEST(ConnectionShares, ANeighbourhoodAtItsShareMayStillSwapAnIdleConnectionOfARicherClientOfItsOwn) {
    Table table(32, 8);
    // One address of the /64 with four idle connections: half the slots, as many as are free.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(table.connect("fd00::1", true, "fd00::/64"));
    // A second address of it gets the idlest of them; the first cannot win it back, only trade one of its own.
    ASSERT_TRUE(table.connect("fd00::2", true, "fd00::/64"));
    EXPECT_TRUE(*table.open[0].ended);
    EXPECT_EQ(table.shares->openInNeighbourhood("fd00::/64"), 4);
    ASSERT_TRUE(table.connect("fd00::1", true, "fd00::/64"));
    EXPECT_TRUE(*table.open[1].ended);
    EXPECT_EQ(table.shares->openConnections("fd00::1"), 3);
    EXPECT_EQ(table.shares->openInNeighbourhood("fd00::/64"), 4);
    // Busy, they give nothing: a third address is refused.
    for (auto& connection : table.open) {
        if (connection.slot->gaveWay()) continue;
        ASSERT_TRUE(connection.slot->handle());
    }
    EXPECT_FALSE(table.connect("fd00::3", true, "fd00::/64"));
    EXPECT_TRUE(table.connect("10.0.0.5"));
}

// What each connection of a full table is doing when a newcomer arrives, at ten seconds. All were opened at
// nought but the fresh ones, opened half a second before the newcomer.
enum class Doing {
    silentLong,      // has sent nothing since it was opened
    handshakeLong,   // its TLS handshake has run since it was opened
    silentFresh,     // opened just now, nothing sent yet (a phone's request on its way)
    handshakeFresh,  // opened just now, in its TLS handshake
    idleLong,        // its last answer went out five seconds ago
    justIdle,        // its last answer went out a second ago
    slowHead,        // a request head at 20 bytes a second, for ten seconds
    freshHead,       // a request head begun a second ago
    slowBody,        // a body at 600 bytes a second, for ten seconds
    slowerBody,      // the same at 300
    phoneBody,       // a body at 300 kB a second
    newBody,         // a body begun a second ago
    bodyBegun,       // a body begun just now, none of it read yet
    working,         // its request is being handled
    stalledRead,     // its answer to a request that only read has not moved for five seconds
    stalledChange,   // the same for a request that changed something (a Print-Job)
    answerRead,      // its answer moves: the client reads it
};

struct Held {
    std::string label;
    std::string client;
    std::string neighbourhood;
    Doing doing;
};

// A full table of these connections; then the newcomer. Gives who gave way ("" when nobody did, "refused" when
// the newcomer was refused) and how: "closed" for a connection that was ended, "told" for one whose own
// connection answers (a head or body).
std::pair<std::string, std::string> newcomerAt(ConnectionShares::Figures figures, const std::vector<Held>& held,
                                               const std::string& client, const std::string& neighbourhood) {
    using enum Doing;
    using Phase = ConnectionShares::Phase;
    std::chrono::steady_clock::time_point now{};
    auto shares = std::make_shared<ConnectionShares>(figures, [&now] { return now; });
    struct Open {
        const Held* held;
        std::shared_ptr<bool> closed = std::make_shared<bool>(false);
        std::unique_ptr<ConnectionShares::Slot> slot;
    };
    std::vector<Open> open;
    bool broken = false;
    const auto fresh = [](Doing doing) { return doing == silentFresh || doing == handshakeFresh; };
    const auto admit = [&](const Held& connection) {
        Open entry{.held = &connection, .closed = std::make_shared<bool>(false), .slot = nullptr};
        const bool handshake = connection.doing == handshakeLong || connection.doing == handshakeFresh;
        entry.slot = shares->admit(connection.client, connection.neighbourhood, connection.neighbourhood != "loopback",
                                   [closed = entry.closed] { *closed = true; },
                                   handshake ? Phase::handshake : Phase::awaiting);
        if (!entry.slot) {
            ADD_FAILURE() << connection.label << " was not admitted";
            broken = true;
            return;
        }
        open.push_back(std::move(entry));
    };
    for (const Held& connection : held) {
        if (!fresh(connection.doing)) admit(connection);
    }
    const auto pace = [](Doing doing) -> int64_t {
        switch (doing) {
            case slowHead: return 20;
            case slowBody: return 600;
            case slowerBody: return 300;
            case phoneBody: return 300'000;
            default: return 0;
        }
    };
    // What each does at each second: its request handled, its body or answer begun, bytes that came or went.
    const auto step = [&](Open& entry, int second) {
        ConnectionShares::Slot& slot = *entry.slot;
        const Doing doing = entry.held->doing;
        const bool handled = doing != silentLong && doing != handshakeLong && doing != slowHead && doing != freshHead;
        if (second == 0 && handled && !slot.handle()) {
            ADD_FAILURE() << entry.held->label << " could not handle its request";
            broken = true;
        }
        if (second == 0 && pace(doing) > 0 && doing != slowHead) slot.receiving();
        if (pace(doing) > 0 && second != 9) slot.received(second == 0 ? pace(doing) : pace(doing) * 5);
        if (second == 5 && doing == idleLong) slot.answered();
        if (second == 9 && doing == justIdle) slot.answered();
        if (second == 9 && doing == newBody) slot.receiving();
        if (second == 10 && doing == newBody) slot.received(100);
        if (second == 10 && doing == bodyBegun) slot.receiving();
        if (second >= 9 && doing == freshHead) slot.received(20);
        if (second == 5 && (doing == stalledRead || doing == stalledChange || doing == answerRead)) {
            slot.answering(doing == stalledChange);
            slot.sent();
        }
        if (second >= 9 && doing == answerRead) slot.sent();
    };
    for (int second : {0, 5, 9, 10}) {
        now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(second);
        if (second == 10) {
            now -= 500ms;
            for (const Held& connection : held) {
                if (fresh(connection.doing)) admit(connection);
            }
            now += 500ms;
        }
        for (Open& entry : open) step(entry, second);
    }
    if (broken) return {};
    auto slot = shares->admit(client, neighbourhood, neighbourhood != "loopback", [] {});
    if (!slot) return {"refused", ""};
    for (const Open& entry : open) {
        if (entry.slot->gaveWay()) return {entry.held->label, *entry.closed ? "closed" : "told"};
    }
    EXPECT_EQ(shares->openConnections(), static_cast<int64_t>(held.size()) + 1);
    return {"", ""};
}

// Who gives way to a newcomer at a full service, by what each connection is doing, and who never does. Each
// table is filled the way the rules before a full service let it: in the order given, the first neighbourhood
// taking half of the slots, the others fewer than are still free; fresh connections come last.
TEST(ConnectionShares, WhoGivesWayToANewcomerAtAFullService) {
    using enum Doing;
    const ConnectionShares::Figures plain{.perClient = 32, .total = 0, .loopbackReserve = 0, .household = 0};
    auto figures = [&](int64_t total, int64_t reserve = 0, int64_t household = 0) {
        ConnectionShares::Figures f = plain;
        f.total = total;
        f.loopbackReserve = reserve;
        f.household = household;
        return f;
    };
    struct Case {
        const char* what;
        ConnectionShares::Figures figures;
        std::vector<Held> held;
        std::string client;
        std::string neighbourhood;
        std::string gives;
        std::string how;
    };
    const std::vector<Case> cases{
        // Between neighbourhoods: the richest's cheapest connection.
        {"of the neighbourhood holding the most, an idle connection before its bodies", figures(6),
         {{"a1", "a", "a", slowBody}, {"a2", "a", "a", idleLong}, {"a3", "a", "a", slowBody},
          {"b1", "b", "b", idleLong}, {"b2", "b", "b", idleLong}, {"c1", "c", "c", idleLong}},
         "phone", "phone", "a2", "closed"},
        {"else its slowest body, which is told to give way", figures(6),
         {{"a1", "a", "a", slowBody}, {"a2", "a", "a", slowerBody}, {"a3", "a", "a", phoneBody},
          {"b1", "b", "b", idleLong}, {"b2", "b", "b", idleLong}, {"c1", "c", "c", idleLong}},
         "phone", "phone", "a2", "told"},
        {"a head arriving slower than a phone sends is ranked like a slow body, the slowest first", figures(6),
         {{"a1", "a", "a", slowBody}, {"a2", "a", "a", slowHead}, {"a3", "a", "a", slowerBody},
          {"b1", "b", "b", working}, {"b2", "b", "b", working}, {"c1", "c", "c", working}},
         "phone", "phone", "a2", "told"},
        {"a stalled answer to a request that only read is cheap to end: its client is not listening", figures(6),
         {{"a1", "a", "a", slowBody}, {"a2", "a", "a", stalledRead}, {"a3", "a", "a", slowHead},
          {"b1", "b", "b", working}, {"b2", "b", "b", working}, {"c1", "c", "c", working}},
         "phone", "phone", "a2", "closed"},
        {"an answer the client reads never gives way, nor a stalled one to a request that changed something",
         figures(6),
         {{"a1", "a", "a", stalledChange}, {"a2", "a", "a", answerRead}, {"a3", "a", "a", working},
          {"b1", "b", "b", stalledChange}, {"b2", "b", "b", working}, {"c1", "c", "c", working}},
         "phone", "phone", "refused", ""},
        {"a body at a phone's speed never while a slower one exists, even in a poorer neighbourhood", figures(6),
         {{"a1", "a", "a", phoneBody}, {"a2", "a", "a", phoneBody}, {"a3", "a", "a", phoneBody},
          {"b1", "b", "b", phoneBody}, {"b2", "b", "b", slowBody}, {"c1", "c", "c", phoneBody}},
         "phone", "phone", "b2", "told"},
        {"a connection silent since it was opened goes only after slow heads and bodies, however long it waited",
         figures(6),
         {{"a1", "a", "a", silentLong}, {"a2", "a", "a", handshakeLong}, {"a3", "a", "a", slowBody},
          {"b1", "b", "b", slowHead}, {"b2", "b", "b", working}, {"c1", "c", "c", working}},
         "phone", "phone", "a3", "told"},
        {"but before any connection still settling", figures(6),
         {{"a1", "a", "a", newBody}, {"a2", "a", "a", freshHead}, {"a3", "a", "a", handshakeLong},
          {"b1", "b", "b", working}, {"b2", "b", "b", working}, {"c1", "c", "c", working}},
         "phone", "phone", "a3", "closed"},
        {"nor an idle connection still settling while a slow body exists", figures(6),
         {{"a1", "a", "a", justIdle}, {"a2", "a", "a", slowBody}, {"a3", "a", "a", working},
          {"b1", "b", "b", working}, {"b2", "b", "b", working}, {"c1", "c", "c", working}},
         "phone", "phone", "a2", "told"},
        {"with nothing cheap left, the richest neighbourhood's connection still settling", figures(6),
         {{"a1", "a", "a", phoneBody}, {"a2", "a", "a", justIdle}, {"a3", "a", "a", working},
          {"b1", "b", "b", newBody}, {"b2", "b", "b", working}, {"c1", "c", "c", working}},
         "phone", "phone", "a2", "closed"},
        {"of connections still settling, the richest neighbourhood's, not a phone's body begun a moment later",
         figures(6),
         {{"a1", "a", "a", newBody}, {"a2", "a", "a", newBody}, {"a3", "a", "a", newBody},
          {"b1", "b", "b", newBody}, {"b2", "b", "b", newBody}, {"p1", "p", "p", bodyBegun}},
         "phone", "phone", "a1", "told"},
        {"nor a phone's connection whose request is on its way", figures(6),
         {{"a1", "a", "a", newBody}, {"a2", "a", "a", newBody}, {"a3", "a", "a", newBody},
          {"b1", "b", "b", newBody}, {"b2", "b", "b", newBody}, {"p1", "p", "p", justIdle}},
         "phone", "phone", "a1", "told"},
        {"between equals, a crowd's fresh head before a phone's fresh connection, silent or in its handshake",
         figures(3), {{"x1", "x1", "x1", freshHead}, {"p1", "p1", "p1", silentFresh}, {"p2", "p2", "p2", handshakeFresh}},
         "x2", "x2", "x1", "told"},
        {"and a connection just answered before them too", figures(3),
         {{"x1", "x1", "x1", justIdle}, {"p1", "p1", "p1", silentFresh}, {"p2", "p2", "p2", handshakeFresh}},
         "x2", "x2", "x1", "closed"},
        {"and a body at a phone's speed only when nothing else may give way", figures(6),
         {{"a1", "a", "a", phoneBody}, {"a2", "a", "a", working}, {"a3", "a", "a", working},
          {"b1", "b", "b", working}, {"b2", "b", "b", working}, {"c1", "c", "c", working}},
         "phone", "phone", "a1", "told"},
        {"a request being handled never gives way", figures(6),
         {{"a1", "a", "a", working}, {"a2", "a", "a", working}, {"a3", "a", "a", working},
          {"b1", "b", "b", working}, {"b2", "b", "b", working}, {"c1", "c", "c", working}},
         "phone", "phone", "refused", ""},
        {"neighbourhoods of one idle connection each: a phone trades places with one", figures(3),
         {{"x1", "x1", "x1", idleLong}, {"x2", "x2", "x2", idleLong}, {"x3", "x3", "x3", slowBody}},
         "phone", "phone", "x1", "closed"},
        {"below its share, also while the few free slots are kept for neighbourhoods holding fewer", figures(10),
         {{"a1", "a", "a", slowBody}, {"a2", "a", "a", slowBody}, {"a3", "a", "a", slowBody},
          {"a4", "a", "a", slowBody}, {"a5", "a", "a", slowBody}, {"p1", "p", "p", working},
          {"p2", "p", "p", working}, {"c1", "c", "c", working}},
         "p", "p", "a1", "told"},
        // A neighbourhood at its share: only its own.
        {"a neighbourhood at its share takes nobody else's", figures(6),
         {{"a1", "a", "a", slowBody}, {"a2", "a", "a", slowBody}, {"a3", "a", "a", slowBody},
          {"p1", "p", "p", working}, {"p2", "p", "p", working}, {"c1", "c", "c", working}},
         "p", "p", "refused", ""},
        {"but one of its own idle connections", figures(6),
         {{"a1", "a", "a", slowBody}, {"a2", "a", "a", slowBody}, {"a3", "a", "a", slowBody},
          {"p1", "p", "p", working}, {"p2", "p", "p", silentLong}, {"c1", "c", "c", working}},
         "p", "p", "p2", "closed"},
        {"or the idle one of a richer client of its own neighbourhood", figures(6),
         {{"a1", "a", "a", slowBody}, {"a2", "a", "a", slowBody}, {"a3", "a", "a", slowBody},
          {"p1", "fd::1", "fd::/64", working}, {"p2", "fd::1", "fd::/64", silentLong}, {"c1", "c", "c", working}},
         "fd::2", "fd::/64", "p2", "closed"},
        {"or that client's slow body: one device of a /64 does not keep another out", figures(6),
         {{"a1", "a", "a", slowBody}, {"a2", "a", "a", slowBody}, {"a3", "a", "a", slowBody},
          {"p1", "fd::1", "fd::/64", working}, {"p2", "fd::1", "fd::/64", slowBody}, {"c1", "c", "c", working}},
         "fd::2", "fd::/64", "p2", "told"},
        {"or its stalled answer", figures(6),
         {{"a1", "a", "a", slowBody}, {"a2", "a", "a", slowBody}, {"a3", "a", "a", slowBody},
          {"p1", "fd::1", "fd::/64", working}, {"p2", "fd::1", "fd::/64", stalledRead}, {"c1", "c", "c", working}},
         "fd::2", "fd::/64", "p2", "closed"},
        {"or, with nothing cheaper, its connection still settling", figures(6),
         {{"a1", "a", "a", slowBody}, {"a2", "a", "a", slowBody}, {"a3", "a", "a", slowBody},
          {"p1", "fd::1", "fd::/64", working}, {"p2", "fd::1", "fd::/64", newBody}, {"c1", "c", "c", working}},
         "fd::2", "fd::/64", "p2", "told"},
        {"but nothing of a client no richer than the newcomer would become", figures(6),
         {{"a1", "a", "a", slowBody}, {"a2", "a", "a", slowBody}, {"a3", "a", "a", slowBody},
          {"p1", "fd::1", "fd::/64", slowBody}, {"p2", "fd::3", "fd::/64", slowBody}, {"c1", "c", "c", working}},
         "fd::2", "fd::/64", "refused", ""},
        // Households.
        {"a household behind one address takes others' idle connections above its share", figures(6, 0, 8),
         {{"n1", "nat", "nat", working}, {"n2", "nat", "nat", working}, {"n3", "nat", "nat", working},
          {"x1", "x1", "x1", justIdle}, {"x2", "x2", "x2", silentLong}, {"x3", "x3", "x3", silentLong}},
         "nat", "nat", "x2", "closed"},
        {"and their slow heads", figures(6, 0, 8),
         {{"n1", "nat", "nat", working}, {"n2", "nat", "nat", working}, {"n3", "nat", "nat", working},
          {"x1", "x1", "x1", justIdle}, {"x2", "x2", "x2", slowBody}, {"x3", "x3", "x3", slowHead}},
         "nat", "nat", "x3", "told"},
        {"and their stalled answers", figures(6, 0, 8),
         {{"n1", "nat", "nat", working}, {"n2", "nat", "nat", working}, {"n3", "nat", "nat", working},
          {"x1", "x1", "x1", justIdle}, {"x2", "x2", "x2", slowBody}, {"x3", "x3", "x3", stalledRead}},
         "nat", "nat", "x3", "closed"},
        {"but never one still settling", figures(6, 0, 8),
         {{"n1", "nat", "nat", working}, {"n2", "nat", "nat", working}, {"n3", "nat", "nat", working},
          {"x1", "x1", "x1", justIdle}, {"x2", "x2", "x2", slowBody}, {"x3", "x3", "x3", slowBody}},
         "nat", "nat", "refused", ""},
        {"nor their bodies", figures(6, 0, 8),
         {{"n1", "nat", "nat", working}, {"n2", "nat", "nat", working}, {"n3", "nat", "nat", working},
          {"x1", "x1", "x1", slowBody}, {"x2", "x2", "x2", slowBody}, {"x3", "x3", "x3", slowBody}},
         "nat", "nat", "refused", ""},
        // The computer's reserve.
        {"the computer's reserved connections never give way", figures(6, 2),
         {{"l1", "127.0.0.1", "loopback", silentLong}, {"l2", "127.0.0.1", "loopback", silentLong},
          {"a1", "a", "a", working}, {"a2", "a", "a", working}, {"b1", "b", "b", working},
          {"c1", "c", "c", working}},
         "phone", "phone", "refused", ""},
        {"those beyond its reserve do", figures(6, 2),
         {{"l1", "127.0.0.1", "loopback", silentLong}, {"l2", "127.0.0.1", "loopback", silentLong},
          {"l3", "127.0.0.1", "loopback", silentLong}, {"a1", "a", "a", working}, {"b1", "b", "b", working},
          {"c1", "c", "c", working}},
         "phone", "phone", "l1", "closed"},
        {"and the computer finds its reserve free however busy the rest", figures(6, 2),
         {{"a1", "a", "a", working}, {"a2", "a", "a", working}, {"b1", "b", "b", working},
          {"c1", "c", "c", working}},
         "127.0.0.1", "loopback", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [gives, how] = newcomerAt(c.figures, c.held, c.client, c.neighbourhood);
        EXPECT_EQ(gives, c.gives);
        EXPECT_EQ(how, c.how);
    }
}

// Choosing a connection to give way and its request being handled exclude each other, played on two threads:
// chosen first, the request is not handled; handled first, the connection is not chosen. However the two meet,
// exactly one of them happens.
TEST(ConnectionShares, ChoosingAConnectionAndHandlingItsRequestExcludeEachOther) {
    // One slot, held by a connection silent for a while (or whose head is arriving, which is told rather than
    // ended); the newcomer is of another neighbourhood, below its share.
    struct Outcome {
        bool handled = false;
        bool admitted = false;
        bool gaveWay = false;
        bool ended = false;
    };
    const auto play = [](bool headArriving, const std::function<void(std::function<void()>, std::function<void()>)>&
                                                  order) {
        auto shares = std::make_shared<ConnectionShares>(32, 1);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto held = shares->admit("192.0.2.7", true, [ended] { *ended = true; });
        if (headArriving) held->received(20);
        Outcome outcome;
        std::unique_ptr<ConnectionShares::Slot> newcomer;
        order([&] { outcome.handled = held->handle(); },
              [&] {
                  newcomer = shares->admit("192.0.2.99", true, [] {});
                  outcome.admitted = newcomer != nullptr;
              });
        outcome.gaveWay = held->gaveWay();
        outcome.ended = *ended;
        EXPECT_EQ(shares->openConnections(), 1);
        return outcome;
    };
    // On two threads, the second waiting for the first to be done.
    const auto inTurn = [](std::function<void()> first, std::function<void()> second) {
        std::atomic<bool> firstDone{false};
        std::thread other([&] {
            while (!firstDone) std::this_thread::yield();
            second();
        });
        first();
        firstDone = true;
        other.join();
    };
    for (const bool head : {false, true}) {
        SCOPED_TRACE(head ? "its head arriving" : "silent");
        const Outcome handleFirst = play(head, inTurn);
        EXPECT_TRUE(handleFirst.handled);
        EXPECT_FALSE(handleFirst.admitted);
        EXPECT_FALSE(handleFirst.gaveWay || handleFirst.ended);

        const Outcome chooseFirst = play(head, [&](auto handle, auto choose) { inTurn(choose, handle); });
        EXPECT_TRUE(chooseFirst.admitted);
        EXPECT_TRUE(chooseFirst.gaveWay);
        EXPECT_FALSE(chooseFirst.handled);
        // A silent connection is ended; one whose head arrives answers 503 itself.
        EXPECT_EQ(chooseFirst.ended, !head);

        // Both at once, many times: whichever comes first, the other does not happen.
        for (int round = 0; round < 300; ++round) {
            const Outcome race = play(head, [](auto handle, auto choose) {
                std::atomic<int> ready{0};
                std::thread other([&] {
                    ++ready;
                    while (ready < 2) std::this_thread::yield();
                    choose();
                });
                ++ready;
                while (ready < 2) std::this_thread::yield();
                handle();
                other.join();
            });
            ASSERT_NE(race.handled, race.admitted) << "round " << round;
            ASSERT_EQ(race.gaveWay, race.admitted) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace tarnix
