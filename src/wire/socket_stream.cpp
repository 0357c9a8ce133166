// Blocking socket streams: options every connection needs, reads with a receive time-out, writes that finish,
// and outgoing TCP (with an optional connect time-out per address) and Unix-domain connections.
#include "wire/socket_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

namespace tarnix {

namespace {

// The longest Unix-domain path we connect to, in bytes without the terminating zero. Kept at the most restrictive
// size among the platforms we run on, so a path that works here works everywhere.
constexpr size_t kMaxUnixPathBytes = 103;

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer); accept either.
[[maybe_unused]] const char* errorText(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* errorText(const char* result, const char*) { return result; }

std::string describeErrno(int errorNumber) {
    char buffer[256] = {};
    const char* text = errorText(strerror_r(errorNumber, buffer, sizeof buffer), buffer);
    return text ? std::string(text) : "Unknown error " + std::to_string(errorNumber);
}

// Runs a non-blocking connect to completion within timeoutSeconds; returns 0 or the errno of the failure.
int connectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutSeconds) {
    if (::connect(fd, address, length) == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR) return errno;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds < 1 ? 0 : timeoutSeconds);
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return ETIMEDOUT;
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(remaining, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (ready == 0) return ETIMEDOUT;
        int pending = 0;
        socklen_t size = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return errno;
        return pending;
    }
}

// Connects one address; returns 0 or the errno of the failure. The descriptor's flags are restored afterwards.
int connectAddress(int fd, const addrinfo& address, std::optional<int> connectTimeout) {
    if (connectTimeout) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
            const int result = connectWithin(fd, address.ai_addr, address.ai_addrlen, *connectTimeout);
            ::fcntl(fd, F_SETFL, flags);
            return result;
        }
    }
    return ::connect(fd, address.ai_addr, address.ai_addrlen) == 0 ? 0 : errno;
}

}  // namespace

bool waitUntilReady(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline,
                    const char* call) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        int waitMs = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, waitMs);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) throw SocketError::system(call, errno);
        // Timed out (perhaps a little early, by the system's clock) or interrupted: the deadline decides.
    }
}

SocketError::SocketError(Kind kind, std::string message, std::string call, int errorNumber, std::string host)
    : Error(std::move(message)), kind_(kind), call_(std::move(call)), errorNumber_(errorNumber), host_(std::move(host)) {}

SocketError SocketError::system(std::string call, int errorNumber) {
    std::string message = call + " failed: " + describeErrno(errorNumber);
    return SocketError(Kind::system, std::move(message), std::move(call), errorNumber, "");
}

SocketError SocketError::resolve(std::string host) {
    std::string message = "cannot resolve " + host;
    return SocketError(Kind::resolve, std::move(message), "", 0, std::move(host));
}

SocketStream::SocketStream(int fd, int receiveTimeout, int sendTimeout, int sendStall)
    : fd_(fd),
      receiveTimeout_(std::max(receiveTimeout, 0)),
      sendTimeout_(std::max(sendTimeout, 0)),
      sendStall_(std::max(sendStall, 0)) {
    // Results are ignored on purpose: none of these is worth refusing a connection over.
    // Descriptors we create are close-on-exec from the start; this covers ones accepted without accept4.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{};
    timeout.tv_sec = receiveTimeout_;
    timeout.tv_usec = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The send time-out is kept by write() itself, over the whole write rather than per send call, so a peer
    // that takes a byte now and then cannot stretch it.
}

std::optional<Bytes> SocketStream::receiveWithin(size_t maxLength, std::chrono::milliseconds wait) {
    // When the receive time-out ends the wait about as soon, a plain read does: the first read of every kept-alive
    // request takes this way, saving a poll per request. It may overshoot the wait by up to a second, and then
    // ends the stream, as the receive time-out does.
    if (receiveTimeout_ > 0 && wait >= std::chrono::seconds(receiveTimeout_ - 1)) return read(maxLength);
    auto limit = std::max(wait, std::chrono::milliseconds(0));
    bool receiveTimeoutFirst = false;
    if (receiveTimeout_ > 0 && limit >= std::chrono::seconds(receiveTimeout_)) {
        limit = std::chrono::seconds(receiveTimeout_);
        receiveTimeoutFirst = true;
    }
    if (waitUntilReady(fd_.get(), POLLIN, std::chrono::steady_clock::now() + limit, "recv")) return read(maxLength);
    if (receiveTimeoutFirst) return Bytes{};
    return std::nullopt;
}

