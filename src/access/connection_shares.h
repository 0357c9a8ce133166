// The open connections of both listeners, per client and in all, and who gives way when the service is full.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
// Each connection is in one phase (Phase); where it stands when a newcomer needs room follows from its phase, how
// long it has been in it and, while a request arrives, its pace:
// - cheap to end: idle between requests for a while; a request head or body arriving for a while slower than a
//   phone sends; an answer stalled (its client has read nothing for kStalled) to a request that had no effect
//   beyond its answer. The idle ones go first, then stalled answers, then the slowest heads and bodies;
// - then connections that have sent nothing since they were accepted (or since their TLS handshake), or whose
//   handshake runs on, for a while: a phone never waits in this phase, a crowd's connection may;
// - then connections still settling (less than kSettling in their phase): heads and bodies begun, the slowest
//   first; connections just answered; last connections just accepted or in their handshake, which are most often a
//   phone's on its way;
// - last, heads and bodies arriving at a phone's speed;
// - never: a request being handled, an answer the client reads, an answer to a request that changed something
//   (Print-Job, Cancel-Job...) however stalled, and the computer's reserved connections.
// Inside each of these the neighbourhood holding the most and its richest client give way first.
//
// Who may take whose place (see admit()):
// - A newcomer whose neighbourhood holds less than its fair share (the slots divided by the neighbourhoods holding
//   connections, its own counted) takes the place of a connection of a neighbourhood holding more than its own.
// - A neighbourhood holding fewer than a household's few connections (several phones behind one address) may take
//   another's connection that is cheap to end but for a body, which may be somebody's document, or one silent
//   for a while, so that a home's phones are not refused while others' connections only wait.
// - Otherwise only the newcomer's own neighbourhood gives way: to a client below its share there, the richest
//   client's connection, by the same order as between neighbourhoods (so that one device of a /64 cannot keep the
//   others of its network out); else one of the newcomer's own between requests.
// A connection that gives way while its head or body arrives is told so (Slot::gaveWay()): its own connection
// answers 503 and drops the request. Any other is ended (the `end` given at admission), and its client reads
// nothing: it is idle, silent or not reading. Choosing a connection and its request being handled exclude each
// other (Slot::handle()): a request whose connection gave way is never handled, so no document is kept for a
// client that got no answer, and a request being handled is never chosen.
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

    // What a connection is doing. An answer is stalled when its client has taken nothing of it for kStalled; that
    // is no phase of its own, since only the time tells it from one the client reads.
    enum class Phase {
        handshake,  // its TLS handshake runs
        awaiting,   // waiting for its first request: nothing arrived since it was accepted (or its handshake)
        head,       // a request's line and headers arriving
        body,       // a request's body arriving
        handling,   // a request being handled
        answering,  // an answer being written
        idle,       // between requests, after an answer
    };

    // The limits a table keeps.
    struct Figures {
        // Open connections of one client (the computer itself is not capped).
        int64_t perClient = 32;
        // Open connections in all, the computer's reserved ones included.
        int64_t total = 512;
        // Slots of the loopback neighbourhood alone, within the total.
        int64_t loopbackReserve = 0;
        // A neighbourhood holding fewer than this may take others' connections that are cheap to end.
        int64_t household = 0;
    };
    // The service's own: a few slots for CUPS and the computer's tools, and room for a home's phones behind one
    // address. The reserve shrinks with a total that tests shorten.
    static constexpr int64_t kLoopbackReserve = 8;
    static constexpr int64_t kHousehold = 8;
    static Figures serviceFigures(int64_t perClient, int64_t total);

    // A connection less than this in its phase is still settling (a TLS handshake, a request on its way, a body
    // whose pace is not known yet, a client about to send its next request): it gives way after every connection
    // that is cheap to end or silent for long.
    static constexpr std::chrono::seconds kSettling{3};
    // An answer whose client has taken nothing of it for this long is stalled: the client is not listening.
    static constexpr std::chrono::seconds kStalled{3};
    // The pace of a head or body is measured over windows of this length.
    static constexpr std::chrono::seconds kPaceWindow{2};
    // The shortest time a pace is counted over before its first whole window.
    static constexpr std::chrono::milliseconds kShortestPaceWindow{250};
    // A head or body arriving at least this fast is a phone's or a computer's, not a crowd's trickle.
    static constexpr int64_t kPhoneBytesPerSecond = int64_t{16} << 10;

    // One admitted connection; gives its slot back when released. Safe to mark from the connection's thread
    // while the table ends it from another.
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // `bytes` arrived from the client: waiting, or between requests, a request's head begins; while a head or
        // body arrives, they make its pace.
        void received(int64_t bytes);
        // The client took part of what was written: an answer that moves is not stalled.
        void sent();
        // The TLS handshake is over: the connection waits for its first request.
        void handshaken();
        // The request whose head arrived is to be handled. False when the connection gave way to a newcomer (then or
        // before): the request must not be handled. Once true, the connection does not give way until
        // receiving() or answered().
        bool handle();
        // A request's body is being read: the connection may give way, by its body's pace. Follow with handle()
        // once the body is whole.
        void receiving();
        // The answer is being written. `changedSomething`: the request had an effect beyond its answer (a job
        // made, a document kept, a job cancelled), so that the answer is never ended for room, stalled or not.
        void answering(bool changedSomething);
        // The answer is out: the connection waits for its next request.
        void answered();
        // The connection gave way to a newcomer: its slot is no longer counted, and its request is not handled.
        bool gaveWay() const noexcept { return gaveWay_->load(); }
        // A head or body arriving slower than a phone sends, judged over a pace window at least.
        bool slowerThanAPhone();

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
    // is refused; the connection begins in `phase` (awaiting, or handshake).
    // `capped` false exempts the client from the per-client cap (the computer itself), not from the total nor
    // from giving way. `end` ends the connection from another thread (a stream's close()); it is called, with no
    // lock held, when this connection gives way to a newcomer in a phase that is not told (see above), and when a
    // restart ends its stalled answer.
    std::unique_ptr<Slot> admit(const std::string& client, const std::string& neighbourhood, bool capped,
                                std::function<void()> end, Phase phase = Phase::awaiting);
    // The same with the client a neighbourhood of its own.
    std::unique_ptr<Slot> admit(const std::string& client, bool capped, std::function<void()> end) {
        return admit(client, client, capped, std::move(end));
    }

    // The slot of a connection of `remote` on `stream`, taken the one way both listeners take it: counted under
    // the gate's key for the client (the address itself without a gate), capped unless the gate puts the client
    // on loopback, in the neighbourhood of the address, and ended by closing the stream. Null when refused. The
    // slot gives itself back when released, however the connection ends. `handshake`: taken before its TLS
    // handshake.
    std::unique_ptr<Slot> admitConnection(const std::shared_ptr<ByteStream>& stream, const std::string& remote,
                                          ConnectionGate* gate, bool handshake = false);

    // Ends every connection whose answer is stalled, whatever its request was; for a restart, whose exec would
    // cut them off anyway. Gives how many it ended.
    int64_t endStalledAnswers();
    // From now on, whether a head or body arrives slower than a phone sends (Slot::slowerThanAPhone()) is judged by
    // what it brings from now on: a restart cuts off the slow ones, and a pause before it (a client that waited
    // for "100 Continue", or for its own reasons) is no reason to cut off an upload that goes on at a phone's speed.
    void judgePacesFromNow();

    // Open admitted connections, in all and of one client.
    int64_t openConnections();
    int64_t openConnections(const std::string& client);
    int64_t openInNeighbourhood(const std::string& neighbourhood);

    int64_t perClient() const noexcept { return figures_.perClient; }
    int64_t total() const noexcept { return figures_.total; }
    const Figures& figures() const noexcept { return figures_; }

