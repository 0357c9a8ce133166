// The per-connection request loop and the refusals it answers itself.
#include "service/connection_serving.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "common/console.h"
#include "common/service_stop.h"
#include "wire/http_reader.h"
#include "wire/ipp_codes.h"

namespace tarnix {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// Writes a closing answer; its own failure is ignored, since the connection ends either way.
void writeFinal(ByteStream& stream, const HTTPResponse& response) {
    try {
        stream.write(response.serialized(false));
    } catch (const std::exception&) {
    }
}

// Connections in drain() now.
std::atomic<int> draining{0};

// Takes in, and throws away, what a client is still sending after an answer that refused its body, within
// kDrainTime and kDrainBytes, so that the answer reaches it before the connection closes; past kMaxDraining at
// once, nothing.
void drain(ByteStream& stream) {
    if (draining.fetch_add(1) >= ServingContext::kMaxDraining) {
        draining.fetch_sub(1);
        return;
    }
    struct Leave {
        ~Leave() { draining.fetch_sub(1); }
    } leave;
    const auto until = std::chrono::steady_clock::now() + ServingContext::kDrainTime;
    int64_t taken = 0;
    try {
        while (taken < ServingContext::kDrainBytes) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            const Bytes bytes = stream.readWithin(HTTPRequestReader::kReadSize, left);
            if (bytes.empty()) return;
            taken += static_cast<int64_t>(bytes.size());
        }
    } catch (const std::exception&) {
    }
}

}  // namespace

int drainingNow() { return std::min(draining.load(), ServingContext::kMaxDraining); }

void finishAndDrain(ByteStream& stream) {
    try {
        stream.finishWrites();
    } catch (const std::exception&) {
    }
    drain(stream);
}

namespace {

enum class Step { goOn, stop };

// One connection's lines about refusals, held to the context's pace.
struct RefusalConsole {
    const ServingContext& context;
    std::string client;

