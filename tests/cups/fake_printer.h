// A stand-in for a network printer on a loopback TCP port of the test's: every request is decoded, recorded and
// answered by the test's handler, one request per connection as the IPP client sends them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/file_descriptor.h"
#include "fake_ipp_server.h"

namespace tarnix::testing_support {

class FakePrinter {
public:
    using Received = FakeIPPServer::Received;
    using Handler = FakeIPPServer::Handler;

    explicit FakePrinter(Handler handler) : server_(listen(port_), std::move(handler)) {}

    uint16_t port() const { return port_; }
    std::vector<Received> received() const { return server_.received(); }
    std::vector<Received> received(uint16_t operation) const { return server_.received(operation); }

private:
    // A listener on a free port of 127.0.0.1, whose number goes to `port`.
    static FileDescriptor listen(uint16_t& port) {
        FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::listen(listener.get(), 16);
        return listener;
    }

    uint16_t port_ = 0;
    FakeIPPServer server_;
};

}  // namespace tarnix::testing_support
