// A stand-in for a network printer on a loopback TCP port of the test's: every request is decoded, recorded and
// answered by the test's handler, one request per connection as the IPP client sends them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_cups.h"

namespace tarnix::testing_support {

class FakePrinter {
public:
    using Received = FakeCUPS::Received;
    using Handler = FakeCUPS::Handler;

    explicit FakePrinter(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakePrinter() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    uint16_t port() const { return port_; }
    std::vector<Received> received() const {
        std::lock_guard guard(lock_);
        return received_;
    }
    std::vector<Received> received(uint16_t operation) const {
        std::vector<Received> found;
        for (auto& one : received()) {
            if (one.request.code == operation) found.push_back(one);
        }
        return found;
    }

private:
    void serve() {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            auto stream = std::make_shared<SocketStream>(fd, 5);
            HTTPRequestReader reader(stream, 256 << 20);
            try {
                auto request = reader.next();
                if (!request) continue;
                auto decoded = IPPDecoder::decode(request->body.span());
                Received received{request->path(), decoded.message,
                                  Bytes(request->body.begin() + static_cast<std::ptrdiff_t>(decoded.documentOffset),
                                        request->body.end())};
                Handler handler;
                {
                    std::lock_guard guard(lock_);
                    received_.push_back(received);
                    handler = handler_;
                }
                stream->write(HTTPResponse::ipp(handler(received)).serialized(false));
            } catch (const std::exception&) {
            }
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;  // guards received_
    Handler handler_;
    std::vector<Received> received_;
    std::thread thread_;
};

}  // namespace tarnix::testing_support
