// Fair shares of the service's connections, and who gives way to a newcomer when there is no free slot.
#include "access/connection_shares.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "access/network_kind.h"

namespace tarnix {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

double seconds(std::chrono::steady_clock::duration span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

ConnectionShares::Slot::~Slot() { table_->release(id_); }

void ConnectionShares::Slot::touch(int64_t received) { table_->touch(id_, received); }

void ConnectionShares::Slot::busy(bool underWay) { table_->mark(id_, underWay ? Activity::working : Activity::idle); }

void ConnectionShares::Slot::receiving() { table_->mark(id_, Activity::receiving); }

ConnectionShares::Figures ConnectionShares::serviceFigures(int64_t perClient, int64_t total) {
    // A total shortened for a test keeps a reserve in proportion: a sixteenth, at most the service's eight.
    return Figures{.perClient = perClient,
                   .total = total,
                   .loopbackReserve = std::clamp<int64_t>(total / 16, 0, kLoopbackReserve),
                   .household = kHousehold};
}

ConnectionShares::ConnectionShares(Figures figures, Clock clock)
    : figures_(figures),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

int64_t ConnectionShares::openOf(const std::string& client) const {
    const auto found = perClientOpen_.find(client);
    return found == perClientOpen_.end() ? 0 : found->second;
}

int64_t ConnectionShares::heldBy(const std::string& neighbourhood) const {
    const auto found = neighbourhoods_.find(neighbourhood);
    if (found == neighbourhoods_.end()) return 0;
    if (neighbourhood != kLoopbackNeighbourhood) return found->second.open;
    return std::max<int64_t>(0, found->second.open - figures_.loopbackReserve);
}

int64_t ConnectionShares::takenOfAll() const {
    const auto loopback = neighbourhoods_.find(std::string(kLoopbackNeighbourhood));
    const int64_t reserved =
        loopback == neighbourhoods_.end() ? 0 : std::min(loopback->second.open, figures_.loopbackReserve);
    return static_cast<int64_t>(entries_.size()) - reserved;
}

int64_t ConnectionShares::shareOf(const std::string& neighbourhood) const {
    int64_t holding = 0;
    for (const auto& [name, hood] : neighbourhoods_) {
        if (heldBy(name) > 0) ++holding;
    }
    if (heldBy(neighbourhood) == 0) ++holding;
    return std::max<int64_t>(1, slotsForAll() / holding);
}

void ConnectionShares::count(const Entry& entry, int64_t delta) {
    int64_t& open = perClientOpen_[entry.client];
    Neighbourhood& hood = neighbourhoods_[entry.neighbourhood];
    if (open == 0) ++hood.clients;
    open += delta;
    hood.open += delta;
    if (open == 0) {
        perClientOpen_.erase(entry.client);
        --hood.clients;
    }
    if (hood.open == 0) neighbourhoods_.erase(entry.neighbourhood);
}

bool ConnectionShares::settling(const Entry& entry, TimePoint now) const {
    return entry.activity != Activity::working && now - entry.since < kSettling;
}

double ConnectionShares::paceOf(const Entry& entry, TimePoint now) const {
    const auto window = now - entry.windowStart;
    if (window >= kPaceWindow) return static_cast<double>(entry.windowBytes) / seconds(window);
    if (entry.lastPace) return *entry.lastPace;
    // Not a whole window yet: what came so far over the time it took, but at least a quarter of a second, so that
    // the first bytes of a body do not make it look fast. Counted over the whole window instead, a phone's small
    // document that came at once would look slower than a crowd's bodies trickling in, and be the one to give way.
    return static_cast<double>(entry.windowBytes) / std::max(seconds(window), seconds(kShortestPaceWindow));
}

bool ConnectionShares::mayGiveWay(const Entry& entry) const {
    if (entry.activity == Activity::working) return false;
    if (entry.neighbourhood == kLoopbackNeighbourhood) return heldBy(entry.neighbourhood) > 0;
    return true;
}

ConnectionShares::Rank ConnectionShares::rankOf(const Entry& entry, TimePoint now) const {
    const bool idle = entry.activity == Activity::idle;
    const double pace = idle ? 0.0 : paceOf(entry, now);
    const bool phoneSpeed = !idle && pace >= static_cast<double>(kPhoneBytesPerSecond);
    const auto hood = static_cast<double>(heldBy(entry.neighbourhood));
    const auto client = static_cast<double>(openOf(entry.client));
    // A body at a phone's speed only when nothing else may give way, and of those the slowest.
    if (phoneSpeed) return {2, pace, -hood, -client, 0.0};
    // Cheap to end first (idle for a while, or a body known to be slower than a phone sends); then those still
    // settling (a handshake, a request on its way, a body just begun). Either way the neighbourhood holding the
    // most and its richest client give way first: the connection idle longest, else the slowest body. A settling
    // body's pace is not known yet: ranked by it before neighbourhoods, a phone's connection that has sent nothing
    // yet would give way before a crowd's bodies begun a moment earlier, which a crowd reconnecting all the time
    // always has.
    const int level = settling(entry, now) ? 1 : 0;
    return {level, -hood, -client, idle ? 0.0 : 1.0, idle ? -seconds(now - entry.lastActive) : pace};
}

ConnectionShares::EntryIt ConnectionShares::victimFromRicher(const std::string& neighbourhood, TimePoint now) {
    // Only a neighbourhood holding more than the newcomer's gives way, so that it is left no poorer than the
    // newcomer's was: at worst the two trade places.
    const int64_t mine = heldBy(neighbourhood);
    auto victim = entries_.end();
    Rank best{};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& entry = it->second;
        if (entry.neighbourhood == neighbourhood || !mayGiveWay(entry) || heldBy(entry.neighbourhood) <= mine) {
            continue;
        }
        const Rank rank = rankOf(entry, now);
        if (victim == entries_.end() || rank < best) {
            victim = it;
            best = rank;
        }
    }
    return victim;
}

ConnectionShares::EntryIt ConnectionShares::victimForHousehold(const std::string& neighbourhood, TimePoint now) {
    // Only connections that have waited a while: never one still settling (a phone's TLS handshake, a request on
    // its way), which a crowd holding few connections of each address would otherwise pick off. Of those, the
    // richest neighbourhood's, then the one idle longest.
    auto victim = entries_.end();
    std::tuple<int64_t, int64_t, TimePoint> best{};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& entry = it->second;
        if (entry.neighbourhood == neighbourhood || entry.activity != Activity::idle || settling(entry, now) ||
            !mayGiveWay(entry)) {
            continue;
        }
        const std::tuple<int64_t, int64_t, TimePoint> rank{-heldBy(entry.neighbourhood), -openOf(entry.client),
                                                           entry.lastActive};
        if (victim == entries_.end() || rank < best) {
            victim = it;
            best = rank;
        }
    }
    return victim;
}

