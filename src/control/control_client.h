// The client's end of the control socket: the `control` and `password` subcommands talk to the service
// through it, one exchange at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "control/control_protocol.h"

namespace tarnix {

class SocketStream;
struct ServicePaths;

// Used by one thread at a time; closes its connection when released.
class ControlClient final {
public:
    // Connects to the socket at `path`, waiting at most `timeout` seconds for each answer. Throws SocketError
    // ("connect" with ENAMETOOLONG for a path over 103 bytes).
    ControlClient(std::string path, int timeout);

    const std::string& path() const { return path_; }

    // The system service's socket, then the per-user service's ("~/" at the start of the user state folder
    // stands for `home`; a state folder not starting with "~/" is taken as it is).
    static std::vector<std::string> candidatePaths(const std::string& home, const ServicePaths& paths);

    // Connects to the first path where a file exists and a connection succeeds, waiting 30 s for each answer.
    // Throws SocketError "connect" ENOENT when no path exists, else the last existing path's error.
    static std::unique_ptr<ControlClient> connectToService(const std::vector<std::string>& paths);

    // One exchange. An answer with ok false is an ordinary result. Throws SocketError (a failed write; "recv"
    // ECONNRESET when the service closes or stays silent) or ControlDecodeError.
    ControlResponse send(const ControlRequest& request);

private:
    const std::string path_;
    std::shared_ptr<SocketStream> stream_;
    // Bytes received after the last answer's line feed.
    std::string buffer_;
};

}  // namespace tarnix
