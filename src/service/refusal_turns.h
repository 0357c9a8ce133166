// The turns of the IPPS listener's refusals for room: how many short handshakes that end in a 503 may run at once,
// who gets the next turn, and who is closed at once instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnix {

// A client refused for room over IPPS is told so in a readable 503, which costs a TLS handshake: a thread and a
// little processor time, and as long as the client takes to finish it. Few such refusals run at once, each under
// a turn of this table; the rest wait a moment for a turn, or are closed at once.
//
// A client that stalls its handshakes must not keep everyone else from their answers, so turns are shared the way
// the service's connections are (see ConnectionShares): per client, and per neighbourhood (an IPv6 /64, all of
// loopback, an IPv4 address by itself). A client holds at most kPerClient turns. When every turn is taken, a
// newcomer whose neighbourhood holds fewer than its fair share (the turns divided by the neighbourhoods holding
// some, its own counted) takes the turn of a neighbourhood holding more, the richest first; otherwise, inside its
// own neighbourhood, the turn of a client holding more than its own; and a client at its cap trades its own. Only a
// refusal whose handshake has run for kSettling or more gives its turn away: a phone's takes a fraction of that,
// so what gives way is a handshake that stalls, and its connection is ended. A refusal whose handshake is done is
// writing its answer and keeps its turn.
//
// A newcomer that finds no turn waits for one, at most kWait, in a place of a bounded wait (kWaiting in all,
// kWaitingPerClient of one client). A freed turn goes to the waiter whose neighbourhood holds the fewest turns,
// the longest waiting first; a waiter also takes a stalling turn once it has run kSettling. When every place is
// taken, a newcomer whose neighbourhood waits in fewer than its fair share of the places takes the place of the
// last comer of the neighbourhood waiting in the most, which is closed at once. A newcomer for which there is
// neither a turn nor a place is closed at once.
class RefusalTurns final : public std::enable_shared_from_this<RefusalTurns> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Refusals running at once, in all and of one client.
    static constexpr int kAtOnce = 8;
    static constexpr int kPerClient = 1;
    // Refusals waiting for a turn, in all and of one client: a burst of a client's connections (a queue a restart
    // handed over, say) is answered, while a flood is closed at once.
    static constexpr int kWaiting = 64;
    static constexpr int kWaitingPerClient = 16;
    // How long a refusal waits for a turn.
    static constexpr std::chrono::milliseconds kWait{5000};
    // A refusal's handshake running this long is taken to stall, and may give its turn to a newcomer. A phone's
    // handshake takes well under a second, even on a busy Wi-Fi.
    static constexpr std::chrono::milliseconds kSettling{2000};

    struct Figures {
        int atOnce = kAtOnce;
        int perClient = kPerClient;
        int waiting = kWaiting;
        int waitingPerClient = kWaitingPerClient;
        std::chrono::milliseconds wait = kWait;
        std::chrono::milliseconds settling = kSettling;
    };

    // One refusal's turn; given back when released.
    class Turn {
    public:
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // The handshake is done and the answer is on its way: the turn is no longer given to another.
        void answering();

    private:
        friend class RefusalTurns;
        Turn(std::shared_ptr<RefusalTurns> table, uint64_t id) : table_(std::move(table)), id_(id) {}
        std::shared_ptr<RefusalTurns> table_;
        uint64_t id_;
    };

    RefusalTurns() : RefusalTurns(Figures()) {}
    explicit RefusalTurns(Figures figures, Clock clock = {});

    // A turn for a refusal of `client` (the key its connections are counted by) in `neighbourhood`, after a wait
    // of at most figures.wait; null when there is none, and the connection is to be closed at once. `end` ends the
    // refusal's connection from another thread; it is called, with no lock held, when the turn is given to
    // another while the handshake runs.
    std::unique_ptr<Turn> take(const std::string& client, const std::string& neighbourhood, std::function<void()> end);

    // Waits end at once and give no turn, and later calls to take() give none.
    void stop();

    // Refusals holding a turn now, and waiting for one.
    int underWay();
    int waiting();

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Holder {
        std::string client;
        std::string neighbourhood;
        TimePoint since;
        bool answering = false;
        std::function<void()> end;
    };
    struct Waiter {
        std::string client;
        std::string neighbourhood;
        std::function<void()> end;
        bool granted = false;
        bool dismissed = false;
        uint64_t turn = 0;
    };
    using Holders = std::map<uint64_t, Holder>;

    // The turn the newcomer may take from another, or holders_.end(). Caller holds lock_.
    Holders::iterator victimFor(const std::string& client, const std::string& neighbourhood, TimePoint now);
    // A turn for the newcomer, free or taken from another (whose `end` is added to `ends`); 0 when there is none.
    uint64_t grant(const std::string& client, const std::string& neighbourhood, std::function<void()>& end,
                   TimePoint now, std::vector<std::function<void()>>& ends);
    // Gives what turns there are to the waiters, in order. Caller holds lock_.
    void serveWaiters(TimePoint now, std::vector<std::function<void()>>& ends);
    // A place in the wait for the newcomer, when there is one (the place of another, who is dismissed).
    bool placeInWait(const std::string& client, const std::string& neighbourhood);
    // When the next turn under way will have run kSettling, if any will.
    std::optional<TimePoint> nextSettled(TimePoint now) const;
    void release(uint64_t id);
    void answering(uint64_t id);

    int heldByNeighbourhood(const std::string& neighbourhood) const;
    int heldByClient(const std::string& client) const;
    int waitingInNeighbourhood(const std::string& neighbourhood) const;
    int waitingOfClient(const std::string& client) const;

    const Figures figures_;
    const Clock clock_;
    std::mutex lock_;  // guards every field below
    std::condition_variable changed_;
    bool stopping_ = false;
    uint64_t nextID_ = 1;
    Holders holders_;
    // By arrival; each lives on the stack of the thread that waits.
    std::map<uint64_t, Waiter*> waiters_;
};

}  // namespace tarnix