bool ConnectionShares::betweenRequests(const Entry& entry, TimePoint now) const {
    return entry.activity == Activity::idle && (entry.served || !settling(entry, now));
}

ConnectionShares::EntryIt ConnectionShares::victimAtHome(const std::string& client, const std::string& neighbourhood,
                                                         TimePoint now) {
    const auto home = neighbourhoods_.find(neighbourhood);
    if (home == neighbourhoods_.end()) return entries_.end();
    // Between the clients of the newcomer's own neighbourhood: a client below its share there takes the idlest
    // connection of the richest client, when that leaves it no poorer than the newcomer becomes.
    const int64_t mine = openOf(client);
    const int64_t clients = home->second.clients + (mine == 0 ? 1 : 0);
    auto victim = entries_.end();
    if (mine < std::max<int64_t>(1, home->second.open / clients)) {
        int64_t victimOpen = 0;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (!betweenRequests(it->second, now) || it->second.neighbourhood != neighbourhood) continue;
            const int64_t clientOpen = openOf(it->second.client);
            if (clientOpen <= mine + 1) continue;
            if (victim != entries_.end() &&
                (clientOpen < victimOpen ||
                 (clientOpen == victimOpen && it->second.lastActive >= victim->second.lastActive))) {
                continue;
            }
            victim = it;
            victimOpen = clientOpen;
        }
    }
    if (victim != entries_.end()) return victim;
    // Else the newcomer's own connection idle longest: a client that opens a new connection while its old ones
    // wait (a phone sending job after job) trades one of its own, which costs nobody else anything. A connection
    // whose first request has not come yet is left alone: it may be on its way.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!betweenRequests(it->second, now) || it->second.client != client ||
            it->second.neighbourhood != neighbourhood) {
            continue;
        }
        if (victim == entries_.end() || it->second.lastActive < victim->second.lastActive) victim = it;
    }
    return victim;
}

std::function<void()> ConnectionShares::giveWay(EntryIt victim) {
    Entry& entry = victim->second;
    entry.gaveWay->store(true);
    // A body is answered by its own connection, which sees gaveWay() within a moment; an idle connection has
    // nothing to answer and is closed.
    std::function<void()> end;
    if (entry.activity != Activity::receiving) end = std::move(entry.end);
    // Its slot is the newcomer's from now on; its own release later finds nothing to give back.
    count(entry, -1);
    entries_.erase(victim);
    return end;
}

