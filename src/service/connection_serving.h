// Serving one connection: who may be served, the keep-alive request loop, the answers given before IPP, and the
// hand-over of every other request to the printers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access/network_kind.h"
#include "service/connection_shares.h"
#include "wire/byte_stream.h"
#include "wire/http_message.h"
#include "wire/http_reader.h"

namespace tarnix {

// What serving asks of the access gate: whether a peer's network may print, the connection limits and the
// refusals of single requests (rate limit, printing password). The service's gate implements it.
class ConnectionGate {
public:
    virtual ~ConnectionGate() = default;
    // Every method is one a wrapper must implement: a default here would silently drop what the wrapped gate says.
    // False: the connection is answered 403 and closed.
    virtual bool admitsConnection(const std::string& remote, bool secure) = 0;
    // The kind of network an address belongs to, as the gate classifies it.
    virtual NetworkKind networkKind(const std::string& remote) = 0;
    // Counts one connection of a peer that is not on loopback; false (over a limit) is answered 503.
    virtual bool admitConnection(const std::string& remote) = 0;
    // Gives back what admitConnection counted, once, when the connection ends.
    virtual void releaseConnection(const std::string& remote) = 0;
    // The answer refusing this request, or absent when it may go on. Asked once per request: on its line and
    // headers alone (the body not yet read, so a refused upload is never taken in), or, where judgesByBody()
    // says so and the body is small, on the whole request.
    virtual std::optional<HTTPResponse> refusal(const HTTPRequest& request, const std::string& remote) = 0;
    // Whether what a request's body asks may change refusal()'s answer (a request served without the password
    // because of the operation in its body). Such a request, when its body is small, is judged once that body
    // has been read; with a larger body, or one of unknown length, it is judged on its head alone.
    virtual bool judgesByBody(const HTTPRequest& head) = 0;
    // The key a client's connections are counted by.
    virtual std::string connectionKey(const std::string& remote) = 0;
    // The user whose printing password a request that refusal() let through carried, so that the jobs it makes are
    // theirs wherever they print from next; absent when no password was given or none was asked for.
    virtual std::optional<std::string> authenticatedUser(const HTTPRequest& request, const std::string& remote) = 0;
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
    // absent: the gate's admitConnection() counts them (loopback exempt).
    std::shared_ptr<ConnectionShares> shares;
    // The slowest a request body may come in.
    HTTPRequestReader::BodyPace bodyPace = HTTPRequestReader::kDefaultBodyPace;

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
};

// Serves one connection to its end: checks the peer with the gate (and counts it in the context's shares), then
// reads requests one after another
// (keep-alive, pipelined bytes kept) and writes each answer, until the peer closes, stays silent, asks to close
// or a request fails. `secure` marks connections that arrived over TLS; their requests carry it. Never throws.
void serve(const std::shared_ptr<ByteStream>& stream, const std::string& remote, bool secure,
           const ServingContext& context);

}  // namespace tarnix
