// The plain TCP listener (plain IPP, and under IPPS the TLS one): binds the port (or takes over a listening socket a
// restart in place kept open) and hands every accepted connection to a handler on a thread of its own.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/file_descriptor.h"
#include "wire/byte_stream.h"

namespace tarnix {

class SocketServer final {
public:
    // Called on the connection's own thread; the connection ends when it returns.
    using Handler = std::function<void(const std::shared_ptr<ByteStream>& stream, const std::string& remote)>;

    // A read waiting longer than this ends the connection as if the peer had closed it: idle kept-alive
    // connections are dropped after it.
    static constexpr int kReceiveTimeout = 60;
    // A client that takes nothing of an answer for this long is not reading it: the answer fails and the
    // connection ends, instead of holding its thread and slot for the whole send time-out. Long enough for a
    // phone's Wi-Fi to wake and retransmit.
    static constexpr int kSendStall = 10;
    static constexpr int kBacklog = 64;
    // Accept failures (most often: out of descriptors) are reported at most once in this many seconds.
    static constexpr int kAcceptReportInterval = 60;

    enum class Bind {
        // IPv6 any-address, dual stack (IPv4 peers arrive as IPv4-mapped addresses); IPv4 any-address when
        // IPv6 is not to be had. What the service listens on.
        everyAddress,
        // 127.0.0.1 only: tests and benchmarks, whose traffic stays on this machine.
        loopback,
    };

    // Not bound yet. Port 0 lets the system choose (read it back from port() after start()).
    explicit SocketServer(uint16_t port, Bind bind = Bind::everyAddress);
    // stop().
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // A listening socket kept open across a restart in place, for start() to take over instead of binding: the
    // connections waiting in its queue are served, and none is refused while the new image starts. Call before
    // start(); start() takes it only when it is a listening TCP socket bound as this server would bind (family,
    // any address or loopback, dual stack, the requested port, which must not be 0), and closes it otherwise.
    void offer(FileDescriptor handedOver) { offered_ = std::move(handedOver); }

    // Binds and listens, or takes over the socket offered. Throws SocketError ("socket", "bind" or "listen").
    void start();

    // The accept loop: every accepted connection becomes a SocketStream owning the descriptor, handed with the
    // peer's numeric address to `handler` on a new thread with a 1 MiB stack. The stream is released, and its
    // socket closed, when the handler returns. Returns only after stop().
    void run(Handler handler);

    // Stops accepting, closes every open connection (their reads return at once) and waits for run() and the
    // connection threads to end. Safe from any thread but a connection's own; idempotent.
    void stop();

    // For a restart in place: stops taking connections from the queue and returns once the accept loop has
    // stopped; the listening socket stays open, its queue with it, for the fresh start to take over. The
    // connections taken so far are served on, and run() does not return (until stop()). Idempotent.
    void stopAccepting();
    // Waits until every connection taken has ended, or until `until`; true when none is left.
    bool waitForConnections(std::chrono::steady_clock::time_point until);
    // Connections taken whose handler has not returned yet.
    size_t openConnections();

    // The bound port (after start()).
    uint16_t port() const noexcept { return port_; }
    // The listening descriptor; -1 until start() succeeds.
    int listenFD() const noexcept { return listener_.get(); }
    // Empty until bound, then "[::]:", "0.0.0.0:" or "127.0.0.1:" followed by the port.
    const std::string& boundDescription() const noexcept { return boundDescription_; }
    // Connections accepted so far.
    uint64_t connectionsAccepted() const noexcept { return accepted_.load(); }

    // The numeric host of a socket address; "unknown" when it has none. IPv4 peers on the dual-stack socket
    // appear as dotted quads, without "::ffff:"; link-local peers without their interface scope.
    static std::string describe(const sockaddr* address, socklen_t length);

private:
    struct Connection {
        pthread_t thread{};
        // Held weakly: the connection's thread owns the stream; stop() only closes it while it lives.
        std::weak_ptr<ByteStream> stream;
        std::atomic<bool> done{false};
    };

    void startConnection(int fd, const std::string& remote, const Handler& handler);
    // Takes the offered socket when it is one this server would have bound; false (and closed) otherwise.
    bool takeOffered();
    // Sets what start() leaves: the port read back, the description and the non-blocking accept.
    void listening(const std::string& prefix);
    // Joins the threads of connections that have ended; caller holds lock_.
    void reapFinished();
    // Ends the accept loop's wait in poll().
    void wake();
    // Reports an accept failure, at most once per kAcceptReportInterval.
    void reportAcceptFailure(int errorNumber);

    const uint16_t requestedPort_;
    const Bind bind_;
    uint16_t port_ = 0;
    FileDescriptor listener_;
    FileDescriptor offered_;
    // Wakes the accept loop for stop() and stopAccepting(); made by start().
    FileDescriptor wake_;
    std::string boundDescription_;
    std::atomic<bool> stopping_{false};
    // False once stopAccepting() was called; written under lock_.
    std::atomic<bool> accepting_{true};
    std::atomic<uint64_t> accepted_{0};
    int64_t lastAcceptReport_ = 0;  // steady-clock seconds; touched by the accept loop only

    std::mutex lock_;  // guards every field below
    std::condition_variable runEnded_;
    // Told when a connection's handler returns.
    std::condition_variable connectionEnded_;
    bool running_ = false;
    // The accept loop has ended (it then waits for stop()).
    bool acceptLoopEnded_ = false;
    std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace tarnix
