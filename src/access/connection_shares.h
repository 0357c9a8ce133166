// The open connections of both listeners, per client and in all, and who gives way when the service is full.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "access/connection_gate.h"
#include "wire/byte_stream.h"

namespace tarnix {

// Counts every open connection, plain and IPPS, loopback included, against one total, and each client's against a
// cap of its own. A full service does not simply turn newcomers away, which would let a few clients hold it
// until their connections end, and then again: it makes room by ending a connection, decided at two levels.
// Clients live in neighbourhoods (an IPv6 /64, the whole loopback, an IPv4 address by itself), since one host can
// hold hundreds of addresses of its /64, or of 127/8, and keep one connection on each.
//
// Who gives way (see admit()):
// - A newcomer whose neighbourhood holds less than its fair share (the slots divided by the neighbourhoods holding
//   connections, its own counted) takes the place of a connection of a neighbourhood holding more than its own,
//   the one holding the most first: an idle connection, else the request body that moves slowest. Connections that
//   are cheap to end (idle for a while, or a body slower than a phone sends) go before any other, so an upload at
//   a phone's speed is never chosen while a slower one, or an idle connection, can be. Next come those still
//   settling, in the same order, the richest neighbourhood's first; uploads at a phone's speed come last.
// - A neighbourhood holding fewer than a household's few connections (several phones behind one address) may
//   take a connection of anyone else that has been idle for a while, so that a home's phones are not refused
//   while others' connections only wait.
// - Otherwise only the newcomer's own neighbourhood gives way: the idle connection of a richer client there, or
//   one of the newcomer's own idle ones.
// A connection whose request has been read and is being handled or answered never gives way: the client would
// send it again, and a document forwarded to a printer would print twice. A body that gives way is told so
// (Slot::gaveWay()) and its connection answers 503 and drops it; an idle connection is closed.
//
// Before the service is full, a neighbourhood is held to its share as well: once half the slots are taken, it may
// take another only while it holds fewer than are still free, or fewer than a household's few, so that one
// neighbourhood alone holds at most half of them and a newcomer of a neighbourhood holding nothing finds a slot
// without anyone giving way.
//
// The computer itself (CUPS on this machine, its own tools) keeps a few slots that no crowd can take: its first
// connections are counted apart from the others' slots and never give way to another neighbourhood.
class ConnectionShares final : public std::enable_shared_from_this<ConnectionShares> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The limits a table keeps.
    struct Figures {
        // Open connections of one client (the computer itself is not capped).
        int64_t perClient = 32;
        // Open connections in all, the computer's reserved ones included.
        int64_t total = 512;
        // Slots of the loopback neighbourhood alone, within the total.
        int64_t loopbackReserve = 0;
        // A neighbourhood holding fewer than this may take an idle connection of anyone else.
        int64_t household = 0;
    };
    // The service's own: a few slots for CUPS and the computer's tools, and room for a home's phones behind one
    // address. The reserve shrinks with a total that tests shorten.
    static constexpr int64_t kLoopbackReserve = 8;
    static constexpr int64_t kHousehold = 8;
    static Figures serviceFigures(int64_t perClient, int64_t total);

    // A connection idle for less than this, or whose body began less than this ago, is still settling (a TLS
    // handshake, a request on its way, a body whose pace is not known yet): it gives way after every connection
    // that is cheap to end.
    static constexpr std::chrono::seconds kSettling{3};
    // The pace of a body is measured over windows of this length.
    static constexpr std::chrono::seconds kPaceWindow{2};
    // The shortest time a body's pace is counted over before its first whole window.
    static constexpr std::chrono::milliseconds kShortestPaceWindow{250};
    // A body arriving at least this fast is a phone's or a computer's upload, not a crowd's trickle.
    static constexpr int64_t kPhoneBytesPerSecond = int64_t{16} << 10;

    // One admitted connection; gives its slot back when released. Safe to mark from the connection's thread
    // while the table ends it from another.
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // The connection moved bytes now, `received` of them read from the client: of the idle ones, it gives
        // way last; while a body is read, they make its pace.
        void touch(int64_t received = 0);
        // A request is under way (handled, answered) from busy(true) until busy(false): the connection does not
        // give way meanwhile.
        void busy(bool underWay);
        // A request's body is being read: the connection may give way, by its body's pace.
        void receiving();
        // The connection gave way to a newcomer: its slot is no longer counted, and it ends after its request.
        bool gaveWay() const noexcept { return gaveWay_->load(); }

