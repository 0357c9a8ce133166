// Fair shares of the service's connections, and who gives way to a newcomer when there is no free slot.
#include "access/connection_shares.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "access/network_kind.h"

namespace tarnix {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

double seconds(std::chrono::steady_clock::duration span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

ConnectionShares::Slot::~Slot() { table_->release(id_); }

void ConnectionShares::Slot::received(int64_t bytes) { table_->received(id_, bytes); }

void ConnectionShares::Slot::sent() { table_->sent(id_); }

void ConnectionShares::Slot::handshaken() { table_->enter(id_, Phase::awaiting); }

bool ConnectionShares::Slot::handle() { return table_->enter(id_, Phase::handling); }

void ConnectionShares::Slot::receiving() { table_->enter(id_, Phase::body); }

void ConnectionShares::Slot::answering(bool changedSomething) {
    table_->enter(id_, Phase::answering, changedSomething);
}

void ConnectionShares::Slot::answered() { table_->enter(id_, Phase::idle); }

bool ConnectionShares::Slot::slowerThanAPhone() { return table_->slowerThanAPhone(id_); }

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

bool ConnectionShares::settling(const Entry& entry, TimePoint now) const { return now - entry.since < kSettling; }

bool ConnectionShares::stalled(const Entry& entry, TimePoint now) const {
    return entry.phase == Phase::answering && now - entry.progress >= kStalled;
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

std::optional<ConnectionShares::Standing> ConnectionShares::standingOf(const Entry& entry, TimePoint now) const {
    const double inPhase = seconds(now - entry.since);
    switch (entry.phase) {
        case Phase::handling:
            return std::nullopt;
        case Phase::answering:
            // The client not listening to an answer that only told it something loses nothing when it ends; an
            // answer that tells it what became of its job is its only word of it, and one it reads goes on.
            if (!stalled(entry, now) || entry.changedSomething) return std::nullopt;
            return Standing{Tier::cheap, 1, -seconds(now - entry.progress)};
        case Phase::idle:
            if (settling(entry, now)) return Standing{Tier::settling, 1, -seconds(now - entry.lastActive)};
            return Standing{Tier::cheap, 0, -seconds(now - entry.lastActive)};
        case Phase::handshake:
        case Phase::awaiting:
            // Nothing sent since it was accepted: a phone's connection on its way looks exactly so for a moment, a
            // crowd's for as long as it is let. Never before the crowd's slow heads and bodies.
            if (settling(entry, now)) return Standing{Tier::settling, 2, -inPhase};
            return Standing{Tier::silent, 0, -inPhase};
        case Phase::head:
        case Phase::body: {
            const double pace = paceOf(entry, now);
            // At a phone's speed only when nothing else may give way, and of those the slowest.
            if (pace >= static_cast<double>(kPhoneBytesPerSecond)) return Standing{Tier::phoneSpeed, 0, pace};
            // A settling one's pace is not known yet: ranked by it before neighbourhoods, a phone's body begun a
            // moment after a crowd's would give way first, which a crowd reconnecting all the time always has.
            if (settling(entry, now)) return Standing{Tier::settling, 0, pace};
            return Standing{Tier::cheap, 2, pace};
        }
    }
    return std::nullopt;
}

std::optional<ConnectionShares::Rank> ConnectionShares::rankOf(const Entry& entry, TimePoint now) const {
    // The computer's reserved connections are its own.
    if (entry.neighbourhood == kLoopbackNeighbourhood && heldBy(entry.neighbourhood) == 0) return std::nullopt;
    const std::optional<Standing> standing = standingOf(entry, now);
    if (!standing) return std::nullopt;
    // Within a tier the neighbourhood holding the most and its richest client give way first.
    return Rank{static_cast<int>(standing->tier), -static_cast<double>(heldBy(entry.neighbourhood)),
                -static_cast<double>(openOf(entry.client)), standing->kind, standing->key};
}

ConnectionShares::EntryIt ConnectionShares::victimFromRicher(const std::string& neighbourhood, TimePoint now) {
    // Only a neighbourhood holding more than the newcomer's gives way, so that it is left no poorer than the
    // newcomer's was: at worst the two trade places.
    const int64_t mine = heldBy(neighbourhood);
    auto victim = entries_.end();
    Rank best{};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& entry = it->second;
        if (entry.neighbourhood == neighbourhood || heldBy(entry.neighbourhood) <= mine) continue;
        const std::optional<Rank> rank = rankOf(entry, now);
        if (rank && (victim == entries_.end() || *rank < best)) {
            victim = it;
            best = *rank;
        }
    }
    return victim;
}

ConnectionShares::EntryIt ConnectionShares::victimForHousehold(const std::string& neighbourhood, TimePoint now) {
    // Only connections cheap to end or silent for a while, never one still settling (a phone's TLS handshake, a
    // request on its way), which a crowd holding few connections of each address would otherwise pick off; and
    // no body, which may be a neighbour's document on a slow network.
    auto victim = entries_.end();
    Rank best{};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& entry = it->second;
        if (entry.neighbourhood == neighbourhood || entry.phase == Phase::body) continue;
        const std::optional<Rank> rank = rankOf(entry, now);
        if (!rank || std::get<0>(*rank) > static_cast<int>(Tier::silent)) continue;
        if (victim == entries_.end() || *rank < best) {
            victim = it;
            best = *rank;
        }
    }
    return victim;
}

ConnectionShares::EntryIt ConnectionShares::victimAtHome(const std::string& client, const std::string& neighbourhood,
                                                         TimePoint now) {
    const auto home = neighbourhoods_.find(neighbourhood);
    if (home == neighbourhoods_.end()) return entries_.end();
    // Between the clients of the newcomer's own neighbourhood, as between neighbourhoods: a client below its share
    // there takes a connection of the richest client, the same ones it could take of a richer neighbourhood, when
    // that leaves the richest no poorer than the newcomer becomes. One device of a /64 (a home network) must not
    // keep another out.
    const int64_t mine = openOf(client);
    const int64_t clients = home->second.clients + (mine == 0 ? 1 : 0);
    auto victim = entries_.end();
    if (mine < std::max<int64_t>(1, home->second.open / clients)) {
        std::tuple<double, Rank> best{};
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const Entry& entry = it->second;
            if (entry.neighbourhood != neighbourhood || openOf(entry.client) <= mine + 1) continue;
            const std::optional<Rank> rank = rankOf(entry, now);
            if (!rank) continue;
            // The richest client first, whatever the tier of its connections.
            const std::tuple<double, Rank> byClient{std::get<2>(*rank), *rank};
            if (victim == entries_.end() || byClient < best) {
                victim = it;
                best = byClient;
            }
        }
    }
    if (victim != entries_.end()) return victim;
    // Else the newcomer's own connection idle longest: a client that opens a new connection while its old ones
    // wait (a phone sending job after job) trades one of its own, which costs nobody else anything. A connection
    // whose first request has not come yet is left alone while it settles: it may be on its way.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& entry = it->second;
        const bool waiting =
            entry.phase == Phase::idle || (entry.phase == Phase::awaiting && !settling(entry, now));
        if (!waiting || entry.client != client || entry.neighbourhood != neighbourhood) continue;
        if (victim == entries_.end() || entry.lastActive < victim->second.lastActive) victim = it;
    }
    return victim;
}

