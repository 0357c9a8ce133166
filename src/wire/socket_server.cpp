// The plain IPP listener: dual-stack bind with an IPv4 fallback, the accept loop and one thread per connection.
#include "wire/socket_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "common/console.h"
#include "support/open_files.h"
#include "wire/connection_thread.h"
#include "wire/socket_stream.h"

namespace tarnix {

namespace {

int64_t steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A listening socket of one family, or the SocketError of the step that failed.
FileDescriptor bindSocket(int family, const sockaddr* address, socklen_t length) {
    FileDescriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw SocketError::system("socket", errno);
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
        // Dual stack: IPv4 peers reach the same socket as IPv4-mapped addresses.
        const int zero = 0;
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
            throw SocketError::system("setsockopt", errno);
        }
    }
    if (::bind(fd.get(), address, length) != 0) throw SocketError::system("bind", errno);
    return fd;
}

}  // namespace

SocketServer::SocketServer(uint16_t port, Bind bind) : requestedPort_(port), bind_(bind) {}

SocketServer::~SocketServer() { stop(); }

void SocketServer::start() {
    if (!wake_) {
        wake_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_) throw SocketError::system("eventfd", errno);
    }
    if (takeOffered()) return;
    std::string prefix;
    if (bind_ == Bind::everyAddress) {
        try {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_any;
            address.sin6_port = htons(requestedPort_);
            listener_ = bindSocket(AF_INET6, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            prefix = "[::]:";
        } catch (const SocketError&) {
            // No IPv6 on this machine (or the port is taken there): IPv4 alone, whose failure is the one reported.
        }
    }
    if (!listener_) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(bind_ == Bind::loopback ? INADDR_LOOPBACK : INADDR_ANY);
        address.sin_port = htons(requestedPort_);
        listener_ = bindSocket(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        prefix = bind_ == Bind::loopback ? "127.0.0.1:" : "0.0.0.0:";
    }
    if (::listen(listener_.get(), kBacklog) != 0) {
        const int error = errno;
        listener_.reset();
        throw SocketError::system("listen", error);
    }
    listening(prefix);
}

