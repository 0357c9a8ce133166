// The control socket's listening side: accepting, the caller's credentials, limits and the line loop.
#include "control/control_server.h"

#include <grp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/accounts.h"
#include "common/console.h"
#include "common/file_descriptor.h"
#include "wire/socket_stream.h"

namespace tarnix {

namespace {

// sockaddr_un holds 108 bytes on Linux, but the path is kept to what every system's structure holds, so that
// the same state folder works wherever the service runs.
constexpr size_t kMaxSocketPath = 103;
constexpr int kBacklog = 16;

std::optional<std::string> accountName(uint32_t uid) {
    auto user = accounts::lookUpUser(static_cast<uid_t>(uid));
    if (!user) return std::nullopt;
    return std::move(user->name);
}

std::optional<std::string> groupName(gid_t gid) {
    auto group = accounts::lookUpGroup(gid);
    if (!group) return std::nullopt;
    return std::move(group->name);
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() > kMaxSocketPath) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Whether a service answers on the socket file at `path` now.
bool someoneAnswers(const std::string& path) {
    sockaddr_un address{};
    if (!fillAddress(path, address)) return false;
    const FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

// The caller.

std::optional<uint64_t> ControlPeer::processStartTime(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name in parentheses may hold blanks and parentheses itself: the fields go on after the last
    // ")". The state is field 3, the start time field 22.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
    }
    try {
        size_t used = 0;
        const uint64_t start = std::stoull(field, &used);
        if (used != field.size()) return std::nullopt;
        return start;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ControlPeer> ControlPeer::of(int fd) {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return std::nullopt;
    }
    ControlPeer peer;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    peer.userName = accountName(credentials.uid).value_or(std::to_string(credentials.uid));
    peer.isAdmin = credentials.uid == 0 || isAdministrator(peer.userName, credentials.gid);
    peer.pid = credentials.pid;
    peer.processStart = processStartTime(credentials.pid).value_or(0);
    return peer;
}

bool ControlPeer::isAdministrator(const std::string& userName, uint32_t gid) {
    static const std::set<std::string, std::less<>> kAdministratorGroups{"admin", "sudo", "wheel", "lpadmin"};
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(userName.c_str(), gid, groups.data(), &count) < 0) {
        // glibc says how many it needs; the list may still grow before the second call.
        if (count > static_cast<int>(groups.size()) && count <= 65536) {
            groups.resize(static_cast<size_t>(count));
            if (::getgrouplist(userName.c_str(), gid, groups.data(), &count) < 0) count = -1;
        } else {
            count = -1;
        }
    }
    if (count < 0) {
        groups.assign(1, gid);
        count = 1;
    }
    groups.resize(static_cast<size_t>(count));
    for (const gid_t group : groups) {
        const auto name = groupName(group);
        if (name && kAdministratorGroups.contains(*name)) return true;
    }
    return false;
}

// The server.

ControlServer::ControlServer(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {}

ControlServer::~ControlServer() = default;

void ControlServer::start(mode_t mode) {
    sockaddr_un address{};
    if (!fillAddress(path_, address)) throw SocketError::system("bind", ENAMETOOLONG);

    // Another service on the same state folder must not have its channel taken from under it; a socket file
    // nobody answers on is a leftover of an earlier run.
    if (someoneAnswers(path_)) {
        throw ControlSocketInUse("another Tarnix service is already running with this state folder (its control socket " +
                                 path_ + " answers)");
    }
    ::unlink(path_.c_str());

    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw SocketError::system("socket", errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw SocketError::system("bind", errno);
    }
    (void)::chmod(path_.c_str(), mode);
    if (::listen(fd.get(), kBacklog) != 0) throw SocketError::system("listen", errno);

    {
        std::lock_guard lock(mutex_);
        listenFD_ = fd.get();
        stopped_ = false;
    }
    // The accepting thread owns the listening descriptor and closes it when it ends.
    std::thread([self = shared_from_this(), listening = std::move(fd)]() mutable {
        ::pthread_setname_np(::pthread_self(), "Control");
        self->acceptLoop(std::move(listening));
    }).detach();
}

void ControlServer::stop() {
    {
        // Shutting the listening socket down wakes the accepting thread, which closes it once it has seen
        // `stopped_`; closing it here could let the number go to another file while that thread still accepts on
        // it. Both happen under the lock, so the descriptor is still open when it is shut down.
        std::lock_guard lock(mutex_);
        stopped_ = true;
        if (listenFD_ >= 0) ::shutdown(listenFD_, SHUT_RDWR);
        listenFD_ = -1;
    }
    ::unlink(path_.c_str());
}

size_t ControlServer::openConnections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool ControlServer::isPrivileged(const ControlPeer& peer) {
    return peer.uid == 0 || peer.isAdmin || peer.uid == ::geteuid();
}

bool ControlServer::admit(const ControlPeer& peer) {
    const bool ordinary = !isPrivileged(peer);
    std::lock_guard lock(mutex_);
    size_t& ofAccount = connectionsByAccount_[peer.uid];
    if (connections_ >= kMaxConnections || ofAccount >= kMaxConnectionsPerAccount ||
        (ordinary && ordinaryConnections_ >= kMaxOrdinaryConnections)) {
        if (ofAccount == 0) connectionsByAccount_.erase(peer.uid);
        return false;
    }
    ++connections_;
    if (ordinary) ++ordinaryConnections_;
    ++ofAccount;
    return true;
}

void ControlServer::release(const ControlPeer& peer) {
    const bool ordinary = !isPrivileged(peer);
    std::lock_guard lock(mutex_);
    --connections_;
    if (ordinary) --ordinaryConnections_;
    const auto entry = connectionsByAccount_.find(peer.uid);
    if (entry != connectionsByAccount_.end() && --entry->second == 0) connectionsByAccount_.erase(entry);
}

void ControlServer::acceptLoop(FileDescriptor listening) {
    for (;;) {
        FileDescriptor connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const int acceptError = errno;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
        }
        if (!connection) {
            if (acceptError == EINTR || acceptError == ECONNABORTED) continue;
            // Only stop() shuts the socket down, and it sets `stopped_` first.
            if (acceptError == EBADF || acceptError == EINVAL) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // The credentials are those of the moment the caller connected; a caller that cannot be named is not
        // served at all.
        auto peer = ControlPeer::of(connection.get());
        if (!peer || !admit(*peer)) continue;
        auto stream = std::make_shared<SocketStream>(connection.release(), control::kIdleSeconds);
        try {
            std::thread([self = shared_from_this(), stream, peer = *peer]() mutable {
                const ControlPeer counted = peer;
                self->serve(std::move(stream), std::move(peer));
                self->release(counted);
            }).detach();
        } catch (const std::system_error&) {
            // No thread to serve it: the stream closes the connection as it goes.
            release(*peer);
        }
    }
}

void ControlServer::serve(std::shared_ptr<SocketStream> stream, ControlPeer peer) {
    control::LineBuffer lines;
    for (;;) {
        if (auto line = lines.nextLine()) {
            ControlResponse answer;
            try {
                answer = handler_(ControlRequest::decode(*line), peer);
            } catch (const ControlDecodeError& error) {
                answer = ControlResponse::failure("could not read the request: " + error.message());
            }
            std::string encoded;
            try {
                encoded = answer.encode();
            } catch (const std::exception&) {
                return;
            }
            encoded.push_back('\n');
            try {
                stream->write(bytesOf(encoded));
            } catch (const std::exception&) {
                return;
            }
            continue;
        }
        if (lines.pending() > control::kMaxPendingLine) return;
        Bytes received;
        try {
            received = stream->read(control::kReadSize);
        } catch (const std::exception&) {
            return;
        }
        if (received.empty()) return;
        lines.append(received);
    }
}

}  // namespace tarnix
