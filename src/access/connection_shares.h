// The open connections of both listeners, per client and in all, and who gives way when the service is full.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "access/connection_gate.h"
#include "wire/byte_stream.h"

namespace tarnix {

// Counts every open connection, plain and IPPS, loopback included, against one total, and each client's against a
// cap of its own. A full service does not simply turn newcomers away, which would let a few clients (or one
// flooding the loopback) hold it until their connections time out, and then again: a client holding less than
// its fair share of the total (the total divided by the clients, the newcomer counted) gets a slot by ending the
// longest-idle connection of the client holding the most. A client at or above its share is refused.
class ConnectionShares final : public std::enable_shared_from_this<ConnectionShares> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // One admitted connection; gives its slot back when released. Safe to mark from the connection's thread
    // while the table ends it from another.
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // The connection moved bytes now: it is not idle.
        void touch();

    private:
        friend class ConnectionShares;
        Slot(std::shared_ptr<ConnectionShares> table, uint64_t id) : table_(std::move(table)), id_(id) {}
        std::shared_ptr<ConnectionShares> table_;
        uint64_t id_;
    };

    ConnectionShares(int64_t perClient, int64_t total, Clock clock = {});

    // A slot for a connection of `client` (the key its limits are counted by), or null when it is refused.
    // `capped` false exempts the client from the per-client cap (the computer itself), not from the total nor
    // from giving way. `end` ends the connection from another thread (a stream's close()); it is called, with no
    // lock held, when this connection is the one that gives way to a newcomer.
    std::unique_ptr<Slot> admit(const std::string& client, bool capped, std::function<void()> end);

    // The slot of a connection of `remote` on `stream`, taken the one way both listeners take it: counted under
    // the gate's key for the client (the address itself without a gate), capped unless the gate puts the client
    // on loopback, and ended by closing the stream. Null when refused. The slot gives itself back when released,
    // however the connection ends.
    std::unique_ptr<Slot> admitConnection(const std::shared_ptr<ByteStream>& stream, const std::string& remote,
                                          ConnectionGate* gate);

    // Open admitted connections, in all and of one client.
    int64_t openConnections();
    int64_t openConnections(const std::string& client);

    int64_t perClient() const noexcept { return perClient_; }
    int64_t total() const noexcept { return total_; }

private:
    struct Entry {
        std::string client;
        std::chrono::steady_clock::time_point lastActive;
        std::function<void()> end;
    };

    void release(uint64_t id);
    void touch(uint64_t id);

    const int64_t perClient_;
    const int64_t total_;
    const Clock clock_;
    std::mutex mutex_;  // guards every field below
    uint64_t nextID_ = 1;
    std::map<uint64_t, Entry> entries_;
    std::unordered_map<std::string, int64_t> perClientOpen_;
};

// A stream whose reads and writes mark its connection's slot as active, so that the table knows which
// connections are idle. Everything else is the wrapped stream's.
class ActivityStream final : public ByteStream {
public:
    ActivityStream(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionShares::Slot> slot)
        : stream_(std::move(stream)), slot_(std::move(slot)) {}

    Bytes read(size_t maxLength) override { return marked(stream_->read(maxLength)); }
    Bytes readWithin(size_t maxLength, std::chrono::milliseconds wait) override {
        return marked(stream_->readWithin(maxLength, wait));
    }
    void write(const Bytes& data) override {
        stream_->write(data);
        slot_->touch();
    }
    void close() override { stream_->close(); }

private:
    Bytes marked(Bytes bytes) {
        if (!bytes.empty()) slot_->touch();
        return bytes;
    }
    std::shared_ptr<ByteStream> stream_;
    std::shared_ptr<ConnectionShares::Slot> slot_;
};

}  // namespace tarnix
