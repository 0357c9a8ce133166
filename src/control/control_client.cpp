// The client's end of the control socket.
#include "control/control_client.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "support/service_paths.h"
#include "wire/socket_stream.h"

namespace tarnix {

// Finds a service's socket and trades one request line for one answer line. connectToService tries
// the given paths in order and the constructor opens the connection; send then writes a request
// and reads until a line feed. Answers are matched to requests by order alone, and buffer_ carries
// surplus bytes from one call to the next.
ControlClient::ControlClient(std::string path, int timeout)
    : path_(std::move(path)), stream_(SocketStream::connectUnixPath(path_, timeout)) {}

std::vector<std::string> ControlClient::candidatePaths(const std::string& home, const ServicePaths& paths) {
    const std::string name(control::kSocketName);
    std::string user = paths.userState;
    // Only the tilde is dropped, the slash stays: "~/x" with home "/home/a" gives "/home/a/x".
    if (user.starts_with("~/")) user = home + user.substr(1);
    return {paths.systemState + "/" + name, user + "/" + name};
}

std::unique_ptr<ControlClient> ControlClient::connectToService(const std::vector<std::string>& paths) {
    std::optional<SocketError> failure;
    for (const auto& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        try {
            return std::make_unique<ControlClient>(path, control::kClientAnswerSeconds);
        } catch (const SocketError& error) {
            // A later failure replaces an earlier one; a path that stat cannot find never sets it.
            failure = error;
        }
    }
    if (failure) throw *failure;
    throw SocketError::system("connect", ENOENT);
}

ControlResponse ControlClient::send(const ControlRequest& request) {
    std::string line = request.encode();
    line.push_back('\n');
    stream_->write(bytesOf(line));
    size_t end = buffer_.find('\n');
    while (end == std::string::npos) {
        const Bytes received = stream_->read(control::kReadSize);
        if (received.empty()) throw SocketError::system("recv", ECONNRESET);
        // The bytes already held have no line feed, so the search can start at the new ones.
        const size_t searchFrom = buffer_.size();
        buffer_.append(received.begin(), received.end());
        end = buffer_.find('\n', searchFrom);
    }
    const std::string answer = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return ControlResponse::decode(answer);
}

}  // namespace tarnix