bool SocketServer::takeOffered() {
    // Closed on every way out unless taken: a socket of another port or kind would hold its queue for nobody.
    FileDescriptor offered = std::move(offered_);
    if (!offered || requestedPort_ == 0) return false;
    const auto option = [&offered](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        return ::getsockopt(offered.get(), level, name, &value, &length) == 0 ? value : -1;
    };
    if (option(SOL_SOCKET, SO_TYPE) != SOCK_STREAM || option(SOL_SOCKET, SO_ACCEPTCONN) != 1 ||
        option(SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP) {
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(offered.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
    std::string prefix;
    if (bound.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(bound);
        // Only the dual-stack any-address socket start() binds: one that left IPv4 peers out would shut them out.
        if (bind_ != Bind::everyAddress || !IN6_IS_ADDR_UNSPECIFIED(&address.sin6_addr) ||
            option(IPPROTO_IPV6, IPV6_V6ONLY) != 0 || ntohs(address.sin6_port) != requestedPort_) {
            return false;
        }
        prefix = "[::]:";
    } else if (bound.ss_family == AF_INET) {
        const auto& address = reinterpret_cast<const sockaddr_in&>(bound);
        const uint32_t wanted = bind_ == Bind::loopback ? INADDR_LOOPBACK : INADDR_ANY;
        if (ntohl(address.sin_addr.s_addr) != wanted || ntohs(address.sin_port) != requestedPort_) return false;
        prefix = bind_ == Bind::loopback ? "127.0.0.1:" : "0.0.0.0:";
    } else {
        return false;
    }
    if (::fcntl(offered.get(), F_SETFD, FD_CLOEXEC) != 0) return false;
    // The queue's length is this build's, whatever the image that made the socket asked for.
    if (::listen(offered.get(), kBacklog) != 0) return false;
    listener_ = std::move(offered);
    listening(prefix);
    return true;
}

void SocketServer::listening(const std::string& prefix) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    port_ = requestedPort_;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        if (bound.ss_family == AF_INET6) port_ = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
        if (bound.ss_family == AF_INET) port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    }
    boundDescription_ = prefix + std::to_string(port_);
    // The loop waits in poll() beside its wake-up, so that it can stop taking connections without closing the
    // socket; an accept must then not wait for a connection that went away between the two.
    const int flags = ::fcntl(listener_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK);
}

void SocketServer::run(Handler handler) {
    {
        std::lock_guard guard(lock_);
        if (stopping_ || !listener_) return;
        running_ = true;
    }
    while (!stopping_ && accepting_) {
        pollfd ready[2] = {{.fd = listener_.get(), .events = POLLIN, .revents = 0},
                           {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
        if (::poll(ready, 2, -1) < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            reportAcceptFailure(error);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (stopping_ || !accepting_) break;
        if (ready[0].revents == 0) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (stopping_) break;
            if (error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK) continue;
            reportAcceptFailure(error);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        ++accepted_;
        startConnection(fd, describe(reinterpret_cast<const sockaddr*>(&peer), length), handler);
    }
    std::unique_lock guard(lock_);
    acceptLoopEnded_ = true;
    runEnded_.notify_all();
    // Stopped taking connections for a restart in place: the caller (the main thread, for the plain listener)
    // has nothing else to do, and must not take the return for a failed listener.
    runEnded_.wait(guard, [this] { return stopping_.load(); });
    running_ = false;
    runEnded_.notify_all();
}

void SocketServer::startConnection(int fd, const std::string& remote, const Handler& handler) {
    // The stream owns the descriptor from here on, whatever happens below.
    auto stream = std::make_shared<SocketStream>(fd, kReceiveTimeout, SocketStream::kSendTimeout, kSendStall);
    auto connection = std::make_shared<Connection>();
    connection->stream = stream;

    std::lock_guard guard(lock_);
    if (stopping_) return;
    reapFinished();
    try {
        connection->thread = startThread(kConnectionStackSize, [this, handler, remote, connection,
                                                                stream = std::shared_ptr<ByteStream>(stream)]() mutable {
            try {
                handler(stream, remote);
            } catch (...) {
                // The handler answers its own failures; whatever escapes ends only this connection.
            }
            stream.reset();  // closes the socket now, not when the thread's last trace is gone
            {
                std::lock_guard ended(lock_);
                connection->done = true;
            }
            connectionEnded_.notify_all();
        });
    } catch (const std::system_error& error) {
        // Out of threads: this connection is dropped (its socket closes with the stream); the loop goes on.
        console::error(std::string("tarnixd: cannot serve a connection from ") + remote + ": " + error.what());
        return;
    }
    connections_.push_back(std::move(connection));
}

void SocketServer::reapFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
            ::pthread_join((*it)->thread, nullptr);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void SocketServer::reportAcceptFailure(int errorNumber) {
    const int64_t now = steadySeconds();
    if (lastAcceptReport_ != 0 && now - lastAcceptReport_ <= kAcceptReportInterval) return;
    lastAcceptReport_ = now;
    const auto count = OpenFiles::count();
    console::error("accept failed: " + std::string(std::strerror(errorNumber)) + " (open files: " +
                   (count ? std::to_string(*count) : std::string("unknown")) + ")");
}

void SocketServer::wake() {
    const uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
}

void SocketServer::stop() {
    std::list<std::shared_ptr<Connection>> connections;
    {
        std::unique_lock guard(lock_);
        if (stopping_.exchange(true)) return;
        // The wake-up ends the accept loop's wait; the descriptor is closed only once the loop has gone.
        wake();
        runEnded_.notify_all();
        runEnded_.wait(guard, [this] { return !running_; });
        listener_.reset();
        connections.swap(connections_);
    }
    for (auto& connection : connections) {
        if (auto stream = connection->stream.lock()) stream->close();
    }
    for (auto& connection : connections) ::pthread_join(connection->thread, nullptr);
}

void SocketServer::stopAccepting() {
    std::unique_lock guard(lock_);
    accepting_ = false;
    wake();
    // A loop that has not begun will not take any: it looks at accepting_ first, under the same lock.
    runEnded_.wait(guard, [this] { return !running_ || acceptLoopEnded_; });
}

bool SocketServer::waitForConnections(std::chrono::steady_clock::time_point until) {
    std::unique_lock guard(lock_);
    return connectionEnded_.wait_until(guard, until, [this] {
        return std::all_of(connections_.begin(), connections_.end(),
                           [](const std::shared_ptr<Connection>& connection) { return connection->done.load(); });
    });
}

size_t SocketServer::openConnections() {
    std::lock_guard guard(lock_);
    return static_cast<size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [](const std::shared_ptr<Connection>& connection) { return !connection->done.load(); }));
}

std::string SocketServer::describe(const sockaddr* address, socklen_t length) {
    char host[1025] = {};
    char service[32] = {};
    if (::getnameinfo(address, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "unknown";
    }
    std::string text = host;
    // The scope of a link-local peer ("fe80::1%eth0") names this computer's interface, not the peer: with it the
    // address would find no device name and count apart from the same peer's other connections. Both listeners,
    // plain and IPPS, describe their peers here.
    if (const size_t scope = text.find('%'); scope != std::string::npos) text.resize(scope);
    if (text.starts_with("::ffff:")) text.erase(0, 7);
    return text;
}

}  // namespace tarnix
