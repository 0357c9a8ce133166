// TLS over one TCP connection with OpenSSL 3: the stream both the IPPS listener and the TLS client hand out, the
// server's context made from the service's PKCS#12 bundle, and client connections to printers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "access/certificate_trust.h"
#include "common/bytes.h"
#include "common/error.h"
#include "wire/byte_stream.h"
#include "wire/socket_stream.h"

struct ssl_st;
struct ssl_ctx_st;

namespace tarnix {

// The error of the TLS server's set-up.
class TLSError : public Error {
public:
    // "TLS setup failed: <text>"
    static TLSError setup(std::string text);

private:
    explicit TLSError(std::string message) : Error(std::move(message)) {}
};

// An OpenSSL context shared by many connections (OpenSSL makes SSL_CTX safe to share once set up).
class TLSContext {
public:
    ~TLSContext();
    TLSContext(const TLSContext&) = delete;
    TLSContext& operator=(const TLSContext&) = delete;

    // The server context of the IPPS listener: the identity of the PKCS#12 bundle, TLS 1.2 at least, no client
    // certificates asked for. Throws TLSError "could not load <path> (<code>)" when the bundle cannot be read or
    // opened with the passphrase, or the OpenSSL error of the file read.
    static std::shared_ptr<TLSContext> server(const std::filesystem::path& bundle, const std::string& passphrase);

    // The client context: TLS 1.2 at least; certificates are checked against the system's trust store, or the
    // given PEM file of CA certificates instead (tests make their own CA).
    static std::shared_ptr<TLSContext> client(const std::optional<std::filesystem::path>& caFile = std::nullopt);

    ssl_ctx_st* native() const noexcept { return context_; }

private:
    explicit TLSContext(ssl_ctx_st* context) : context_(context) {}
    ssl_ctx_st* context_;
};

// One TLS connection over a socket stream, which keeps owning the descriptor (so the listener that made it can
// still close it). Reads and writes are for one thread at a time; close may come from any thread and makes a
// waiting read return.
class TLSStream final : public ByteStream {
public:
    // How long a server-side handshake may take before the connection is dropped. A phone's takes two round trips
    // and well under a second, a few seconds on a poor Wi-Fi with a packet lost and sent again; one that stalls
    // holds a thread and, until then, a connection slot or a refusal's turn.
    static constexpr std::chrono::seconds kHandshakeTimeout{10};
    // How long one write may wait for the peer to take the bytes.
    static constexpr std::chrono::seconds kWriteTimeout{120};
    // How long finishWrites() may wait for the socket to take the close_notify.
    static constexpr std::chrono::seconds kFinishTimeout{5};

    ~TLSStream() override;
    TLSStream(const TLSStream&) = delete;
    TLSStream& operator=(const TLSStream&) = delete;

    // Server side: runs the handshake on an accepted socket within handshakeTimeout. Absent when the handshake
    // fails or times out (the socket is then closed); failure receives the reason.
    static std::shared_ptr<TLSStream> accept(std::shared_ptr<SocketStream> socket,
                                             const std::shared_ptr<TLSContext>& context, int receiveTimeout,
                                             std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout,
                                             std::string* failure = nullptr);

    // Client side, the TLS connector of the IPP client: connects to host and port, names serverName for SNI
    // unless it is an address literal, evaluates the leaf certificate against the context's trust store for that
    // name (or address) and lets accept decide. Everything must be ready within the connect time-out (25 s when
    // absent) plus 5 s. Throws TLSClientError: refused with the certificate accept said no to, handshake with
    // the reason ("bad port 0", the socket error, OpenSSL's reason or "the printer didn't answer").
    static std::shared_ptr<TLSStream> connect(const std::string& host, uint16_t port, const std::string& serverName,
                                              int timeout, std::optional<int> connectTimeout,
                                              const TLSClient::Accept& accept,
                                              const std::shared_ptr<TLSContext>& context = nullptr);

    // Installs connect, with the system's trust store, as the process's TLS connector.
    static void installConnector();

    // Whether the text is an IPv4 or IPv6 address literal (inet_pton).
    static bool isAddress(const std::string& text);

    // At least 1 and at most maxLength bytes; empty at the peer's close, after close(), on any error and when
    // the receive time-out passes (which also closes the stream). Never throws.
    Bytes read(size_t maxLength) override;

    // As read, but gives up without closing, absent, once `wait` has passed (when that comes before the receive
    // time-out). Waits as long as a plain socket stream does: never less than `wait`.
    std::optional<Bytes> receiveWithin(size_t maxLength, std::chrono::milliseconds wait) override;

    // Throws SocketError "send" with ETIMEDOUT when the peer does not take the bytes within 120 s, with the
    // error number of a broken connection otherwise.
    void write(const Bytes& data) override;

    // Sends close_notify (waiting at most kFinishTimeout for the socket to take it) and shuts the socket's
    // sending direction down; reads go on until the peer's end. Later writes fail.
    void finishWrites() override;

    // Ends the connection at once (a close_notify when no read or write is running); later reads are empty and
    // writes fail. Safe to call more than once.
    void close() override;

    // The negotiated protocol, e.g. "TLSv1.3".
    std::string protocol() const;

private:
    TLSStream(std::shared_ptr<SocketStream> socket, ssl_st* ssl, int receiveTimeout);
    static ssl_st* newSSL(const std::shared_ptr<TLSContext>& context, int fd);
    std::optional<Bytes> readUntil(size_t maxLength, std::optional<std::chrono::milliseconds> wait);

    enum class Outcome { done, timedOut, closed, failed };
    // Runs one OpenSSL call until it completes, waiting on the socket for what it asks for, up to the deadline.
    template <class Call>
    Outcome drive(Call call, std::optional<std::chrono::steady_clock::time_point> deadline, int* sslError);

    const std::shared_ptr<SocketStream> socket_;
    const int fd_;
    ssl_st* const ssl_;
    const int receiveTimeout_;
    std::atomic<bool> closed_{false};
    std::mutex io_;  // held while OpenSSL runs on ssl_, so close() sends close_notify only when nothing else does
};

}  // namespace tarnix
