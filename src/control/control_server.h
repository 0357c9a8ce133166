// The service's end of the control socket, and the caller on each of its connections.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/file_descriptor.h"
#include "control/control_protocol.h"

namespace tarnix {

class SocketStream;

// Who is calling, from the socket's peer credentials as they were when the caller connected. The controller
// makes a promoted copy when an administrator has unlocked for the caller.
struct ControlPeer {
    uint32_t uid = 0;
    uint32_t gid = 0;
    // The account name, or the user id in decimal when the user database has no account for it.
    std::string userName;
    // Root, a member of an administrators' group, or unlocked by an administrator.
    bool isAdmin = false;
    std::optional<std::string> unlockedBy;
    // The calling process and its start time (in clock ticks since boot, from /proc), which name one process
    // for its whole life even after its number is used again. Zero when unknown.
    int32_t pid = 0;
    uint64_t processStart = 0;

    bool operator==(const ControlPeer&) const = default;

    // The caller on a connected Unix-domain socket; absent when its credentials cannot be read.
    static std::optional<ControlPeer> of(int fd);
    // Whether the account (with its primary group) belongs to "admin", "sudo", "wheel" or "lpadmin".
    static bool isAdministrator(const std::string& userName, uint32_t gid);
    // The start time of a process, from the 22nd field of /proc/PID/stat; absent when it cannot be read.
    static std::optional<uint64_t> processStartTime(int32_t pid);
};

// Another service already answers on the socket path.
class ControlSocketInUse : public Error {
public:
    using Error::Error;
};

// Listens on the socket file, serves each connection on a thread of its own and hands every request with its
// caller to the handler. Owned by a shared_ptr: the accepting and serving threads hold it while they run.
class ControlServer final : public std::enable_shared_from_this<ControlServer> {
public:
    using Handler = std::function<ControlResponse(const ControlRequest&, const ControlPeer&)>;

    // The socket is open to every local account in the system service: a few stuck or hostile callers must not
    // take every thread and descriptor of the service. Connections past these are closed at once.
    static constexpr size_t kMaxConnections = 32;
    static constexpr size_t kMaxConnectionsPerAccount = 8;
    // Ordinary accounts together never take the last places: root, administrators and the service's own account
    // can always get in to see and mend what is wrong, however many callers hold their connections open.
    static constexpr size_t kMaxOrdinaryConnections = 24;

    // Opens nothing yet.
    ControlServer(std::string path, Handler handler);
    ~ControlServer();

    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    const std::string& path() const { return path_; }

    // Opens the socket with these permission bits and starts the "Control" thread. A service that already
    // answers on the path is left alone (ControlSocketInUse); a stale socket file from an earlier run is
    // removed. Throws SocketError for the socket calls ("bind" with ENAMETOOLONG for a path over 103 bytes).
    void start(mode_t mode);

    // Closes the listening socket and removes the socket file. Connections being served go on until their
    // callers close them or they idle out.
    void stop();

    // Connections being served now.
    size_t openConnections() const;

private:
    void acceptLoop(FileDescriptor listening);
    void serve(std::shared_ptr<SocketStream> stream, ControlPeer peer);
    // Whether a caller may use the places kept back from ordinary accounts.
    static bool isPrivileged(const ControlPeer& peer);
    // Counts a new connection of the caller in, or refuses it when a limit is reached.
    bool admit(const ControlPeer& peer);
    void release(const ControlPeer& peer);

    const std::string path_;
    const Handler handler_;

    mutable std::mutex mutex_;
    int listenFD_ = -1;  // the accepting thread owns it; kept here to shut it down; -1 after stop()
    bool stopped_ = false;
    size_t connections_ = 0;
    size_t ordinaryConnections_ = 0;  // of connections_, those of callers that are not privileged
    std::map<uint32_t, size_t> connectionsByAccount_;
};

}  // namespace tarnix
