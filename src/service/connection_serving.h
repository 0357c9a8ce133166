// Serving one connection: who may be served, the keep-alive request loop, the answers given before IPP, and the
// hand-over of every other request to the printers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access/connection_gate.h"
#include "access/connection_shares.h"
#include "access/network_kind.h"
#include "service/refusal_lines.h"
#include "wire/byte_stream.h"
#include "wire/http_message.h"
#include "wire/http_reader.h"

namespace tarnix {

// How a restart in place ends the requests of every connection, so that none is cut off without an answer. From
// begin() on, a request whose head arrives is answered 503 with Retry-After; a request under way (its body being
// read, the request handled or answered) may finish until the cut-off, and one still reading its body then is
// answered the same way; no connection is kept alive after its answer. One per service, shared by both listeners
// and the restart.
class RequestDrain {
public:
    using Clock = std::chrono::steady_clock;
    // When clients are told to try again: a restart in place is back within seconds.
    static constexpr std::chrono::seconds kRetryAfter{10};

    // Starts the drain; requests under way may run until `cutOff`. Later calls change nothing.
    void begin(Clock::time_point cutOff);
    bool begun() const;
    // Whether a request body still arriving must give up now.
    bool pastCutOff() const;
    // Waits until no request is under way, or until `until`; true when none is.
    bool waitUntilIdle(Clock::time_point until);
    // Requests under way now.
    int64_t underWay() const;
    // A request whose head arrived begins being under way, unless the drain has begun: false then, and the request
    // is to be turned away without counting, so that clients arriving all the time cannot keep the drain from ever
    // seeing none under way. After true, leave() once the request ends (serve() does both around each request).
    bool enter();
    void leave();

    // The listeners have stopped taking connections (their queues wait for the fresh start), and the connections
    // they took are to end: one waiting for its next request after an answer ends now; one that has not sent a
    // byte of its first request may still send it within kFirstRequestWait, and is answered like any other. Only
    // after begin(); later calls change nothing.
    void handOver();
    // Whether a connection waiting for a request, nothing of it arrived, gives up waiting now. `answeredBefore`:
    // the connection has had an answer, which told its client it closes; `servedFrom`: when its serving began
    // (after the handshake, over TLS).
    bool endsWaiting(bool answeredBefore, Clock::time_point servedFrom) const;

    // How long a connection taken just before the hand-over (or served only after it) has to begin its first
    // request, from the later of the two: its client connected to send one, and most often it is on its way.
    static constexpr std::chrono::seconds kFirstRequestWait{2};

    // The answer to requests the drain turns away: 503, Retry-After, a short text.
    static HTTPResponse answer();

private:
    mutable std::mutex mutex_;  // guards every field below
    std::condition_variable idle_;
    bool begun_ = false;
    Clock::time_point cutOff_{};
    int64_t underWay_ = 0;
    std::optional<Clock::time_point> handedOverAt_;
};

// Everything serve() reads besides the connection itself. Made once by start-up and shared by every connection
// thread, plain and IPPS; nothing in it changes afterwards.
struct ServingContext {
    // The largest document a request may carry. The request body may be 1 MiB more, for the IPP attributes
    // around the document.
    int64_t maxDocumentBytes = kDefaultMaxDocumentBytes;
    // Answers every request that serving does not answer itself: the printer router. Required.
    std::function<HTTPResponse(const HTTPRequest& request, const std::string& remote)> respond;
    // Answers GET and HEAD of /profile.mobileconfig (the configuration profile); absent: those go to respond.
    std::function<HTTPResponse(const HTTPRequest& request)> profile;
    // The access gate; absent: every peer is served and no request is refused.
    std::shared_ptr<ConnectionGate> gate;
    // The open connections of every listener, loopback included, with their fair shares when the service is full;
    // absent: connections are not counted.
    std::shared_ptr<ConnectionShares> shares;
    // Where the lines about refused clients are held to one per client a minute; absent: every line is printed.
    std::shared_ptr<RefusalLines> refusalLines;
    // The slowest a request body may come in.
    HTTPRequestReader::BodyPace bodyPace = HTTPRequestReader::kDefaultBodyPace;
    // Where request bodies are kept as they arrive; absent: in memory, each as large as the limit allows.
    std::shared_ptr<BodyStore> bodies;
    // The drain of a restart in place; absent: requests are never turned away for one.
    std::shared_ptr<RequestDrain> drain;

    static constexpr int64_t kDefaultMaxDocumentBytes = AccessPolicy::defaultMaxDocumentMB << 20;
    static constexpr int64_t kAttributeAllowance = int64_t{1} << 20;
    static constexpr const char* kProfilePath = "/profile.mobileconfig";
    // The largest body read before the gate has judged its request (see ConnectionGate::judgesByBody): room for
    // any request for printer attributes, little enough that clients without the password cannot fill memory.
    static constexpr int64_t kJudgedBodyLimit = int64_t{64} << 10;
    // After a refusal whose request body was never read, the connection takes in what the client is still
    // sending for this long, or this many bytes, before it closes: closing with unread bytes resets the
    // connection, and the reset can destroy the answer before the client has read it.
    static constexpr std::chrono::milliseconds kDrainTime{1000};
    static constexpr int64_t kDrainBytes = int64_t{4} << 20;
    // Connections taking in what their client still sends at once, in the whole process. Refusals are cheap to
    // send, so a flood of them must not keep a thread each for kDrainTime: past this many, a connection closes
    // at once (its client may read a reset).
    static constexpr int kMaxDraining = 256;
};

// The answer to a connection for which there is no room: 503, Retry-After and "Too many connections; try again in
// a minute.\n".
HTTPResponse tooManyConnections();

// Writes a closing answer and lets the client read it: the sending side is finished (a FIN, over TLS a
// close_notify), then what the client still sends is taken in and dropped for at most kDrainTime and kDrainBytes,
// so that closing does not reset the connection under the answer. Failures are ignored: the connection ends
// either way.
void answerAndFinish(ByteStream& stream, const HTTPResponse& response);

// Closes a connection without an answer, but cleanly: as answerAndFinish() without the answer, so that a client
// that has sent something (a TLS ClientHello) reads the end of the stream rather than a reset.
void finishAndDrain(ByteStream& stream);

// How many connections take in what their client still sends now (at most kMaxDraining).
int drainingNow();

// Serves one connection to its end: checks the peer with the gate (and counts it in the context's shares), then
// reads requests one after another (keep-alive, pipelined bytes kept) and writes each answer, until the peer
// closes, stays silent, asks to close or a request fails. `secure` marks connections that arrived over TLS; their
// requests carry it. `admitted` is the slot of a connection its listener has already counted (the context's
// shares are then not asked again). The slot is marked busy from each request's head to the end of its answer, but
// for the time its body arrives, when a full service may ask it to give way: the body is then answered 503 with
// Retry-After and dropped. A connection that gave way closes after its answer.
// Never throws.
void serve(const std::shared_ptr<ByteStream>& stream, const std::string& remote, bool secure,
           const ServingContext& context, std::shared_ptr<ConnectionShares::Slot> admitted = nullptr);

}  // namespace tarnix
