// The serving loop behind the tests' stand-ins for CUPS and for network printers: every request on a listening
// socket is decoded, recorded and answered by the test's handler, one request per connection as the IPP client
// sends them.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_descriptor.h"
#include "wire/http_message.h"
#include "wire/http_reader.h"
#include "wire/ipp_codec.h"
#include "wire/socket_stream.h"

namespace tarnix::testing_support {

class FakeIPPServer {
public:
    struct Received {
        std::string path;
        IPPMessage request;
        Bytes document;
    };
    using Handler = std::function<IPPMessage(const Received&)>;

    // Serves on `listener`, a socket already bound and listening, until destroyed.
    FakeIPPServer(FileDescriptor listener, Handler handler)
        : listener_(std::move(listener)), handler_(std::move(handler)), thread_([this] { serve(); }) {}
    ~FakeIPPServer() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard guard(lock_);
            workers.swap(workers_);
        }
        for (auto& worker : workers) worker.join();
    }
    // Each later connection is served on a thread of its own, so that a handler that waits (a slow printer)
    // does not hold up the requests behind it.
    void serveConcurrently() { concurrent_ = true; }
    FakeIPPServer(const FakeIPPServer&) = delete;
    FakeIPPServer& operator=(const FakeIPPServer&) = delete;

    void setHandler(Handler handler) {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }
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

    // An answer with the given status, the request's id and an operation group, plus further groups.
    static IPPMessage answer(const Received& to, uint16_t status, std::vector<IPPAttributeGroup> groups = {},
                             std::optional<std::string> statusMessage = std::nullopt) {
        IPPMessage message;
        message.majorVersion = 2;
        message.code = status;
        message.requestID = to.request.requestID;
        std::vector<IPPAttribute> operation{IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
                                            IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en"))};
        if (statusMessage) operation.emplace_back("status-message", IPPValue::text(*statusMessage));
        message.groups.emplace_back(IPPGroupTag::operation, std::move(operation));
        for (auto& group : groups) message.groups.push_back(std::move(group));
        return message;
    }

private:
    void serve() {
        while (!stopping_) {
            const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            if (concurrent_) {
                std::lock_guard guard(lock_);
                workers_.emplace_back([this, fd] { serveOne(fd); });
                continue;
            }
            serveOne(fd);
        }
    }

    void serveOne(int fd) {
        {
            auto stream = std::make_shared<SocketStream>(fd, 5);
            HTTPRequestReader reader(stream, 256 << 20);
            try {
                auto request = reader.next();
                if (!request) return;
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

    const FileDescriptor listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> concurrent_{false};
    std::vector<std::thread> workers_;  // guarded by lock_
    mutable std::mutex lock_;  // guards handler_, received_ and workers_
    Handler handler_;
    std::vector<Received> received_;
    std::thread thread_;  // last: starts once everything it reads is made
};

}  // namespace tarnix::testing_support