std::function<void()> ConnectionShares::giveWay(EntryIt victim) {
    Entry& entry = victim->second;
    entry.gaveWay->store(true);
    // A head or body is answered by its own connection, which sees gaveWay() within a moment; any other has
    // nothing it could be told (it waits for a request or for its client to read) and is ended.
    std::function<void()> end;
    if (entry.phase != Phase::head && entry.phase != Phase::body) end = std::move(entry.end);
    // Its slot is the newcomer's from now on; its own release later finds nothing to give back.
    count(entry, -1);
    entries_.erase(victim);
    return end;
}

std::unique_ptr<ConnectionShares::Slot> ConnectionShares::admit(const std::string& client,
                                                                const std::string& neighbourhood, bool capped,
                                                                std::function<void()> end, Phase phase) {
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
            // Below its share it takes the place of a richer neighbourhood's connection, whether nothing is free or
            // the few free slots are kept for neighbourhoods holding fewer than they.
            if (heldBy(neighbourhood) < shareOf(neighbourhood)) victim = victimFromRicher(neighbourhood, now);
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
                                                      .phase = phase,
                                                      .since = now,
                                                      .lastActive = now,
                                                      .windowStart = now,
                                                      .windowBytes = 0,
                                                      .lastPace = std::nullopt,
                                                      .progress = now,
                                                      .changedSomething = false,
                                                      .judgedFrom = now,
                                                      .gaveWay = gaveWay,
                                                      .end = std::move(end)});
        count(added.first->second, +1);
    }
    if (endVictim) endVictim();
    return std::unique_ptr<Slot>(new Slot(shared_from_this(), id, std::move(gaveWay)));
}