    // `always`: printed even when quiet.
    void print(const std::string& text, bool always = false) const {
        std::optional<std::string> line = text;
        if (context.refusalLines) line = context.refusalLines->line(client, text);
        if (!line) return;
        if (always) {
            console::line(*line);
        } else {
            console::note(*line);
        }
    }
};

// A request under way on its connection, from its head to the end of its answer: a restart's drain waits for it,
// when it came before the drain began.
class DrainTurn {
public:
    DrainTurn() = default;
    ~DrainTurn() {
        if (drain_) drain_->leave();
    }
    DrainTurn(const DrainTurn&) = delete;
    DrainTurn& operator=(const DrainTurn&) = delete;
    // Counts the request in, unless the drain has begun: false then. Without a drain, true.
    bool take(RequestDrain* drain) {
        if (drain == nullptr) return true;
        if (!drain->enter()) return false;
        drain_ = drain;
        return true;
    }

private:
    RequestDrain* drain_ = nullptr;
};

// Whether a request may have changed something beyond its answer: made or cancelled a job, kept a document. An
// answer to one is never ended to make room, stalled or not, since it is its client's only word of what became of
// it. Only what surely just reads is let off: GET and HEAD, and the IPP operations that read.
bool changesSomething(const HTTPRequest& request) {
    if (request.method == "GET" || request.method == "HEAD") return false;
    if (request.method != "POST" || request.body.size() < 4) return true;
    switch (static_cast<IPPOperationValue>(readBE16(request.body.data() + 2))) {
        case IPPOperation::validateJob:
        case IPPOperation::getJobAttributes:
        case IPPOperation::getJobs:
        case IPPOperation::getPrinterAttributes:
            return false;
        default:
            return true;
    }
}

// Reads a request's body with its connection marked as receiving one: a full service may ask it to give way, by
// its pace, until the body is whole. False when it gave way meanwhile: the request must not be handled. From then
// on the request is handled, and keeps its slot.
bool readBodyGivingWay(HTTPRequestReader& reader, HTTPRequest& request, ConnectionShares::Slot* slot) {
    if (!slot) {
        reader.readBody(request);
        return true;
    }
    if (reader.bodyPending()) slot->receiving();
    reader.readBody(request);
    return slot->handle();
}

// When a request being read must stop: the connection gave way to a newcomer, or a restart has begun and the
// request arrives slower than a phone sends, or is still arriving at its cut-off. Absent when none of these can
// happen.
std::function<bool()> requestStop(const std::shared_ptr<RequestDrain>& drain,
                                  const std::shared_ptr<ConnectionShares::Slot>& slot) {
    if (!drain && !slot) return nullptr;
    return [drain, slot] {
        if (slot && slot->gaveWay()) return true;
        if (!drain || !drain->begun()) return false;
        return drain->pastCutOff() || (slot && slot->slowerThanAPhone());
    };
}

// The answer to a connection that gave way to a newcomer while its request arrived (or before it could be
// handled): the one a newcomer finds no room with, so the client tries again later. Nothing of the request is
// kept or handled. Over a connection that was ended outright it goes nowhere, which is no matter.
void answerGaveWay(ByteStream& stream, const std::string& remote, const RefusalConsole& refusals) {
    refusals.print("connection from " + remote + ": its request gave way to another client; answered 503");
    answerAndFinish(stream, tooManyConnections());
}

// The answer to a request stopped by requestStop(): the restart's, unless the connection gave way.
void answerStopped(ByteStream& stream, const std::string& remote, const ServingContext& context,
                   ConnectionShares::Slot* slot, const RefusalConsole& refusals) {
    if (slot && slot->gaveWay() && !(context.drain && context.drain->begun())) {
        answerGaveWay(stream, remote, refusals);
        return;
    }
    answerAndFinish(stream, RequestDrain::answer());
}

// One request and its answer. The slot, when there is one, follows the request through its phases: its head,
// handled (after handle() said the connection still holds it), its body, handled again, its answer, and between
// requests once the answer is out.
Step serveRequest(ByteStream& stream, HTTPRequestReader& reader, const std::string& remote, bool secure,
                  const ServingContext& context, ConnectionShares::Slot* slot, const RefusalConsole& refusals) {
    bool writing = false;
    DrainTurn turn;
    // A closing answer that changed nothing: if its client does not read it, it may end for room.
    const auto answerFinally = [&](const HTTPResponse& response) {
        if (slot) slot->answering(false);
        writing = true;
        answerAndFinish(stream, response);
    };
    try {
        std::optional<HTTPRequest> request = reader.nextHead();
        if (!request) return Step::stop;
        const bool counted = turn.take(context.drain.get());
        request->secure = secure;
        // Chosen to give way before its request could be handled: it is not handled, whatever it asks.
        if (slot && !slot->handle()) {
            writing = true;
            answerGaveWay(stream, remote, refusals);
            return Step::stop;
        }
        // A restart is under way: the client tries again once the service is back, and nothing of its request
        // is taken in.
        if (!counted) {
            if (reader.bodyPending()) {
                answerFinally(RequestDrain::answer());
            } else {
                if (slot) slot->answering(false);
                writing = true;
                writeFinal(stream, RequestDrain::answer());
            }
            return Step::stop;
        }

        // The gate judges the request before its body is asked for ("100 Continue") or read, so that a client
        // it refuses cannot make the service take in a document. Only a request whose body may make it public
        // is judged after a body small enough to read first.
        std::optional<HTTPResponse> response;
        bool judged = false;
        if (context.gate) {
            const std::optional<int64_t> length = reader.pendingBodyLength();
            const bool byBody = context.gate->judgesByBody(*request) && length &&
                                *length <= ServingContext::kJudgedBodyLimit;
            if (!byBody) {
                response = context.gate->refusal(*request, remote);
                judged = true;
            }
        }
        if (response) {
            // A body left unread would be taken for the next request: the connection ends after this answer.
            const bool unread = reader.bodyPending();
            const bool keepAlive = request->keepAlive() && response->status != 403 && !unread;
            if (slot) slot->answering(false);
            writing = true;
            stream.write(response->serialized(keepAlive));
            if (unread) finishAndDrain(stream);
            if (slot) slot->answered();
            return keepAlive ? Step::goOn : Step::stop;
        }
        if (!readBodyGivingWay(reader, *request, slot)) {
            writing = true;
            answerGaveWay(stream, remote, refusals);
            return Step::stop;
        }
        if (context.gate && !judged) response = context.gate->refusal(*request, remote);
        const bool refused = response.has_value();
        if (context.gate && !response) request->authenticatedUser = context.gate->authenticatedUser(*request, remote);
        if (!response) {
            const bool profileAsked = context.profile && request->path() == ServingContext::kProfilePath &&
                                      (request->method == "GET" || request->method == "HEAD");
            response = profileAsked ? context.profile(*request) : context.respond(*request, remote);
        }
        // A 403 refusal always closes; after 401, 429 or 503 a client that asked to keep the connection may.
        // During a restart's drain every connection closes after its answer.
        const bool keepAlive = request->keepAlive() && response->status != 403 &&
                               !(context.drain && context.drain->begun()) && !(slot && slot->gaveWay());
        if (slot) slot->answering(!refused && changesSomething(*request));
        writing = true;
        stream.write(response->serialized(keepAlive));
        if (slot) slot->answered();
        return keepAlive ? Step::goOn : Step::stop;
    } catch (const BodyRefused& refused) {
        // No room on disk for the body, before it was read or as it grew: the client may send it again later,
        // unless it could never fit. Printed even when quiet, as for a document over the limit.
        refusals.print("refused a document from " + remote + ": " +
                           (refused.never() ? "larger than the disk has room for" : "no room on disk for now"),
                       true);
        const std::string text = std::string(refused.what()) + ".\n";
        if (refused.never()) {
            answerFinally(HTTPResponse::text(413, "Payload Too Large", text));
        } else {
            answerFinally(HTTPResponse(503, "Service Unavailable", "text/plain; charset=utf-8", bytesOf(text),
                                       {{"Retry-After", std::to_string(refused.retryAfterSeconds())}}));
        }
        return Step::stop;
    } catch (const HTTPError& error) {
        if (error.kind() == HTTPError::Kind::bodyTooLarge) {
            // Printed even when quiet: the user wants to know why a document never arrived. It names the figure
            // the answer names; the body may be larger by the room for the attributes.
            refusals.print("refused a document from " + remote + ": larger than " +
                               std::to_string(context.maxDocumentBytes / kMiB) + " MB",
                           true);
            answerFinally(HTTPResponse::text(
                413, "Payload Too Large",
                "Documents may be at most " + std::to_string(context.maxDocumentBytes / kMiB) + " MB.\n"));
            return Step::stop;
        }
        if (error.kind() == HTTPError::Kind::bodyTooSlow) {
            // The slot goes to clients that send: a body this slow holds a connection without ever arriving.
            refusals.print("connection from " + remote + ": " + error.what() + "; closed");
            answerFinally(HTTPResponse::text(408, "Request Timeout", std::string(error.what()) + ".\n"));
            return Step::stop;
        }
        // The peer went away inside a request (or stayed silent past the head's time): nobody to answer.
        if (error.kind() == HTTPError::Kind::connectionClosed) return Step::stop;
        refusals.print("connection from " + remote + ": " + error.what());
        answerFinally(HTTPResponse::text(400, "Bad Request", std::string(error.what()) + "\n"));
        return Step::stop;
    } catch (const ServiceStopping&) {
        // The request was still arriving at the restart's cut-off, or too slowly for a restart, or it gave way to
        // a newcomer.
        if (slot) slot->answering(false);
        answerStopped(stream, remote, context, slot, refusals);
        return Step::stop;
    } catch (const std::system_error& error) {
        // The body could not be kept (a full disk): the service's failure, not the client's. The reader has read
        // the rest of the body, so the client is ready for the answer.
        refusals.print("connection from " + remote + ": " + error.what(), true);
        if (!writing) {
            answerFinally(HTTPResponse(503, "Service Unavailable", "text/plain; charset=utf-8",
                                       bytesOf(std::string(error.what()) + ".\n"), {{"Retry-After", "60"}}));
        }
        return Step::stop;
    } catch (const std::exception& error) {
        refusals.print("connection from " + remote + ": " + error.what());
        // After a failed write the connection is broken or its peer has stopped reading: another answer would
        // only wait out the send time-out again.
        if (!writing) answerFinally(HTTPResponse::text(400, "Bad Request", std::string(error.what()) + "\n"));
        return Step::stop;
    }
}

}  // namespace

