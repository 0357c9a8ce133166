// Fair shares of the service's connections.
#include "access/connection_shares.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace tarnix {

ConnectionShares::Slot::~Slot() { table_->release(id_); }

void ConnectionShares::Slot::touch() { table_->touch(id_); }

void ConnectionShares::Slot::busy(bool underWay) { table_->busy(id_, underWay); }

ConnectionShares::ConnectionShares(int64_t perClient, int64_t total, Clock clock)
    : perClient_(perClient),
      total_(total),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

int64_t ConnectionShares::openOf(const std::string& client) const {
    const auto found = perClientOpen_.find(client);
    return found == perClientOpen_.end() ? 0 : found->second;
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

std::map<uint64_t, ConnectionShares::Entry>::iterator ConnectionShares::victimFor(const std::string& client,
                                                                                const std::string& neighbourhood) {
    const auto home = neighbourhoods_.find(neighbourhood);
    const int64_t homeOpen = home == neighbourhoods_.end() ? 0 : home->second.open;
    // Taking a connection must leave its holder no poorer than the newcomer becomes, or the two would only trade
    // places; of those that may give way, the richest neighbourhood's, then its richest client's, then the one
    // idle longest.
    auto victim = entries_.end();
    auto consider = [&](std::map<uint64_t, Entry>::iterator it, int64_t hoodOpen, int64_t clientOpen) {
        if (victim != entries_.end()) {
            const int64_t victimHood = neighbourhoods_[victim->second.neighbourhood].open;
            const int64_t victimClient = openOf(victim->second.client);
            if (std::tie(hoodOpen, clientOpen) < std::tie(victimHood, victimClient)) return;
            if (std::tie(hoodOpen, clientOpen) == std::tie(victimHood, victimClient) &&
                it->second.lastActive >= victim->second.lastActive) {
                return;
            }
        }
        victim = it;
    };

    const auto hoods = static_cast<int64_t>(neighbourhoods_.size()) + (home == neighbourhoods_.end() ? 1 : 0);
    if (homeOpen < std::max<int64_t>(1, total_ / hoods)) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.busy || it->second.neighbourhood == neighbourhood) continue;
            const int64_t hoodOpen = neighbourhoods_[it->second.neighbourhood].open;
            if (hoodOpen <= homeOpen + 1) continue;
            consider(it, hoodOpen, openOf(it->second.client));
        }
        if (victim != entries_.end()) return victim;
    }

    return victimAtHome(client, neighbourhood);
}

std::map<uint64_t, ConnectionShares::Entry>::iterator ConnectionShares::victimAtHome(
    const std::string& client, const std::string& neighbourhood) {
    // Between the clients of the newcomer's own neighbourhood: a client below its share there takes the idlest
    // connection of the richest client, when that leaves it no poorer than the newcomer becomes.
    const auto home = neighbourhoods_.find(neighbourhood);
    if (home == neighbourhoods_.end()) return entries_.end();
    const int64_t mine = openOf(client);
    const int64_t clients = home->second.clients + (mine == 0 ? 1 : 0);
    if (mine >= std::max<int64_t>(1, home->second.open / clients)) return entries_.end();
    auto victim = entries_.end();
    int64_t victimOpen = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.busy || it->second.neighbourhood != neighbourhood) continue;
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
    return victim;
}

bool ConnectionShares::roomInNeighbourhood(const std::string& neighbourhood) const {
    const auto open = static_cast<int64_t>(entries_.size());
    if (2 * open < total_) return true;
    const auto home = neighbourhoods_.find(neighbourhood);
    const int64_t homeOpen = home == neighbourhoods_.end() ? 0 : home->second.open;
    return homeOpen < total_ - open;
}

std::unique_ptr<ConnectionShares::Slot> ConnectionShares::admit(const std::string& client,
                                                                const std::string& neighbourhood, bool capped,
                                                                std::function<void()> end) {
    std::function<void()> endVictim;
    uint64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        if (capped && openOf(client) >= perClient_) return nullptr;
        auto victim = entries_.end();
        const bool full = static_cast<int64_t>(entries_.size()) >= total_;
        if (full || !roomInNeighbourhood(neighbourhood)) {
            victim = full ? victimFor(client, neighbourhood) : victimAtHome(client, neighbourhood);
            if (victim == entries_.end()) return nullptr;
            // Its slot is the newcomer's from now on; its own release later finds nothing to give back.
            endVictim = std::move(victim->second.end);
            count(victim->second, -1);
            entries_.erase(victim);
        }
        id = nextID_++;
        const auto added = entries_.emplace(
            id, Entry{.client = client, .neighbourhood = neighbourhood, .lastActive = clock_(), .end = std::move(end)});
        count(added.first->second, +1);
    }
    if (endVictim) endVictim();
    return std::unique_ptr<Slot>(new Slot(shared_from_this(), id));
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

void ConnectionShares::touch(uint64_t id) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    if (const auto found = entries_.find(id); found != entries_.end()) found->second.lastActive = now;
}

void ConnectionShares::busy(uint64_t id, bool underWay) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    if (const auto found = entries_.find(id); found != entries_.end()) {
        found->second.busy = underWay;
        found->second.lastActive = now;
    }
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
