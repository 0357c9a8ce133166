// A stand-in for the CUPS scheduler on a Unix socket of the test's: every request is decoded, recorded and
// answered by the test's handler, one request per connection as the IPP client sends them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/file_descriptor.h"
#include "support/temp_dir.h"
#include "wire/http_message.h"
#include "wire/http_reader.h"
#include "wire/ipp_codec.h"
#include "wire/socket_stream.h"

namespace tarnix::testing_support {

class FakeCUPS {
public:
    struct Received {
        std::string path;
        IPPMessage request;
        Bytes document;
    };
    using Handler = std::function<IPPMessage(const Received&)>;

    explicit FakeCUPS(Handler handler) : folder_("fake-cups"), handler_(std::move(handler)) {
        path_ = (folder_.path() / "cups.sock").string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeCUPS() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    const std::string& socket() const { return path_; }
    void setHandler(Handler handler) {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }
    std::vector<Received> received() const {
        std::lock_guard guard(lock_);
        return received_;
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

    test::TempDir folder_;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;  // guards handler_ and received_
    Handler handler_;
    std::vector<Received> received_;
    std::thread thread_;
};

}  // namespace tarnix::testing_support
