// Real loopback peers for socket tests: TCP and Unix-domain listeners on port 0 or in a private temporary folder.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_descriptor.h"
#include "testkit/temp_dir.h"

namespace tarnix::test {

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Waits up to timeoutMs for a connection and accepts it (close-on-exec); -1 when none came.
inline int acceptWithin(int listener, int timeoutMs) {
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A TCP listener on 127.0.0.1 and a port the system picked.
struct TCPListener {
    FileDescriptor fd;
    uint16_t port = 0;

    explicit TCPListener(int backlog = 16, int receiveBuffer = 0) {
        fd = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        check(fd.get() >= 0, "socket");
        if (receiveBuffer > 0) {
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
        check(::listen(fd.get(), backlog) == 0, "listen");
        socklen_t size = sizeof address;
        check(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0, "getsockname");
        port = ntohs(address.sin_port);
    }

    int accept(int timeoutMs = 5000) const { return acceptWithin(fd.get(), timeoutMs); }
};

// A port on 127.0.0.1 that is bound but not listening: connects to it are refused, and nobody else can take it
// while the object lives.
struct RefusingPort {
    FileDescriptor fd;
    uint16_t port = 0;

    RefusingPort() {
        fd = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        check(fd.get() >= 0, "socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
        socklen_t size = sizeof address;
        check(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0, "getsockname");
        port = ntohs(address.sin_port);
    }
};

// A listener whose accept queue is full and never served: the kernel drops further connection requests, so a
// connect to it hangs until its time-out. Stays on this machine, unlike an unroutable outside address.
struct FullBacklogListener {
    TCPListener listener{0};
    std::vector<FileDescriptor> queued;

    FullBacklogListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener.port);
        for (int i = 0; i < 16; ++i) {
            FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            check(client.get() >= 0, "socket");
            const bool done = ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            bool established = done;
            if (!done && errno == EINPROGRESS) {
                pollfd entry{client.get(), POLLOUT, 0};
                established = ::poll(&entry, 1, 300) == 1;
            }
            queued.push_back(std::move(client));
            if (!established) return;  // this one hangs: the queue is full
        }
        throw std::runtime_error("the accept queue never filled");
    }
};

// A private folder under /tmp (short, so Unix-domain paths stay within their limit), removed at the end.
class TempFolder : public TempDir {
public:
    TempFolder() : TempDir("tarnix-http", "/tmp") {}
};

// A Unix-domain listener at the given path.
struct UnixListener {
    FileDescriptor fd;

    explicit UnixListener(const std::string& path) {
        fd = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        check(fd.get() >= 0, "socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
        std::memcpy(address.sun_path, path.data(), path.size());
        check(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
        check(::listen(fd.get(), 16) == 0, "listen");
    }

    int accept(int timeoutMs = 5000) const { return acceptWithin(fd.get(), timeoutMs); }
};

}  // namespace tarnix::test
