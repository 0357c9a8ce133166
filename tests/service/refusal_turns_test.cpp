// The refusals' turns: who takes a turn, whose stalling turn is given to a newcomer and whose never is, who waits
// and who is closed at once.
#include "service/refusal_turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Waits until `condition` holds, for a few seconds at most.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// A turn held in a table row: its client, neighbourhood, how long its handshake has run, and whether it is
// writing its answer.
struct Held {
    std::string client;
    std::string neighbourhood;
    std::chrono::seconds age;
    bool answering = false;
};

struct Row {
    const char* what;
    std::vector<Held> held;
    std::string client;
    std::string neighbourhood;
    // Absent: the newcomer gets no turn. Empty: a free one. Otherwise the client whose turn it takes.
    std::optional<std::string> takes;
};

TEST(RefusalTurns, WhoseTurnANewcomerTakesAndWhoseItNeverDoes) {
    // Four turns, one a client, no waiting; a handshake stalls after 2 s.
    RefusalTurns::Figures figures{.atOnce = 4, .perClient = 1, .waiting = 0, .waitingPerClient = 0,
                                  .wait = 0ms, .settling = 2s};
    const std::vector<Row> rows{
        {"a free turn", {{"a", "h1", 5s}}, "b", "h2", ""},
        {"a client at its cap whose turn has not stalled", {{"a", "h1", 1s}}, "a", "h1", std::nullopt},
        {"a client at its cap trades its own stalled turn", {{"a", "h1", 3s}, {"b", "h2", 9s}}, "a", "h1", "a"},
        {"the richest neighbourhood's oldest stalled turn, not an older one of a poorer neighbourhood",
         {{"a1", "h1", 4s}, {"a2", "h1", 6s}, {"a3", "h1", 5s}, {"b", "h2", 9s}},
         "c", "h3", "a2"},
        {"no turn that has not stalled yet", {{"a", "h1", 1s}, {"b", "h1", 1s}, {"c", "h2", 1s}, {"d", "h3", 1s}},
         "e", "h4", std::nullopt},
        {"a refusal writing its answer keeps its turn",
         {{"a", "h1", 9s, true}, {"b", "h1", 9s, true}, {"c", "h2", 1s}, {"d", "h3", 1s}},
         "e", "h4", std::nullopt},
        {"a neighbourhood at its share takes a stalled turn of another client of its own",
         {{"a", "h1", 3s}, {"b", "h2", 9s}, {"c", "h3", 9s}, {"d", "h4", 9s}},
         "e", "h1", "a"},
        {"a neighbourhood at its share takes none of another neighbourhood",
         {{"a", "h1", 1s}, {"b", "h2", 9s}, {"c", "h3", 9s}, {"d", "h4", 9s}},
         "e", "h1", std::nullopt},
        {"a neighbourhood below its share takes from the one holding the most, though others stalled longer",
         {{"a", "h1", 3s}, {"b", "h1", 1s}, {"c", "h2", 9s}, {"d", "h3", 9s}},
         "e", "h4", "a"},
        {"one neighbourhood holding every turn gives one to another",
         {{"a", "h1", 3s}, {"b", "h1", 4s}, {"c", "h1", 3s}, {"d", "h1", 3s}},
         "e", "h2", "b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TimePoint now{};
        auto turns = std::make_shared<RefusalTurns>(figures, [&now] { return now; });
        // Each held turn began `age` before the newcomer comes, the oldest first.
        std::vector<const Held*> byAge;
        for (const Held& held : row.held) byAge.push_back(&held);
        std::stable_sort(byAge.begin(), byAge.end(), [](const Held* a, const Held* b) { return a->age > b->age; });
        const TimePoint newcomerAt = TimePoint{} + 60s;
        std::vector<std::unique_ptr<RefusalTurns::Turn>> held;
        std::vector<std::string> ended;
        for (const Held* turn : byAge) {
            now = newcomerAt - turn->age;
            held.push_back(turns->take(turn->client, turn->neighbourhood,
                                       [&ended, client = turn->client] { ended.push_back(client); }));
            ASSERT_NE(held.back(), nullptr) << turn->client;
            if (turn->answering) held.back()->answering();
        }
        now = newcomerAt;
        const auto turn = turns->take(row.client, row.neighbourhood, [] {});
        if (!row.takes) {
            EXPECT_EQ(turn, nullptr);
            EXPECT_TRUE(ended.empty());
            continue;
        }
        EXPECT_NE(turn, nullptr);
        if (row.takes->empty()) {
            EXPECT_TRUE(ended.empty());
        } else {
            EXPECT_EQ(ended, std::vector<std::string>{*row.takes});
        }
        EXPECT_LE(turns->underWay(), figures.atOnce);
    }
}

// A take() on a thread of its own, whose outcome can be awaited.
struct Asking {
    std::future<std::unique_ptr<RefusalTurns::Turn>> outcome;
    std::atomic<bool> ended{false};

    Asking(const std::shared_ptr<RefusalTurns>& turns, const std::string& client, const std::string& neighbourhood) {
        outcome = std::async(std::launch::async, [this, turns, client, neighbourhood] {
            return turns->take(client, neighbourhood, [this] { ended = true; });
        });
    }
    bool answered(std::chrono::milliseconds within = 0ms) {
        return outcome.wait_for(within) == std::future_status::ready;
    }
};

TEST(RefusalTurns, AFreedTurnGoesToTheWaiterOfThePoorestNeighbourhoodAndAFullWaitMakesRoomForAnother) {
    // Two turns, two places to wait; nothing stalls within the test.
    auto turns = std::make_shared<RefusalTurns>(RefusalTurns::Figures{
        .atOnce = 2, .perClient = 1, .waiting = 2, .waitingPerClient = 2, .wait = 60s, .settling = 600s});
    auto a = turns->take("a", "h1", [] {});
    auto b = turns->take("b", "h1", [] {});
    ASSERT_TRUE(a && b);
    // Two of h1 wait, the first before the second.
    Asking c1(turns, "c", "h1");
    ASSERT_TRUE(eventually([&] { return turns->waiting() == 1; }));
    Asking c2(turns, "c", "h1");
    ASSERT_TRUE(eventually([&] { return turns->waiting() == 2; }));
    // Every place is taken, but h2 waits in none: the last comer of h1 gives its place up, and is closed at once.
    Asking d(turns, "d", "h2");
    ASSERT_TRUE(c2.answered(10s));
    EXPECT_EQ(c2.outcome.get(), nullptr);
    EXPECT_TRUE(eventually([&] { return turns->waiting() == 2; }));
    // Each neighbourhood now waits in its share of the places: another newcomer of h1 finds none.
    Asking c3(turns, "c", "h1");
    ASSERT_TRUE(c3.answered(10s));
    EXPECT_EQ(c3.outcome.get(), nullptr);

    // The freed turn goes to d, whose neighbourhood holds none, though c waited longer.
    a.reset();
    ASSERT_TRUE(d.answered(10s));
    auto dTurn = d.outcome.get();
    EXPECT_NE(dTurn, nullptr);
    EXPECT_FALSE(c1.answered());
    b.reset();
    ASSERT_TRUE(c1.answered(10s));
    EXPECT_NE(c1.outcome.get(), nullptr);
    EXPECT_FALSE(c1.ended || d.ended);
}

TEST(RefusalTurns, AWaiterTakesAStallingTurnOnceItHasRunTheSettlingTime) {
    auto turns = std::make_shared<RefusalTurns>(RefusalTurns::Figures{
        .atOnce = 8, .perClient = 1, .waiting = 8, .waitingPerClient = 8, .wait = 60s, .settling = 300ms});
    std::atomic<bool> stalledEnded{false};
    auto stalling = turns->take("a", "h1", [&] { stalledEnded = true; });
    ASSERT_NE(stalling, nullptr);
    // The client's next connection waits, since the client holds its one turn, and takes it once it stalls.
    Asking next(turns, "a", "h1");
    ASSERT_TRUE(next.answered(30s));
    const auto taken = next.outcome.get();
    EXPECT_NE(taken, nullptr);
    EXPECT_TRUE(stalledEnded);
    EXPECT_EQ(turns->underWay(), 1);
    // The ended refusal gives back nothing when it goes: the turn is the newcomer's.
    stalling.reset();
    EXPECT_EQ(turns->underWay(), 1);
}

TEST(RefusalTurns, AStopEndsTheWaitsAtOnceAndGivesNoMoreTurns) {
    auto turns = std::make_shared<RefusalTurns>(RefusalTurns::Figures{
        .atOnce = 1, .perClient = 1, .waiting = 4, .waitingPerClient = 4, .wait = 600s, .settling = 600s});
    auto held = turns->take("a", "h1", [] {});
    Asking waiting(turns, "b", "h2");
    ASSERT_TRUE(eventually([&] { return turns->waiting() == 1; }));
    turns->stop();
    ASSERT_TRUE(waiting.answered(10s));
    EXPECT_EQ(waiting.outcome.get(), nullptr);
    held.reset();
    EXPECT_EQ(turns->take("c", "h3", [] {}), nullptr);
}

}  // namespace
}  // namespace tarnix
