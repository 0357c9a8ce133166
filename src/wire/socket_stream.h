// ByteStream over one connected stream socket (TCP or Unix-domain), and the connect helpers for outgoing ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "common/file_descriptor.h"
#include "wire/byte_stream.h"

namespace tarnix {

// Waits until `fd` is ready for `events` (or has an error or hang-up, which the next call on it reports), or until
// `deadline` has passed; without one, for as long as it takes. Every wait is rounded up to whole milliseconds and
// a wait the system ends early is waited again, so false never comes before the deadline. Keeps the waits of every
// stream over a socket (plain and TLS) alike. True when ready; throws SocketError::system(call, errno) when the
// wait itself fails.
bool waitUntilReady(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline,
                    const char* call);

// The error of the socket layer. The daemon and the control channel raise it for their own socket calls too.
class SocketError : public Error {
public:
    enum class Kind { system, resolve };

    // "<call> failed: <strerror text>", e.g. "connect failed: Connection refused".
    static SocketError system(std::string call, int errorNumber);
    // "cannot resolve <host>".
    static SocketError resolve(std::string host);

    Kind kind() const noexcept { return kind_; }
    // The failed call's name (system only).
    const std::string& call() const noexcept { return call_; }
    // The errno value (system only, 0 otherwise).
    int errorNumber() const noexcept { return errorNumber_; }
    // The host that did not resolve (resolve only).
    const std::string& host() const noexcept { return host_; }

private:
    SocketError(Kind kind, std::string message, std::string call, int errorNumber, std::string host);

    Kind kind_;
    std::string call_;
    int errorNumber_;
    std::string host_;
};

// Owns the descriptor and closes it exactly once when the last holder lets go. Used by one thread at a time,
// except close(), which another thread may call to end a connection that is waiting.
// Every stream is close-on-exec, never raises SIGPIPE, has TCP_NODELAY (where it applies), a receive time-out
// and a send time-out.
class SocketStream final : public ByteStream {
public:
    // How long one write may wait for the peer to take its bytes. A peer that stops reading must not hold a
    // connection's thread in send for ever: with one thread per connection, enough such peers would take every
    // connection the service allows.
    static constexpr int kSendTimeout = 120;

    // Takes ownership of a connected descriptor; the time-outs in whole seconds (0 waits forever). `sendStall`:
    // a write also fails once the peer has taken nothing of it for that long (0: only the send time-out counts).
    SocketStream(int fd, int receiveTimeout, int sendTimeout = kSendTimeout, int sendStall = 0);
    ~SocketStream() override = default;

    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    int fd() const noexcept { return fd_.get(); }

    // One receive of at most maxLength bytes; empty at the peer's close, after close() or when the receive
    // time-out passed. Throws SocketError "recv" on any other failure.
    Bytes read(size_t maxLength) override;

    // As read, waiting at most `wait` (or the receive time-out, when that is shorter, which then ends the stream)
    // for the first byte; absent when `wait` passed first.
    std::optional<Bytes> receiveWithin(size_t maxLength, std::chrono::milliseconds wait) override;

    // Sends every byte; throws SocketError "send" on failure (also when the peer has gone: no SIGPIPE), and
    // SocketError::system("send", ETIMEDOUT) when the bytes are not all taken within the send time-out, or the
    // peer takes none of them for the send stall. Part of the bytes may have been sent then. After a failed write
    // the connection is abandoned (see abandon()).
    void write(const Bytes& data) override { writePart(data); }
    void writePart(std::span<const uint8_t> data) override;

    // Whoever closes the connection last resets it instead of finishing it: what is still unsent is dropped at
    // once instead of being offered, for minutes, to a peer that does not read it, and the peer learns that the
    // connection is gone. For a connection given up on.
    void abandon();
    // The send stall in seconds; 0 when there is none.
    int sendStall() const noexcept { return sendStall_; }

    // Shuts the sending direction down (the peer reads the end of the stream after what was written); reads go on.
    void finishWrites() override;

    // Shuts both directions of the connection down: a read waiting in another thread returns empty bytes and
    // later writes fail. The descriptor itself is closed when the stream is released, so no other thread can
    // meet a reused descriptor number.
    void close() override;

    // Resolves host (name or literal) and tries each address in turn, each with the full connectTimeout when one
    // is given (seconds; below 1 gives up at once unless the connect completes immediately).
    // Throws SocketError resolve, or system "connect" with the last address's error.
    static std::shared_ptr<SocketStream> connect(const std::string& host, uint16_t port, int receiveTimeout,
                                                 std::optional<int> connectTimeout = std::nullopt);

    // Connects to the Unix-domain stream socket at path (at most 103 bytes, else ENAMETOOLONG).
    // Throws SocketError system "socket" or "connect".
    static std::shared_ptr<SocketStream> connectUnixPath(const std::string& path, int receiveTimeout);

private:
    const FileDescriptor fd_;
    const int receiveTimeout_;
    const int sendTimeout_;
    const int sendStall_;
};

}  // namespace tarnix