private:
    struct Entry {
        std::string client;
        std::string neighbourhood;
        Phase phase = Phase::awaiting;
        // When the connection entered its phase.
        std::chrono::steady_clock::time_point since;
        // When bytes last came or went.
        std::chrono::steady_clock::time_point lastActive;
        // While a head or body arrives, its pace: what arrived in the window that began at windowStart, and the
        // pace of the last whole window, once there was one.
        std::chrono::steady_clock::time_point windowStart;
        int64_t windowBytes = 0;
        std::optional<double> lastPace;
        // While answering: when the client last took part of the answer, and whether its request changed
        // something.
        std::chrono::steady_clock::time_point progress;
        bool changedSomething = false;
        // Whether it is slower than a phone is judged from here on (see judgePacesFromNow()).
        std::chrono::steady_clock::time_point judgedFrom;
        std::shared_ptr<std::atomic<bool>> gaveWay;
        std::function<void()> end;
    };
    using EntryIt = std::map<uint64_t, Entry>::iterator;
    struct Neighbourhood {
        int64_t open = 0;
        int64_t clients = 0;
    };
    // How a connection stands when a newcomer needs room, coarsest first (see the class comment).
    enum class Tier { cheap = 0, silent = 1, settling = 2, phoneSpeed = 3 };
    // Where an entry stands: the lower, the sooner it gives way.
    using Rank = std::tuple<int, double, double, int, double>;
    struct Standing {
        Tier tier;
        // Which kind of connection it is within its tier, and the order inside that kind.
        int kind;
        double key;
    };

    // The three steps of admit() once the newcomer has no free slot; each gives entries_.end() when nobody may
    // give way by it.
    EntryIt victimFromRicher(const std::string& neighbourhood, std::chrono::steady_clock::time_point now);
    EntryIt victimForHousehold(const std::string& neighbourhood, std::chrono::steady_clock::time_point now);
    EntryIt victimAtHome(const std::string& client, const std::string& neighbourhood,
                         std::chrono::steady_clock::time_point now);
    // Where an entry stands, or absent when its phase never gives way; nothing of the neighbourhoods counted.
    std::optional<Standing> standingOf(const Entry& entry, std::chrono::steady_clock::time_point now) const;
    // The same with the richest neighbourhood and client first; absent as well for the computer's reserved
    // connections.
    std::optional<Rank> rankOf(const Entry& entry, std::chrono::steady_clock::time_point now) const;
    bool settling(const Entry& entry, std::chrono::steady_clock::time_point now) const;
    bool stalled(const Entry& entry, std::chrono::steady_clock::time_point now) const;
    double paceOf(const Entry& entry, std::chrono::steady_clock::time_point now) const;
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
    void received(uint64_t id, int64_t bytes);
    void sent(uint64_t id);
    // Moves an entry into `phase`; false when it is gone (it gave way).
    bool enter(uint64_t id, Phase phase, bool changedSomething = false);
    bool slowerThanAPhone(uint64_t id);

    const Figures figures_;
    const Clock clock_;
    std::mutex mutex_;  // guards every field below
    uint64_t nextID_ = 1;
    std::map<uint64_t, Entry> entries_;
    std::unordered_map<std::string, int64_t> perClientOpen_;
    std::unordered_map<std::string, Neighbourhood> neighbourhoods_;
};

// A stream whose reads and writes tell its connection's slot what moves: the table learns which connections are
// idle, how fast a request arrives and whether an answer is stalled. Everything else is the wrapped stream's.
class ActivityStream final : public ByteStream {
public:
    // Writes go out in pieces of this size, so that an answer whose client stops reading is seen stalled while the
    // rest of it waits: the most one TLS record carries.
    static constexpr size_t kWritePiece = size_t{16} << 10;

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
    void write(const Bytes& data) override { writePart(data); }
    void writePart(std::span<const uint8_t> data) override {
        for (size_t at = 0; at < data.size(); at += kWritePiece) {
            stream_->writePart(data.subspan(at, std::min(kWritePiece, data.size() - at)));
            slot_->sent();
        }
    }
    void finishWrites() override { stream_->finishWrites(); }
    void close() override { stream_->close(); }

private:
    void mark(const Bytes& bytes) {
        if (!bytes.empty()) slot_->received(static_cast<int64_t>(bytes.size()));
    }
    std::shared_ptr<ByteStream> stream_;
    std::shared_ptr<ConnectionShares::Slot> slot_;
};

}  // namespace tarnix
