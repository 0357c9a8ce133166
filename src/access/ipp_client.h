// The outgoing IPP client: one request per connection, to the CUPS scheduler over its Unix socket or TCP, or to a
// network printer over TCP or TLS, with our own IPP codec.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "access/certificate_trust.h"
#include "common/bytes.h"
#include "common/error.h"
#include "wire/byte_stream.h"
#include "wire/ipp_codec.h"
#include "wire/ipp_message.h"

namespace tarnix {

// Where requests go: a Unix-domain socket path, or a host (an IPv6 literal without brackets) and port.
class IPPEndpoint {
public:
    struct TCP {
        std::string host;
        uint16_t port = 631;
        bool operator==(const TCP&) const = default;
    };
    struct Unix {
        std::string path;
        bool operator==(const Unix&) const = default;
    };

    static IPPEndpoint tcp(std::string host, uint16_t port) { return IPPEndpoint(TCP{std::move(host), port}); }
    static IPPEndpoint unixSocket(std::string path) { return IPPEndpoint(Unix{std::move(path)}); }

    // "/path" is a socket; "[v6]:port", "host:port" and "host" (port 631) are TCP. A port that is empty or not a
    // 16-bit decimal number leaves the whole text as the host. Never fails.
    static IPPEndpoint parse(const std::string& text);

    const TCP* asTCP() const { return std::get_if<TCP>(&value_); }
    const Unix* asUnix() const { return std::get_if<Unix>(&value_); }

    // The path, or host ":" port (an IPv6 host without brackets).
    std::string description() const;

    bool operator==(const IPPEndpoint&) const = default;

private:
    explicit IPPEndpoint(std::variant<TCP, Unix> value) : value_(std::move(value)) {}
    std::variant<TCP, Unix> value_;
};

// The error of an exchange that reached the peer but did not give an IPP answer.
class IPPClientError : public Error {
public:
    enum class Kind { http, decoding, notAnswering };

    // "HTTP <status>", then ": " and the first 200 characters of the body when there is one.
    static IPPClientError http(int status, std::string body);
    // "bad IPP response: <decoder's text>"
    static IPPClientError decoding(const IPPDecodingError& error);

    // "<endpoint> isn't answering (no answer within <seconds> seconds)": the whole answer did not arrive in time.
    static IPPClientError notAnswering(const std::string& endpoint, int seconds);

    Kind kind() const noexcept { return kind_; }
    int status() const noexcept { return status_; }
    const std::string& body() const noexcept { return body_; }

private:
    IPPClientError(Kind kind, std::string message, int status, std::string body);

    Kind kind_;
    int status_;
    std::string body_;
};

struct IPPClient {
    struct TLSSettings {
        std::string serverName;  // the printer's host, the name its certificate is checked against
        TLSClient::Accept accept;
    };

    // Largest answer body taken from a peer.
    static constexpr int64_t kMaxResponseBody = 64 << 20;
    // How much of a refused answer's body goes into the error.
    static constexpr size_t kErrorBodyBytes = 512;

    IPPEndpoint endpoint;
    // Seconds: the receive time-out of each read, also given to the TLS connector, and the deadline of the whole
    // answer, counted from the end of the request. A peer that trickles its answer a byte at a time would
    // otherwise hold the calling thread for as long as it likes.
    int timeout;
    std::string hostHeader = "localhost";
    std::optional<int> connectTimeout;  // seconds, for TCP and TLS; absent: a blocking connect
    std::optional<TLSSettings> tls;     // when set, TCP endpoints are reached over TLS

    IPPClient(IPPEndpoint endpoint, int timeout) : endpoint(std::move(endpoint)), timeout(timeout) {}

    // An IPP/2.0 request with the next request-id: charset "utf-8", language "en", printer-uri and
    // requesting-user-name when given, then the operation attributes; a job group only when jobs is not empty.
    static IPPMessage request(uint16_t operation, const std::optional<std::string>& printerURI,
                              const std::optional<std::string>& user,
                              std::vector<IPPAttribute> operationAttributes = {},
                              std::vector<IPPAttribute> jobAttributes = {});

    // The process's request-ids: 1 first, never 0, wrapping from 4294967295 to 1.
    static uint32_t nextRequestID();

    // POSTs the message (and the document after it, not copied) to the path on a connection of its own, closed
    // afterwards, and returns the decoded answer whatever its IPP status. Throws the socket layer's SocketError,
    // TLSClientError, the reader's HTTPError, or IPPClientError (notAnswering when the answer is not complete within
    // `timeout` seconds).
    IPPMessage send(const IPPMessage& message, const std::string& path, const Bytes* document = nullptr) const;
    // As above, for a document held elsewhere (a view of a shared buffer): it goes out in pieces of
    // kDocumentPieceBytes, so only one piece is ever copied.
    IPPMessage send(const IPPMessage& message, const std::string& path, std::span<const uint8_t> document) const;
    // As above; `documentSent` becomes true once the whole request, document included, has gone out, so that a
    // caller can tell a printer that never got the job from one that stopped answering after taking it.
    IPPMessage send(const IPPMessage& message, const std::string& path, std::span<const uint8_t> document,
                    bool& documentSent) const;
    static constexpr size_t kDocumentPieceBytes = 256 << 10;

    // The request head: POST line, Host, Content-Type, Content-Length, User-Agent, Connection: close, empty line.
    std::string head(const std::string& path, size_t contentLength) const;

private:
    IPPMessage exchange(const IPPMessage& message, const std::string& path, size_t documentSize,
                        const std::function<void(ByteStream&)>& writeDocument) const;
};

}  // namespace tarnix