    private:
        friend class ConnectionShares;
        Slot(std::shared_ptr<ConnectionShares> table, uint64_t id, std::shared_ptr<std::atomic<bool>> gaveWay)
            : table_(std::move(table)), id_(id), gaveWay_(std::move(gaveWay)) {}
        std::shared_ptr<ConnectionShares> table_;
        uint64_t id_;
        std::shared_ptr<std::atomic<bool>> gaveWay_;
    };

    ConnectionShares(int64_t perClient, int64_t total, Clock clock = {})
        : ConnectionShares(Figures{.perClient = perClient, .total = total}, std::move(clock)) {}
    explicit ConnectionShares(Figures figures, Clock clock = {});

    // A slot for a connection of `client` (the key its limits are counted by) in `neighbourhood`, or null when it
    // is refused.
    // `capped` false exempts the client from the per-client cap (the computer itself), not from the total nor
    // from giving way. `end` ends the connection from another thread (a stream's close()); it is called, with no
    // lock held, when this connection gives way to a newcomer while it is idle.
    std::unique_ptr<Slot> admit(const std::string& client, const std::string& neighbourhood, bool capped,
                                std::function<void()> end);
    // The same with the client a neighbourhood of its own.
    std::unique_ptr<Slot> admit(const std::string& client, bool capped, std::function<void()> end) {
        return admit(client, client, capped, std::move(end));
    }

    // The slot of a connection of `remote` on `stream`, taken the one way both listeners take it: counted under
    // the gate's key for the client (the address itself without a gate), capped unless the gate puts the client
    // on loopback, in the neighbourhood of the address, and ended by closing the stream. Null when refused. The
    // slot gives itself back when released, however the connection ends.
    std::unique_ptr<Slot> admitConnection(const std::shared_ptr<ByteStream>& stream, const std::string& remote,
                                          ConnectionGate* gate);

    // Open admitted connections, in all and of one client.
    int64_t openConnections();
    int64_t openConnections(const std::string& client);
    int64_t openInNeighbourhood(const std::string& neighbourhood);

    int64_t perClient() const noexcept { return figures_.perClient; }
    int64_t total() const noexcept { return figures_.total; }
    const Figures& figures() const noexcept { return figures_; }

private:
    enum class Activity { idle, receiving, working };
    struct Entry {
        std::string client;
        std::string neighbourhood;
        std::chrono::steady_clock::time_point lastActive;
        Activity activity = Activity::idle;
        // When the connection began what it is doing.
        std::chrono::steady_clock::time_point since;
        // The body's pace: what arrived in the window that began at windowStart, and the pace of the last whole
        // window, once there was one.
        std::chrono::steady_clock::time_point windowStart;
        int64_t windowBytes = 0;
        std::optional<double> lastPace;
        // A request has come on the connection.
        bool served = false;
        std::shared_ptr<std::atomic<bool>> gaveWay;
        std::function<void()> end;
    };
    using EntryIt = std::map<uint64_t, Entry>::iterator;
    struct Neighbourhood {
        int64_t open = 0;
        int64_t clients = 0;
    };
    // Where an entry stands when a newcomer needs room: the lower, the sooner it gives way.
    using Rank = std::tuple<int, double, double, double, double>;

    // The three steps of admit() once the newcomer has no free slot; each gives entries_.end() when nobody may
    // give way by it.
    EntryIt victimFromRicher(const std::string& neighbourhood, std::chrono::steady_clock::time_point now);
    EntryIt victimForHousehold(const std::string& neighbourhood, std::chrono::steady_clock::time_point now);
    EntryIt victimAtHome(const std::string& client, const std::string& neighbourhood,
                         std::chrono::steady_clock::time_point now);
    // Idle between two requests, or for a while: a connection that may give way inside its own neighbourhood.
    bool betweenRequests(const Entry& entry, std::chrono::steady_clock::time_point now) const;
    Rank rankOf(const Entry& entry, std::chrono::steady_clock::time_point now) const;
    bool settling(const Entry& entry, std::chrono::steady_clock::time_point now) const;
    double paceOf(const Entry& entry, std::chrono::steady_clock::time_point now) const;
    // Whether an entry of another neighbourhood may give way at all: never while it is being handled or answered,
    // nor a loopback connection within the computer's reserve.
    bool mayGiveWay(const Entry& entry) const;
    // Ends an entry for a newcomer; gives what must be called, with no lock held, to end its connection.
    std::function<void()> giveWay(EntryIt victim);

    // Connections a neighbourhood holds of the others' slots: all of them, but for loopback the ones beyond its
    // reserve.
    int64_t heldBy(const std::string& neighbourhood) const;
    int64_t slotsForAll() const { return figures_.total - figures_.loopbackReserve; }
    int64_t takenOfAll() const;
    // The fair share of `neighbourhood`: the others' slots divided by the neighbourhoods holding some, its own
    // counted; at least 1.
    int64_t shareOf(const std::string& neighbourhood) const;
    int64_t openOf(const std::string& client) const;
    void count(const Entry& entry, int64_t delta);
    void release(uint64_t id);
    void touch(uint64_t id, int64_t received);
    void mark(uint64_t id, Activity activity);

    const Figures figures_;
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
        if (!bytes.empty()) slot_->touch(static_cast<int64_t>(bytes.size()));
    }
    std::shared_ptr<ByteStream> stream_;
    std::shared_ptr<ConnectionShares::Slot> slot_;
};

}  // namespace tarnix
