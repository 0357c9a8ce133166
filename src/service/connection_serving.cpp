// The per-connection request loop and the refusals it answers itself.
#include "service/connection_serving.h"

#include <exception>
#include <utility>

#include "common/console.h"
#include "wire/http_reader.h"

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

enum class Step { goOn, stop };

// One request and its answer.
Step serveRequest(ByteStream& stream, HTTPRequestReader& reader, const std::string& remote, bool secure,
                  const ServingContext& context) {
    bool writing = false;
    try {
        std::optional<HTTPRequest> request = reader.next();
        if (!request) return Step::stop;
        request->secure = secure;

        std::optional<HTTPResponse> response;
        if (context.gate) {
            response = context.gate->refusal(*request, remote);
            if (!response) request->authenticatedUser = context.gate->authenticatedUser(*request, remote);
        }
        if (!response) {
            const bool profileAsked = context.profile && request->path() == ServingContext::kProfilePath &&
                                      (request->method == "GET" || request->method == "HEAD");
            response = profileAsked ? context.profile(*request) : context.respond(*request, remote);
        }
        // A 403 refusal always closes; after 401, 429 or 503 a client that asked to keep the connection may.
        const bool keepAlive = request->keepAlive() && response->status != 403;
        writing = true;
        stream.write(response->serialized(keepAlive));
        return keepAlive ? Step::goOn : Step::stop;
    } catch (const HTTPError& error) {
        if (error.kind() == HTTPError::Kind::bodyTooLarge) {
            // Printed even when quiet: the user wants to know why a document never arrived.
            console::line("refused a document from " + remote + ": larger than " +
                          std::to_string(reader.maxBodySize() / kMiB) + " MB");
            writeFinal(stream, HTTPResponse::text(413, "Payload Too Large",
                                                  "Documents may be at most " +
                                                      std::to_string(context.maxDocumentBytes / kMiB) + " MB.\n"));
            return Step::stop;
        }
        // The peer went away inside a request (or stayed silent past the head's time): nobody to answer.
        if (error.kind() == HTTPError::Kind::connectionClosed) return Step::stop;
        console::note("connection from " + remote + ": " + error.what());
        writeFinal(stream, HTTPResponse::text(400, "Bad Request", std::string(error.what()) + "\n"));
        return Step::stop;
    } catch (const std::exception& error) {
        console::note("connection from " + remote + ": " + error.what());
        // After a failed write the connection is broken or its peer has stopped reading: another answer would
        // only wait out the send time-out again.
        if (!writing) writeFinal(stream, HTTPResponse::text(400, "Bad Request", std::string(error.what()) + "\n"));
        return Step::stop;
    }
}

}  // namespace

void serve(const std::shared_ptr<ByteStream>& stream, const std::string& remote, bool secure,
           const ServingContext& context) {
    try {
        // Gives the gate back its count of this connection on every way out.
        struct Slot {
            ConnectionGate* gate = nullptr;
            const std::string& remote;
            ~Slot() {
                if (gate) gate->releaseConnection(remote);
            }
        } slot{nullptr, remote};
        if (context.gate) {
            const NetworkKind kind = context.gate->networkKind(remote);
            if (!context.gate->admitsConnection(remote, secure)) {
                console::note("refused a connection from " + remote + " (" + std::string(kind.text()) +
                              (secure ? "" : ", plain IPP") + ")");
                writeFinal(*stream, HTTPResponse::text(403, "Forbidden",
                                                       "This Tarnix does not accept printing from this network.\n"));
                return;
            }
            // Loopback peers are never counted: the machine's own tools must get through whatever the load.
            if (kind != NetworkKind::loopback) {
                if (!context.gate->admitConnection(remote)) {
                    writeFinal(*stream, HTTPResponse(503, "Service Unavailable", "text/plain; charset=utf-8",
                                                     bytesOf("Too many connections; try again in a minute.\n")));
                    return;
                }
                slot.gate = context.gate.get();
            }
        }
        HTTPRequestReader reader(stream, context.maxDocumentBytes + ServingContext::kAttributeAllowance);
        while (serveRequest(*stream, reader, remote, secure, context) == Step::goOn) {
        }
    } catch (const std::exception& error) {
        // Only the gate can throw here, and it should not; the connection ends without an answer.
        console::error("tarnixd: serving " + remote + " failed: " + error.what());
    }
}

}  // namespace tarnix