HTTPResponse tooManyConnections() {
    return HTTPResponse(503, "Service Unavailable", "text/plain; charset=utf-8",
                        bytesOf("Too many connections; try again in a minute.\n"), {{"Retry-After", "60"}});
}

void answerAndFinish(ByteStream& stream, const HTTPResponse& response) {
    writeFinal(stream, response);
    finishAndDrain(stream);
}

void RequestDrain::begin(Clock::time_point cutOff) {
    std::lock_guard lock(mutex_);
    if (begun_) return;
    begun_ = true;
    cutOff_ = cutOff;
}

bool RequestDrain::begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
}

bool RequestDrain::pastCutOff() const {
    std::lock_guard lock(mutex_);
    return begun_ && Clock::now() >= cutOff_;
}

bool RequestDrain::waitUntilIdle(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, until, [this] { return underWay_ == 0; });
}

int64_t RequestDrain::underWay() const {
    std::lock_guard lock(mutex_);
    return underWay_;
}

bool RequestDrain::enter() {
    std::lock_guard lock(mutex_);
    if (begun_) return false;
    ++underWay_;
    return true;
}

void RequestDrain::leave() {
    std::lock_guard lock(mutex_);
    if (--underWay_ == 0) idle_.notify_all();
}

void RequestDrain::handOver() {
    std::lock_guard lock(mutex_);
    if (begun_ && !handedOverAt_) handedOverAt_ = Clock::now();
}

