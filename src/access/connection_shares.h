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
// flooding the loopback) hold it until their connections time out, and then again: it makes room by ending an
// idle connection, decided at two levels. Clients live in neighbourhoods (an IPv6 /64, the whole loopback, an
// IPv4 address by itself), since one host can hold hundreds of addresses of its /64, or of 127/8, and keep one
// connection on each. A newcomer whose neighbourhood holds less than its fair share of the total (the total
// divided by the neighbourhoods, its own counted) ends an idle connection of the neighbourhood holding the most,
// of that neighbourhood's richest client; one whose neighbourhood holds its share or more can only take from a
// richer client of its own neighbourhood, by the same rule between the clients there. Otherwise it is refused.
//
// A full service has no idle connection to end when every one is busy: uploading slowly, at a pace just above
// the slowest allowed, a host can hold its connections for hours. So a neighbourhood is held to its share before
// the service is full: once half the slots are taken, it may take another only while it holds fewer than are
// still free. One neighbourhood alone thus holds at most half of them, sixteen IPv4 addresses of 32 connections
// each stop short of the total, and a newcomer of a neighbourhood holding nothing finds a slot at once whatever the others'
// connections are doing. A newcomer refused by that rule may still take the idlest connection of a richer client
// of its own neighbourhood, as at a full service.
//
// Only a connection waiting between requests or still sending a request head is idle: one whose request is
// being read, handled or answered is busy (Slot::busy) and is never ended to make room, so that no upload is cut
// off and no request forwarded to a printer is sent again by a client that saw its connection break.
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
        // The connection moved bytes now: of the idle ones, it gives way last.
        void touch();
        // A request is under way (its body read, its request handled, its answer written) from busy(true) until
        // busy(false): the connection does not give way meanwhile.
        void busy(bool underWay);

    private:
        friend class ConnectionShares;
        Slot(std::shared_ptr<ConnectionShares> table, uint64_t id) : table_(std::move(table)), id_(id) {}
        std::shared_ptr<ConnectionShares> table_;
        uint64_t id_;
    };

    ConnectionShares(int64_t perClient, int64_t total, Clock clock = {});

    // A slot for a connection of `client` (the key its limits are counted by) in `neighbourhood`, or null when it
    // is refused.
    // `capped` false exempts the client from the per-client cap (the computer itself), not from the total nor
    // from giving way. `end` ends the connection from another thread (a stream's close()); it is called, with no
    // lock held, when this connection is the one that gives way to a newcomer.
    std::unique_ptr<Slot> admit(const std::string& client, const std::string& neighbourhood, bool capped,
                                std::function<void()> end);
    // The same with the client a neighbourhood of its own.
    std::unique_ptr<Slot> admit(const std::string& client, bool capped, std::function<void()> end) {
        return admit(client, client, capped, std::move(end));
    }

    // The slot of a connection of `remote` on `stream`, taken the one way both listeners take it: counted under
    // the gate's key for the client (the address itself without a gate), capped unless the gate puts the client
    // on loopback, in the neighbourhood of the address, and ended by closing the stream. Null when refused. The slot gives itself back when released,
    // however the connection ends.
    std::unique_ptr<Slot> admitConnection(const std::shared_ptr<ByteStream>& stream, const std::string& remote,
                                          ConnectionGate* gate);

    // Open admitted connections, in all and of one client.
    int64_t openConnections();
    int64_t openConnections(const std::string& client);
    int64_t openInNeighbourhood(const std::string& neighbourhood);

    int64_t perClient() const noexcept { return perClient_; }
    int64_t total() const noexcept { return total_; }

private:
    struct Entry {
        std::string client;
        std::string neighbourhood;
        std::chrono::steady_clock::time_point lastActive;
        bool busy = false;
        std::function<void()> end;
    };
    struct Neighbourhood {
        int64_t open = 0;
        int64_t clients = 0;
    };

    // The connection to end so that a newcomer of `client` in `neighbourhood` gets a slot; entries_.end() when
    // none may give way.
    std::map<uint64_t, Entry>::iterator victimFor(const std::string& client, const std::string& neighbourhood);
    // The same among the connections of the newcomer's own neighbourhood only.
    std::map<uint64_t, Entry>::iterator victimAtHome(const std::string& client, const std::string& neighbourhood);
    // Whether a newcomer of `neighbourhood` may take a free slot: always while fewer than half the slots are
    // taken, and after that only while its neighbourhood holds fewer connections than are still free.
    bool roomInNeighbourhood(const std::string& neighbourhood) const;
    int64_t openOf(const std::string& client) const;
    void count(const Entry& entry, int64_t delta);
    void release(uint64_t id);
    void touch(uint64_t id);
    void busy(uint64_t id, bool underWay);

    const int64_t perClient_;
    const int64_t total_;
    const Clock clock_;
    std::mutex mutex_;  // guards every field below
    uint64_t nextID_ = 1;
    std::map<uint64_t, Entry> entries_;
    std::unordered_map<std::string, int64_t> perClientOpen_;
    std::unordered_map<std::string, Neighbourhood> neighbourhoods_;
};

// A stream whose reads and writes mark its connection's slot as active, so that the table knows which
// connections are idle. Everything else is the wrapped stream's.
class ActivityStream final : public ByteStream {
public:
    ActivityStream(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionShares::Slot> slot)
        : stream_(std::move(stream)), slot_(std::move(slot)) {}

    Bytes read(size_t maxLength) override {
        Bytes got = stream_->read(maxLength);
        mark(got);
        return got;
    }
    std::optional<Bytes> receiveWithin(size_t maxLength, std::chrono::milliseconds wait) override {
        std::optional<Bytes> got = stream_->receiveWithin(maxLength, wait);
        if (got) mark(*got);
        return got;
    }
    void write(const Bytes& data) override {
        stream_->write(data);
        slot_->touch();
    }
    void finishWrites() override { stream_->finishWrites(); }
    void close() override { stream_->close(); }

private:
    void mark(const Bytes& bytes) {
        if (!bytes.empty()) slot_->touch();
    }
    std::shared_ptr<ByteStream> stream_;
    std::shared_ptr<ConnectionShares::Slot> slot_;
};

}  // namespace tarnix
