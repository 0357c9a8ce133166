// HTTP/1.1 requests and responses as values, the bytes a response is written as, and the HTTP layer's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/shared_bytes.h"
#include "wire/byte_stream.h"

namespace tarnix {

struct IPPMessage;

// One header line. Requests keep names lower-cased and values trimmed; responses keep names as given.
struct HTTPHeader {
    std::string name;
    std::string value;

    bool operator==(const HTTPHeader&) const = default;
};

using HTTPHeaders = std::vector<HTTPHeader>;

// One HTTP/1.1 request as the request reader produced it.
struct HTTPRequest {
    std::string method;   // exactly as sent, e.g. POST
    std::string target;   // exactly as sent, query included
    std::string version;  // exactly as sent, e.g. HTTP/1.1
    HTTPHeaders headers;  // arrival order, duplicates kept; names lower-cased, values trimmed
    // Chunked framing removed; empty when there is none. Shared, never copied: a document inside it is handed
    // on as a view of these bytes.
    SharedBytes body;
    // An IPP request too large to hold in memory: its document, taken out of `body` (which then ends with the
    // attributes' end tag) into a file of the body store; empty otherwise. See BodyStore.
    SharedBytes spilledDocument;
    bool secure = false;  // arrived over TLS; set by the daemon for its IPPS connections
    // The user the printing password was given for; set by the access gate once it has checked the password.
    std::optional<std::string> authenticatedUser = std::nullopt;

    // The value of the first header with this name (asked for in any case), or absent.
    std::optional<std::string> header(std::string_view name) const;

    // The target without its query; nothing is percent-decoded.
    std::string path() const;

    // Whether the connection stays open after the answer: HTTP/1.0 only with "keep-alive" in Connection,
    // every other version unless Connection contains "close".
    bool keepAlive() const;
};

// One HTTP/1.1 response. Serialization adds Content-Length, Connection and Server; bodies are never chunked.
struct HTTPResponse {
    int status = 200;
    std::string reason = "OK";
    HTTPHeaders headers;  // written in this order; names keep their case
    Bytes body;

    HTTPResponse() = default;
    // A given content type becomes the first header, before the given ones.
    HTTPResponse(int status, std::string reason, std::optional<std::string> contentType, Bytes body,
                 HTTPHeaders headers = {});

    // A short plain-text answer ("text/plain; charset=utf-8").
    static HTTPResponse text(int status, std::string reason, std::string_view text);

    // 200 OK with the encoded IPP message as an "application/ipp" body.
    static HTTPResponse ipp(const IPPMessage& message);

    // The exact bytes to write: status line, headers, Content-Length, Connection, Server, empty line, body.
    Bytes serialized(bool keepAlive) const;

    bool operator==(const HTTPResponse&) const = default;
};

// The error of the HTTP layer, raised by the request reader. The connection loop answers bodyTooLarge with 413.
class HTTPError : public Error {
public:
    enum class Kind {
        malformedRequestLine,
        malformedHeader,
        bodyTooLarge,
        bodyTooSlow,
        connectionClosed,
        malformedChunk,
        headersTooLarge,
    };

    static HTTPError malformedRequestLine(std::string line);
    static HTTPError malformedHeader(std::string text);
    static HTTPError bodyTooLarge(int64_t limit);
    // The body came in slower than `bytesPerSecond` over a whole measuring window.
    static HTTPError bodyTooSlow(int64_t bytesPerSecond);
    static HTTPError connectionClosed();
    static HTTPError malformedChunk();
    static HTTPError headersTooLarge();

    Kind kind() const noexcept { return kind_; }
    // The offending line or value of malformedRequestLine and malformedHeader; empty for the other cases.
    const std::string& text() const noexcept { return text_; }
    // The body limit of bodyTooLarge; 0 for the other cases.
    int64_t limit() const noexcept { return limit_; }

    bool operator==(const HTTPError& other) const {
        return kind_ == other.kind_ && text_ == other.text_ && limit_ == other.limit_;
    }

private:
    HTTPError(Kind kind, std::string message, std::string text, int64_t limit);

    Kind kind_;
    std::string text_;
    int64_t limit_;
};

}  // namespace tarnix