Bytes SocketStream::read(size_t maxLength) {
    // Readers ask for up to 64 KiB at a time while most reads of a request bring a few hundred bytes: receiving
    // into a buffer the thread keeps, and handing out only what came, saves allocating and clearing 64 KiB a read.
    thread_local Bytes scratch;
    if (scratch.size() < maxLength) scratch.resize(maxLength);
    for (;;) {
        const ssize_t got = ::recv(fd_.get(), scratch.data(), maxLength, 0);
        if (got > 0) return Bytes(scratch.begin(), scratch.begin() + got);
        if (got == 0) return {};
        if (errno == EINTR) continue;
        // An expired receive time-out reads as the end of the stream; readers treat both alike.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        throw SocketError::system("recv", errno);
    }
}

void SocketStream::writePart(std::span<const uint8_t> data) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(sendTimeout_);
    size_t sent = 0;
    try {
        while (sent < data.size()) {
            // MSG_NOSIGNAL: a peer that has gone yields EPIPE instead of killing the process with SIGPIPE.
            // MSG_DONTWAIT: a full send buffer returns at once, so the wait below can keep to the deadline.
            const ssize_t n = ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) throw SocketError::system("send", errno);
            // The stall is counted from now: the socket has just taken all it had room for.
            const auto now = Clock::now();
            std::optional<Clock::time_point> until;
            if (sendTimeout_ > 0) {
                if (now >= deadline) throw SocketError::system("send", ETIMEDOUT);
                until = deadline;
            }
            if (sendStall_ > 0) {
                const auto stalled = now + std::chrono::seconds(sendStall_);
                until = until ? std::min(*until, stalled) : stalled;
            }
            if (!waitUntilReady(fd_.get(), POLLOUT, until, "send")) throw SocketError::system("send", ETIMEDOUT);
        }
    } catch (const SocketError&) {
        abandon();
        throw;
    }
}

void SocketStream::abandon() {
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void SocketStream::finishWrites() { ::shutdown(fd_.get(), SHUT_WR); }

void SocketStream::close() { ::shutdown(fd_.get(), SHUT_RDWR); }

std::shared_ptr<SocketStream> SocketStream::connect(const std::string& host, uint16_t port, int receiveTimeout,
                                                    std::optional<int> connectTimeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || list == nullptr) {
        if (list) ::freeaddrinfo(list);
        throw SocketError::resolve(host);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(list, &::freeaddrinfo);

    int lastError = ECONNREFUSED;
    for (const addrinfo* address = addresses.get(); address; address = address->ai_next) {
        FileDescriptor fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (!fd) continue;
        const int result = connectAddress(fd.get(), *address, connectTimeout);
        if (result == 0) return std::make_shared<SocketStream>(fd.release(), receiveTimeout);
        lastError = result;
    }
    throw SocketError::system("connect", lastError);
}

std::shared_ptr<SocketStream> SocketStream::connectUnixPath(const std::string& path, int receiveTimeout) {
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw SocketError::system("socket", errno);
    if (path.size() > kMaxUnixPathBytes) throw SocketError::system("connect", ENAMETOOLONG);
    // On Linux a path starting with a zero byte (the empty path among them) names the abstract namespace, not a
    // file; such a path names no file, so it fails as a missing file would.
    if (path.empty() || path.find('\0') != std::string::npos) throw SocketError::system("connect", ENOENT);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw SocketError::system("connect", errno);
    }
    return std::make_shared<SocketStream>(fd.release(), receiveTimeout);
}

}  // namespace tarnix
