// Who runs a refusal's handshake now, who waits for a turn, and who is closed at once.
#include "service/refusal_turns.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

namespace tarnix {

// Keeps the holders of turns and the waiters for them in two maps under one lock. take() first
// asks grant(), which uses a free turn or one that victimFor() picks; failing that it sleeps in a
// place from placeInWait() until serveWaiters() grants it a turn, it is dismissed, its time is up
// or stop() is called. A Turn knows only its id: its destructor gives the turn back through
// release(), which serves the waiters again. Callbacks of turns taken from others are gathered
// under the lock and run outside it.
RefusalTurns::Turn::~Turn() { table_->release(id_); }

void RefusalTurns::Turn::answering() { table_->answering(id_); }

RefusalTurns::RefusalTurns(Figures figures, Clock clock)
    : figures_(figures),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

int RefusalTurns::heldByNeighbourhood(const std::string& neighbourhood) const {
    return static_cast<int>(std::count_if(holders_.begin(), holders_.end(),
                                          [&](const auto& held) { return held.second.neighbourhood == neighbourhood; }));
}

int RefusalTurns::heldByClient(const std::string& client) const {
    return static_cast<int>(
        std::count_if(holders_.begin(), holders_.end(), [&](const auto& held) { return held.second.client == client; }));
}

// Granted and dismissed waiters stay in the map until their own threads wake and leave, so they
// must be skipped here or they would use up places.
int RefusalTurns::waitingInNeighbourhood(const std::string& neighbourhood) const {
    return static_cast<int>(std::count_if(waiters_.begin(), waiters_.end(), [&](const auto& place) {
        return !place.second->granted && !place.second->dismissed && place.second->neighbourhood == neighbourhood;
    }));
}

int RefusalTurns::waitingOfClient(const std::string& client) const {
    return static_cast<int>(std::count_if(waiters_.begin(), waiters_.end(), [&](const auto& place) {
        return !place.second->granted && !place.second->dismissed && place.second->client == client;
    }));
}

// Tries its rules in order, and each accepts only a turn that stalls. It relies on grant() having
// found no free turn: a client below its cap gets here only when all turns are taken.
RefusalTurns::Holders::iterator RefusalTurns::victimFor(const std::string& client, const std::string& neighbourhood,
                                                        TimePoint now) {
    const auto stalls = [&](const Holder& held) { return !held.answering && now - held.since >= figures_.settling; };
    // The lowest rank gives way: the most held first, then the oldest.
    auto victim = holders_.end();
    std::tuple<int, TimePoint> best{};
    const auto consider = [&](Holders::iterator it, int held) {
        // The count is negated so that the smallest tuple holds the most: 3 held ranks as -3,
        // ahead of -2, and equal counts fall to the earlier start.
        const std::tuple<int, TimePoint> rank{-held, it->second.since};
        if (victim == holders_.end() || rank < best) {
            victim = it;
            best = rank;
        }
    };
    // A client at its cap may only trade a turn of its own.
    if (heldByClient(client) >= figures_.perClient) {
        // The equal count of 0 leaves only the age to decide, so the client's oldest stalling turn
        // goes. With none stalling the search ends here, since a turn of anyone else would lift
        // the client above its cap.
        for (auto it = holders_.begin(); it != holders_.end(); ++it) {
            if (it->second.client == client && stalls(it->second)) consider(it, 0);
        }
        return victim;
    }
    // Below its cap, the newcomer found every turn taken. A neighbourhood below its fair share takes one of a
    // neighbourhood holding more than its own, which is then left no poorer than the newcomer's was.
    const int mine = heldByNeighbourhood(neighbourhood);
    // The newcomer's neighbourhood is counted even while it holds nothing, so the set is never
    // empty. With 8 turns, 3 neighbourhoods get a share of 2 each; with 9 the division gives 0,
    // which is raised to 1.
    std::set<std::string> holding{neighbourhood};
    for (const auto& [id, held] : holders_) holding.insert(held.neighbourhood);
    const int share = std::max(1, figures_.atOnce / static_cast<int>(holding.size()));
    if (mine < share) {
        for (auto it = holders_.begin(); it != holders_.end(); ++it) {
            const int theirs = heldByNeighbourhood(it->second.neighbourhood);
            if (it->second.neighbourhood != neighbourhood && theirs > mine && stalls(it->second)) consider(it, theirs);
        }
        if (victim != holders_.end()) return victim;
    }
    // Inside its own neighbourhood, one of a client holding more than the newcomer.
    const int own = heldByClient(client);
    for (auto it = holders_.begin(); it != holders_.end(); ++it) {
        const int theirs = heldByClient(it->second.client);
        if (it->second.neighbourhood == neighbourhood && theirs > own && stalls(it->second)) consider(it, theirs);
    }
    return victim;
}

uint64_t RefusalTurns::grant(const std::string& client, const std::string& neighbourhood, std::function<void()>& end,
                             TimePoint now, std::vector<std::function<void()>>& ends) {
    const bool free = static_cast<int>(holders_.size()) < figures_.atOnce && heldByClient(client) < figures_.perClient;
    if (!free) {
        // On failure `end` has not been moved, so the caller can still use it to wait and try
        // again. 0 can mean "no turn" because ids start at 1.
        const auto victim = victimFor(client, neighbourhood, now);
        if (victim == holders_.end()) return 0;
        // Its turn is the newcomer's from now on; its own release later finds nothing to give back.
        if (victim->second.end) ends.push_back(std::move(victim->second.end));
        holders_.erase(victim);
    }
    // Turns and waiting places draw on the same rising counter, so the map of waiters is ordered
    // by arrival.
    const uint64_t id = nextID_++;
    holders_.emplace(id, Holder{.client = client, .neighbourhood = neighbourhood, .since = now, .answering = false,
                                .end = std::move(end)});
    return id;
}

void RefusalTurns::serveWaiters(TimePoint now, std::vector<std::function<void()>>& ends) {
    // Each turn given changes what the neighbourhoods hold: the order is made again after each.
    while (true) {
        std::vector<std::tuple<int, uint64_t, Waiter*>> order;
        for (const auto& [place, waiter] : waiters_) {
            if (waiter->granted || waiter->dismissed) continue;
            order.emplace_back(heldByNeighbourhood(waiter->neighbourhood), place, waiter);
        }
        // Sorts by turns held, then by place: places 5, 7 and 9 whose neighbourhoods hold 2, 0 and
        // 0 are tried as 7, 9, 5. Places are unique, so the pointers never decide.
        std::sort(order.begin(), order.end());
        bool given = false;
        for (auto& [held, place, waiter] : order) {
            waiter->turn = grant(waiter->client, waiter->neighbourhood, waiter->end, now, ends);
            // A waiter that cannot be served, such as one whose client is at its cap, does not
            // block those behind it.
            if (waiter->turn == 0) continue;
            waiter->granted = true;
            given = true;
            break;
        }
        if (!given) break;
    }
    changed_.notify_all();
}

bool RefusalTurns::placeInWait(const std::string& client, const std::string& neighbourhood) {
    // A wait of zero or less turns waiting off altogether.
    if (figures_.wait.count() <= 0 || waitingOfClient(client) >= figures_.waitingPerClient) return false;
    std::set<std::string> waiting{neighbourhood};
    int all = 0;
    for (const auto& [place, waiter] : waiters_) {
        if (waiter->granted || waiter->dismissed) continue;
        ++all;
        waiting.insert(waiter->neighbourhood);
    }
    if (all < figures_.waiting) return true;
    const int mine = waitingInNeighbourhood(neighbourhood);
    // With 64 places and 4 neighbourhoods waiting, the newcomer's included, each has a share of
    // 16, and one already waiting in 16 gets no more.
    if (mine >= std::max(1, figures_.waiting / static_cast<int>(waiting.size()))) return false;
    // The last comer of the neighbourhood waiting in the most gives up its place.
    Waiter* victim = nullptr;
    int victimsWaiting = 0;
    for (const auto& [place, waiter] : waiters_) {
        if (waiter->granted || waiter->dismissed) continue;
        const int theirs = waitingInNeighbourhood(waiter->neighbourhood);
        // Waiters are visited by arrival, so ">=" lets a later one replace an earlier one with the
        // same count, which ends at the last comer.
        if (theirs > mine && theirs >= victimsWaiting) {
            victim = waiter;
            victimsWaiting = theirs;
        }
    }
    if (victim == nullptr) return false;
    // Only marked here: the entry points into the stack of the waiting thread, which removes it
    // itself.
    victim->dismissed = true;
    changed_.notify_all();
    return true;
}

std::optional<RefusalTurns::TimePoint> RefusalTurns::nextSettled(TimePoint now) const {
    std::optional<TimePoint> next;
    for (const auto& [id, held] : holders_) {
        const TimePoint settled = held.since + figures_.settling;
        // Turns already past settling are skipped, as a wake-up time in the past would make the
        // waiter spin.
        if (held.answering || settled <= now) continue;
        if (!next || settled < *next) next = settled;
    }
    return next;
}

std::unique_ptr<RefusalTurns::Turn> RefusalTurns::take(const std::string& client, const std::string& neighbourhood,
                                                       std::function<void()> end) {
    std::vector<std::function<void()>> ends;
    std::unique_lock lock(lock_);
    // The connections of the turns taken from others are ended with no lock held.
    const auto endTaken = [&] {
        if (ends.empty()) return;
        auto taken = std::move(ends);
        ends.clear();
        lock.unlock();
        for (auto& ending : taken) ending();
        lock.lock();
    };
    if (stopping_) return nullptr;
    // `end` is passed by reference and moved only when a turn is given; otherwise it goes into the
    // Waiter below.
    uint64_t id = grant(client, neighbourhood, end, clock_(), ends);
    if (id == 0) {
        if (!placeInWait(client, neighbourhood)) return nullptr;
        Waiter me{.client = client, .neighbourhood = neighbourhood, .end = std::move(end)};
        const uint64_t place = nextID_++;
        // The map points at this local, so the entry must go before the frame does. Leave is
        // declared after the lock and is destroyed first, so it erases with lock_ held.
        waiters_.emplace(place, &me);
        // The place goes with this frame, however the wait ends.
        struct Leave {
            std::map<uint64_t, Waiter*>& waiters;
            uint64_t place;
            ~Leave() { waiters.erase(place); }
        } leave{waiters_, place};
        const auto deadline = std::chrono::steady_clock::now() + figures_.wait;
        while (!me.granted && !me.dismissed && !stopping_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            // Wakes when a turn under way has run long enough to be taken, too.
            auto wake = deadline;
            // Turn ages are measured on clock_ but the sleep on steady_clock, so only the
            // difference carries over: a turn 1500 ms old with a settling of 2000 ms wakes this
            // thread in 501 ms.
            const auto at = clock_();
            if (const auto settled = nextSettled(at)) {
                wake = std::min(wake, now + (*settled - at) + std::chrono::milliseconds(1));
            }
            changed_.wait_until(lock, wake);
            // Serves all the waiters in their order, not just this one, so whoever wakes first
            // does not jump ahead.
            if (!me.granted && !me.dismissed && !stopping_) serveWaiters(clock_(), ends);
            endTaken();
        }
        // A turn granted just before stop() or the deadline still counts; returning null would
        // leave it held with no Turn to release it.
        if (!me.granted) return nullptr;
        id = me.turn;
    }
    // Ends the connection whose turn the first grant() took; those taken during the wait were
    // ended in the loop.
    endTaken();
    lock.unlock();
    // The Turn shares ownership of the table, so its destructor can still release into it. This
    // requires the table itself to be owned by a shared_ptr.
    return std::unique_ptr<Turn>(new Turn(shared_from_this(), id));
}

void RefusalTurns::release(uint64_t id) {
    std::vector<std::function<void()>> ends;
    {
        std::lock_guard lock(lock_);
        // A turn that was taken away is no longer here, and its slot belongs to someone else, so
        // nothing is handed on.
        if (holders_.erase(id) == 0) return;
        serveWaiters(clock_(), ends);
    }
    for (auto& ending : ends) ending();
}

void RefusalTurns::answering(uint64_t id) {
    std::lock_guard lock(lock_);
    // Does nothing if the turn was taken just before.
    if (const auto held = holders_.find(id); held != holders_.end()) held->second.answering = true;
}

void RefusalTurns::stop() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        for (auto& [place, waiter] : waiters_) {
            // Turns already granted are left alone, so their handshakes can finish.
            if (!waiter->granted) waiter->dismissed = true;
        }
    }
    changed_.notify_all();
}

int RefusalTurns::underWay() {
    std::lock_guard lock(lock_);
    return static_cast<int>(holders_.size());
}

int RefusalTurns::waiting() {
    std::lock_guard lock(lock_);
    return static_cast<int>(std::count_if(waiters_.begin(), waiters_.end(), [](const auto& place) {
        return !place.second->granted && !place.second->dismissed;
    }));
}

}  // namespace tarnix
