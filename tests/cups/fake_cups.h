// A stand-in for the CUPS scheduler on a Unix socket of the test's: every request is decoded, recorded and
// answered by the test's handler, one request per connection as the IPP client sends them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_descriptor.h"
#include "fake_ipp_server.h"
#include "testkit/temp_dir.h"

namespace tarnix::testing_support {

class FakeCUPS {
public:
    using Received = FakeIPPServer::Received;
    using Handler = FakeIPPServer::Handler;

    explicit FakeCUPS(Handler handler)
        : folder_("fake-cups"),
          path_((folder_.path() / "cups.sock").string()),
          server_(listen(path_), std::move(handler)) {}

    const std::string& socket() const { return path_; }
    void setHandler(Handler handler) { server_.setHandler(std::move(handler)); }
    std::vector<Received> received() const { return server_.received(); }
    void serveConcurrently() { server_.serveConcurrently(); }

    static IPPMessage answer(const Received& to, uint16_t status, std::vector<IPPAttributeGroup> groups = {},
                             std::optional<std::string> statusMessage = std::nullopt) {
        return FakeIPPServer::answer(to, status, std::move(groups), std::move(statusMessage));
    }

private:
    static FileDescriptor listen(const std::string& path) {
        FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener.get(), 16);
        return listener;
    }

    test::TempDir folder_;
    std::string path_;
    FakeIPPServer server_;
};

}  // namespace tarnix::testing_support
