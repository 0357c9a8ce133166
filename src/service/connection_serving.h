// Serving one connection: who may be served, the keep-alive request loop, the answers given before IPP, and the
// hand-over of every other request to the printers.
#pragma once

#include <chrono>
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
// reads requests one after another (keep-alive, pipelined bytes kept) and writes each answer, until the peer
// closes, stays silent, asks to close or a request fails. `secure` marks connections that arrived over TLS; their
// requests carry it. `admitted` is the slot of a connection its listener has already counted (the context's
// shares are then not asked again). The slot is marked busy from each request's head to the end of its answer.
// Never throws.
void serve(const std::shared_ptr<ByteStream>& stream, const std::string& remote, bool secure,
           const ServingContext& context, std::shared_ptr<ConnectionShares::Slot> admitted = nullptr);

}  // namespace tarnix