std::unique_ptr<ConnectionShares::Slot> ConnectionShares::admitConnection(const std::shared_ptr<ByteStream>& stream,
                                                                          const std::string& remote,
                                                                          ConnectionGate* gate, bool handshake) {
    // The computer itself is counted like every client, in the total and its share, but without the per-client
    // cap: its own tools may need many connections while the service is not full.
    const bool loopback = gate && gate->networkKind(remote) == NetworkKind::loopback;
    std::weak_ptr<ByteStream> weak = stream;
    return admit(
        gate ? gate->connectionKey(remote) : remote, neighbourhoodKey(remote), !loopback,
        [weak] {
            if (auto held = weak.lock()) held->close();
        },
        handshake ? Phase::handshake : Phase::awaiting);
}

int64_t ConnectionShares::endStalledAnswers() {
    std::vector<std::function<void()>> ends;
    {
        std::lock_guard guard(mutex_);
        const auto now = clock_();
        for (auto& [id, entry] : entries_) {
            // Its own release takes the entry away; until then it is ended once.
            if (stalled(entry, now) && entry.end) ends.push_back(std::move(entry.end));
        }
    }
    for (const auto& end : ends) end();
    return static_cast<int64_t>(ends.size());
}

void ConnectionShares::judgePacesFromNow() {
    std::lock_guard guard(mutex_);
    const auto now = clock_();
    for (auto& [id, entry] : entries_) {
        entry.judgedFrom = now;
        if (entry.phase != Phase::head && entry.phase != Phase::body) continue;
        entry.windowStart = now;
        entry.windowBytes = 0;
        entry.lastPace.reset();
    }
}

void ConnectionShares::release(uint64_t id) {
    std::lock_guard guard(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    count(found->second, -1);
    entries_.erase(found);
}

void ConnectionShares::received(uint64_t id, int64_t bytes) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    entry.lastActive = now;
    if (bytes <= 0) return;
    if (entry.phase == Phase::awaiting || entry.phase == Phase::idle) {
        // The first bytes of a request: its head begins, and its pace with it.
        entry.phase = Phase::head;
        entry.since = now;
        entry.windowStart = now;
        entry.windowBytes = 0;
        entry.lastPace.reset();
    }
    // Only what arrives makes a pace: a window without any runs on, and paceOf() sees it slow down.
    if (entry.phase != Phase::head && entry.phase != Phase::body) return;
    entry.windowBytes = std::min(entry.windowBytes, std::numeric_limits<int64_t>::max() - bytes) + bytes;
    if (now - entry.windowStart >= kPaceWindow) {
        entry.lastPace = static_cast<double>(entry.windowBytes) / seconds(now - entry.windowStart);
        entry.windowStart = now;
        entry.windowBytes = 0;
    }
}

void ConnectionShares::sent(uint64_t id) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    found->second.lastActive = now;
    found->second.progress = now;
}

bool ConnectionShares::enter(uint64_t id, Phase phase, bool changedSomething) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return false;
    Entry& entry = found->second;
    entry.lastActive = now;
    entry.changedSomething = phase == Phase::answering && changedSomething;
    if (entry.phase == phase) return true;
    entry.phase = phase;
    entry.since = now;
    entry.progress = now;
    entry.windowStart = now;
    entry.windowBytes = 0;
    entry.lastPace.reset();
    return true;
}

bool ConnectionShares::slowerThanAPhone(uint64_t id) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return false;
    const Entry& entry = found->second;
    if (entry.phase != Phase::head && entry.phase != Phase::body) return false;
    // Judged only once a whole window has been measured: a body just begun has not shown its pace yet.
    return now - std::max(entry.since, entry.judgedFrom) >= kPaceWindow &&
           paceOf(entry, now) < static_cast<double>(kPhoneBytesPerSecond);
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