bool RequestDrain::endsWaiting(bool answeredBefore, Clock::time_point servedFrom) const {
    std::lock_guard lock(mutex_);
    if (!handedOverAt_) return false;
    return answeredBefore || Clock::now() >= std::max(*handedOverAt_, servedFrom) + kFirstRequestWait;
}

HTTPResponse RequestDrain::answer() {
    return HTTPResponse(503, "Service Unavailable", "text/plain; charset=utf-8",
                        bytesOf("Tarnix is restarting; try again in a few seconds.\n"),
                        {{"Retry-After", std::to_string(kRetryAfter.count())}});
}

void serve(const std::shared_ptr<ByteStream>& stream, const std::string& remote, bool secure,
           const ServingContext& context, std::shared_ptr<ConnectionShares::Slot> admitted) {
    try {
        const RefusalConsole refusals{.context = context,
                                      .client = context.gate ? context.gate->connectionKey(remote) : remote};
        if (context.gate && !context.gate->admitsConnection(remote, secure)) {
            const NetworkKind kind = context.gate->networkKind(remote);
            refusals.print("refused a connection from " + remote + " (" + std::string(kind.text()) +
                           (secure ? "" : ", plain IPP") + ")");
            writeFinal(*stream, HTTPResponse::text(403, "Forbidden",
                                                   "This Tarnix does not accept printing from this network.\n"));
            return;
        }
        // Given back on every way out, when the last holder lets go.
        std::shared_ptr<ConnectionShares::Slot> slot = std::move(admitted);
        if (!slot && context.shares) {
            slot = context.shares->admitConnection(stream, remote, context.gate.get());
            if (!slot) {
                answerAndFinish(*stream, tooManyConnections());
                return;
            }
        }
        // Reads and writes mark the connection active, so that the idlest ones give way when the service is full.
        std::shared_ptr<ByteStream> served = stream;
        if (slot) served = std::make_shared<ActivityStream>(stream, slot);
        HTTPRequestReader reader(served, context.maxDocumentBytes + ServingContext::kAttributeAllowance, {},
                                 context.bodyPace);
        if (context.bodies) {
            reader.storeBodiesIn(context.bodies, BodyOwner{.client = refusals.client, .neighbourhood = neighbourhoodKey(remote)});
        }
        if (auto stop = requestStop(context.drain, slot)) reader.stopRequestsWhen(std::move(stop));
        // Each request on a kept-alive connection has had its answer when the next is waited for.
        bool answered = false;
        if (context.drain) {
            reader.stopWaitingWhen([drain = context.drain, &answered, servedFrom = RequestDrain::Clock::now()] {
                return drain->endsWaiting(answered, servedFrom);
            });
        }
        while (serveRequest(*served, reader, remote, secure, context, slot.get(), refusals) == Step::goOn) {
            answered = true;
        }
    } catch (const std::exception& error) {
        // Only the gate can throw here, and it should not; the connection ends without an answer.
        console::error("tarnixd: serving " + remote + " failed: " + error.what());
    }
}

}  // namespace tarnix
