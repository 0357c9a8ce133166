// Fair shares of the service's connections.
#include "access/connection_shares.h"

#include <algorithm>
#include <utility>

namespace tarnix {

ConnectionShares::Slot::~Slot() { table_->release(id_); }

void ConnectionShares::Slot::touch() { table_->touch(id_); }

ConnectionShares::ConnectionShares(int64_t perClient, int64_t total, Clock clock)
    : perClient_(perClient),
      total_(total),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::unique_ptr<ConnectionShares::Slot> ConnectionShares::admit(const std::string& client, bool capped,
                                                                std::function<void()> end) {
    std::function<void()> endVictim;
    uint64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        const auto found = perClientOpen_.find(client);
        const int64_t mine = found == perClientOpen_.end() ? 0 : found->second;
        if (capped && mine >= perClient_) return nullptr;
        if (static_cast<int64_t>(entries_.size()) >= total_) {
            const auto clients = static_cast<int64_t>(perClientOpen_.size()) + (found == perClientOpen_.end() ? 1 : 0);
            const int64_t share = std::max<int64_t>(1, total_ / clients);
            if (mine >= share) return nullptr;
            // The client holding the most; taking one of its connections must leave it no poorer than the
            // newcomer becomes, or the two would only trade places.
            const auto richest = std::max_element(perClientOpen_.begin(), perClientOpen_.end(),
                                                  [](const auto& a, const auto& b) { return a.second < b.second; });
            if (richest == perClientOpen_.end() || richest->second <= mine + 1) return nullptr;
            auto victim = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->second.client != richest->first) continue;
                if (victim == entries_.end() || it->second.lastActive < victim->second.lastActive) victim = it;
            }
            if (victim == entries_.end()) return nullptr;
            // Its slot is the newcomer's from now on; its own release later finds nothing to give back.
            endVictim = std::move(victim->second.end);
            if (--richest->second == 0) perClientOpen_.erase(richest);
            entries_.erase(victim);
        }
        id = nextID_++;
        entries_.emplace(id, Entry{.client = client, .lastActive = clock_(), .end = std::move(end)});
        ++perClientOpen_[client];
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
    return admit(gate ? gate->connectionKey(remote) : remote, !loopback, [weak] {
        if (auto held = weak.lock()) held->close();
    });
}

void ConnectionShares::release(uint64_t id) {
    std::lock_guard guard(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    const auto open = perClientOpen_.find(found->second.client);
    if (open != perClientOpen_.end() && --open->second == 0) perClientOpen_.erase(open);
    entries_.erase(found);
}

void ConnectionShares::touch(uint64_t id) {
    const auto now = clock_();
    std::lock_guard guard(mutex_);
    if (const auto found = entries_.find(id); found != entries_.end()) found->second.lastActive = now;
}

int64_t ConnectionShares::openConnections() {
    std::lock_guard guard(mutex_);
    return static_cast<int64_t>(entries_.size());
}

int64_t ConnectionShares::openConnections(const std::string& client) {
    std::lock_guard guard(mutex_);
    const auto found = perClientOpen_.find(client);
    return found == perClientOpen_.end() ? 0 : found->second;
}

}  // namespace tarnix
