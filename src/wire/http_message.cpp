// HTTP request accessors, response construction and serialization, and the HTTP error texts.
#include "wire/http_message.h"

#include <utility>

#include "common/text.h"
#include "wire/ipp_codec.h"
#include "wire/ipp_message.h"

namespace tarnix {

namespace {

void appendLine(Bytes& out, std::string_view line) {
    append(out, line);
    append(out, "\r\n");
}

}  // namespace

// Only the asked name is lowered; stored names are compared as they stand, so a request built by
// hand needs lower-case names to be found.
std::optional<std::string> HTTPRequest::header(std::string_view name) const {
    const std::string wanted = text::asciiLowercased(name);
    for (const auto& h : headers) {
        if (h.name == wanted) return h.value;
    }
    return std::nullopt;
}

std::string HTTPRequest::path() const {
    const auto query = target.find('?');
    if (query == std::string::npos) return target;
    // A target that begins with "?" has nothing before it; what follows is taken as the path then.
    if (query == 0) return target.substr(1);
    // Cuts at the first "?": "/ipp/print?a?b" gives "/ipp/print".
    return target.substr(0, query);
}

bool HTTPRequest::keepAlive() const {
    // A missing Connection header reads as an empty string, which matches neither word below:
    // HTTP/1.0 then closes and other versions stay open. The search is by substring, so
    // "Keep-Alive, Upgrade" counts as "keep-alive".
    const std::string connection = text::asciiLowercased(header("connection").value_or(""));
    if (version == "HTTP/1.0") return connection.find("keep-alive") != std::string::npos;
    return connection.find("close") == std::string::npos;
}

HTTPResponse::HTTPResponse(int status, std::string reason, std::optional<std::string> contentType, Bytes body,
                           HTTPHeaders headers)
    : status(status), reason(std::move(reason)), body(std::move(body)) {
    // The parameter `headers` hides the member of the same name, hence `this->` here and in the
    // loop.
    if (contentType) this->headers.push_back({"Content-Type", std::move(*contentType)});
    for (auto& h : headers) this->headers.push_back(std::move(h));
}

HTTPResponse HTTPResponse::text(int status, std::string reason, std::string_view text) {
    return HTTPResponse(status, std::move(reason), std::string("text/plain; charset=utf-8"), bytesOf(text));
}

HTTPResponse HTTPResponse::ipp(const IPPMessage& message) {
    return HTTPResponse(200, "OK", std::string("application/ipp"), IPPEncoder::encode(message));
}

Bytes HTTPResponse::serialized(bool keepAlive) const {
    Bytes out;
    // Only a first guess at the room for the head; longer headers make the buffer grow.
    out.reserve(128 + body.size());
    appendLine(out, "HTTP/1.1 " + std::to_string(status) + " " + reason);
    for (const auto& h : headers) appendLine(out, h.name + ": " + h.value);
    // Written for an empty body too, as 0, so that the client of a kept-alive connection knows
    // where the answer ends. This line and the next two follow whatever `headers` holds, so a
    // caller that sets one of them there sends it twice.
    appendLine(out, "Content-Length: " + std::to_string(body.size()));
    appendLine(out, keepAlive ? "Connection: keep-alive" : "Connection: close");
    appendLine(out, "Server: Tarnix");
    append(out, "\r\n");
    append(out, body);
    return out;
}

HTTPError::HTTPError(Kind kind, std::string message, std::string text, int64_t limit)
    : Error(std::move(message)), kind_(kind), text_(std::move(text)), limit_(limit) {}

HTTPError HTTPError::malformedRequestLine(std::string line) {
    // Built before `line` is moved into the error, which would leave nothing to quote.
    std::string message = "Malformed request line: " + line;
    return HTTPError(Kind::malformedRequestLine, std::move(message), std::move(line), 0);
}

HTTPError HTTPError::malformedHeader(std::string text) {
    std::string message = "Malformed header: " + text;
    return HTTPError(Kind::malformedHeader, std::move(message), std::move(text), 0);
}

HTTPError HTTPError::bodyTooLarge(int64_t limit) {
    // The limit goes both into the message and into limit(), so a handler need not parse the text.
    return HTTPError(Kind::bodyTooLarge, "Request body larger than " + std::to_string(limit) + " bytes", "", limit);
}

HTTPError HTTPError::bodyTooSlow(int64_t bytesPerSecond) {
    // The rate appears in the message only and limit() stays 0, so two of these errors with
    // different rates compare equal.
    return HTTPError(Kind::bodyTooSlow,
                     "Request body slower than " + std::to_string(bytesPerSecond) + " bytes a second", "", 0);
}

HTTPError HTTPError::connectionClosed() { return HTTPError(Kind::connectionClosed, "Connection closed", "", 0); }

HTTPError HTTPError::malformedChunk() { return HTTPError(Kind::malformedChunk, "Malformed chunked body", "", 0); }

HTTPError HTTPError::headersTooLarge() {
    return HTTPError(Kind::headersTooLarge, "Request headers too large", "", 0);
}

}  // namespace tarnix