std::unique_ptr<ConnectionShares::Slot> ConnectionShares::admit(const std::string& client,
                                                                const std::string& neighbourhood, bool capped,
                                                                std::function<void()> end) {
    std::function<void()> endVictim;
    uint64_t id = 0;
    auto gaveWay = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard guard(mutex_);
        if (capped && openOf(client) >= figures_.perClient) return nullptr;
        const auto now = clock_();
        const bool loopback = neighbourhood == kLoopbackNeighbourhood;
        const auto home = neighbourhoods_.find(neighbourhood);
        const int64_t homeOpen = home == neighbourhoods_.end() ? 0 : home->second.open;
        const bool reserved = loopback && homeOpen < figures_.loopbackReserve;
        const int64_t taken = takenOfAll();
        const int64_t free = slotsForAll() - taken;
        const bool full = free <= 0;
        // Past half the slots, a neighbourhood holding fewer than a household's few still takes a free one: a
        // phone whose previous connection is still being answered as it opens the next one must not be refused
        // while the last slot is free.
        const bool room = reserved || (!full && (2 * taken < slotsForAll() || heldBy(neighbourhood) < free ||
                                                 heldBy(neighbourhood) < figures_.household));
        if (!room) {
            auto victim = entries_.end();
            if (full && heldBy(neighbourhood) < shareOf(neighbourhood)) victim = victimFromRicher(neighbourhood, now);
            if (victim == entries_.end() && heldBy(neighbourhood) < figures_.household) {
                victim = victimForHousehold(neighbourhood, now);
            }
            if (victim == entries_.end()) victim = victimAtHome(client, neighbourhood, now);
            if (victim == entries_.end()) return nullptr;
            endVictim = giveWay(victim);
        }
        id = nextID_++;
        const auto added = entries_.emplace(id, Entry{.client = client,
                                                      .neighbourhood = neighbourhood,
                                                      .lastActive = now,
                                                      .activity = Activity::idle,
                                                      .since = now,
                                                      .windowStart = now,
                                                      .windowBytes = 0,
                                                      .lastPace = std::nullopt,
                                                      .served = false,
                                                      .gaveWay = gaveWay,
                                                      .end = std::move(end)});
        count(added.first->second, +1);
    }
    if (endVictim) endVictim();
    return std::unique_ptr<Slot>(new Slot(shared_from_this(), id, std::move(gaveWay)));
}

std::unique_ptr<ConnectionShares::Slot> ConnectionShares::admitConnection(const std::shared_ptr<ByteStream>& stream,
                                                                          const std::string& remote,
                                                                          ConnectionGate* gate) {
    // The computer itself is counted like every client, in the total and its share, but without the per-client
    // cap: its own tools may need many connections while the service is not full.
    const bool loopback = gate && gate->networkKind(remote) == NetworkKind::loopback;
    std::weak_ptr<ByteStream> weak = stream;
    return admit(gate ? gate->connectionKey(remote) : remote, neighbourhoodKey(remote), !loopback, [weak] {
        if (auto held = weak.lock()) held->close();
    });
}

void ConnectionShares::release(uint64_t id) {
    std::lock_guard guard(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    count(found->second, -1);
    entries_.erase(found);
}

void ConnectionShares::touch(uint64_t id, int64_t received) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    entry.lastActive = now;
    // Only what arrives makes a body's pace: a window without any runs on, and paceOf() sees it slow down.
    if (entry.activity != Activity::receiving || received <= 0) return;
    entry.windowBytes = std::min(entry.windowBytes, std::numeric_limits<int64_t>::max() - received) + received;
    if (now - entry.windowStart >= kPaceWindow) {
        entry.lastPace = static_cast<double>(entry.windowBytes) / seconds(now - entry.windowStart);
        entry.windowStart = now;
        entry.windowBytes = 0;
    }
}

void ConnectionShares::mark(uint64_t id, Activity activity) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    entry.lastActive = now;
    if (entry.activity == activity) return;
    entry.activity = activity;
    entry.served = entry.served || activity != Activity::idle;
    entry.since = now;
    entry.windowStart = now;
    entry.windowBytes = 0;
    entry.lastPace.reset();
}

int64_t ConnectionShares::openConnections() {
    std::lock_guard guard(mutex_);
    return static_cast<int64_t>(entries_.size());
}

int64_t ConnectionShares::openConnections(const std::string& client) {
    std::lock_guard guard(mutex_);
    return openOf(client);
}

int64_t ConnectionShares::openInNeighbourhood(const std::string& neighbourhood) {
    std::lock_guard guard(mutex_);
    const auto found = neighbourhoods_.find(neighbourhood);
    return found == neighbourhoods_.end() ? 0 : found->second.open;
}

}  // namespace tarnix
