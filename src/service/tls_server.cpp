// The IPPS listener over our own listening socket.
#include "service/tls_server.h"

#include "wire/socket_stream.h"

namespace tarnix {
namespace {

// The gate as serve() sees it once the listener has admitted and counted the connection itself: the
// connection checks pass, the requests are judged as usual.
class AdmittedConnection final : public ConnectionGate {
public:
    explicit AdmittedConnection(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
    bool admitsConnection(const std::string&, bool) override { return true; }
    NetworkKind networkKind(const std::string& remote) override { return gate_->networkKind(remote); }
    std::optional<HTTPResponse> refusal(const HTTPRequest& request, const std::string& remote) override {
        return gate_->refusal(request, remote);
    }
    std::optional<std::string> authenticatedUser(const HTTPRequest& request, const std::string& remote) override {
        return gate_->authenticatedUser(request, remote);
    }
    bool judgesByBody(const HTTPRequest& head) override { return gate_->judgesByBody(head); }
    std::string connectionKey(const std::string& remote) override { return gate_->connectionKey(remote); }

private:
    std::shared_ptr<ConnectionGate> gate_;
};

}  // namespace

TLSServer::TLSServer(uint16_t port, const TLSCertificate& certificate, const std::string& passphrase,
                     SocketServer::Bind bind)
    : context_(TLSContext::server(certificate.bundle, passphrase)), sockets_(port, bind) {
    if (port == 0 && bind == SocketServer::Bind::everyAddress) throw TLSError::setup("bad port 0");
}

void TLSServer::start() { sockets_.start(); }

void TLSServer::stop() {
    {
        std::lock_guard lock(refusalsLock_);
        stopping_ = true;
    }
    refusalTurnFreed_.notify_all();
    sockets_.stop();
}

void TLSServer::run(const ServingContext& context) {
    ServingContext secure = context;
    if (context.gate) secure.gate = std::make_shared<AdmittedConnection>(context.gate);
    // Counted here, before the handshake, once.
    secure.shares = nullptr;
    const auto gate = context.gate;
    const auto shares = context.shares;
    sockets_.run([this, gate, shares, secure](const std::shared_ptr<ByteStream>& stream,
                                              const std::string& remote) {
        // The gate looks at the client before any TLS work: a refused network or a client over its connection
        // limit costs no handshake, and cannot hold a thread for the handshake's 30 seconds.
        if (gate && !gate->admitsConnection(remote, true)) return;
        // Like plain connections: counted in the total and the client's share, loopback uncapped.
        auto socket = std::dynamic_pointer_cast<SocketStream>(stream);
        if (!socket) return;
        std::shared_ptr<ConnectionShares::Slot> share;
        if (shares) {
            share = shares->admitConnection(stream, remote, gate.get(), true);
            if (!share) {
                refuseForRoom(socket, gate ? gate->connectionKey(remote) : remote);
                return;
            }
        }
        auto tls = TLSStream::accept(socket, context_, kReceiveTimeout, kHandshakeTimeout);
        if (!tls) {
            ++failedHandshakes_;
            return;
        }
        if (share) share->handshaken();
        serve(tls, remote, true, secure, std::move(share));
    });
}

void TLSServer::refuseForRoom(const std::shared_ptr<SocketStream>& socket, const std::string& client) {
    {
        std::unique_lock lock(refusalsLock_);
        const auto turnFree = [&] {
            const auto held = refusalsByClient_.find(client);
            return refusals_ < kRefusalsAtOnce &&
                   (held == refusalsByClient_.end() || held->second < kRefusalsPerClient);
        };
        if (!turnFree()) {
            int& waitingOfClient = waitingByClient_[client];
            if (stopping_ || refusalsWaiting_ >= kRefusalsWaiting || waitingOfClient >= kRefusalsWaitingPerClient) {
                if (waitingOfClient == 0) waitingByClient_.erase(client);
                return;
            }
            ++refusalsWaiting_;
            ++waitingOfClient;
            const bool turn =
                refusalTurnFreed_.wait_for(lock, kRefusalTurnWait, [&] { return stopping_ || turnFree(); });
            --refusalsWaiting_;
            // The map's entries stay where they are while others are added or removed.
            if (--waitingOfClient == 0) waitingByClient_.erase(client);
            if (!turn || stopping_) return;
        }
        ++refusals_;
        ++refusalsByClient_[client];
    }
    struct Release {
        TLSServer& server;
        const std::string& client;
        ~Release() {
            {
                std::lock_guard lock(server.refusalsLock_);
                --server.refusals_;
                if (--server.refusalsByClient_[client] <= 0) server.refusalsByClient_.erase(client);
            }
            server.refusalTurnFreed_.notify_all();
        }
    } release{*this, client};
    auto tls = TLSStream::accept(socket, context_, kReceiveTimeout, kRefusalHandshakeTimeout);
    if (!tls) {
        ++failedHandshakes_;
        return;
    }
    answerAndFinish(*tls, tooManyConnections());
}

}  // namespace tarnix
