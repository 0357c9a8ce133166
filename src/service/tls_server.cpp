// The IPPS listener over our own listening socket.
#include "service/tls_server.h"

#include "access/network_kind.h"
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
                     SocketServer::Bind bind, RefusalTurns::Figures refusals)
    : context_(TLSContext::server(certificate.bundle, passphrase)),
      refusals_(std::make_shared<RefusalTurns>(refusals)),
      sockets_(port, bind) {
    if (port == 0 && bind == SocketServer::Bind::everyAddress) throw TLSError::setup("bad port 0");
}

void TLSServer::start() { sockets_.start(); }

void TLSServer::stop() {
    refusals_->stop();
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
        // limit costs no handshake, and cannot hold a thread for the handshake's time.
        if (gate && !gate->admitsConnection(remote, true)) return;
        // Like plain connections: counted in the total and the client's share, loopback uncapped.
        auto socket = std::dynamic_pointer_cast<SocketStream>(stream);
        if (!socket) return;
        std::shared_ptr<ConnectionShares::Slot> share;
        if (shares) {
            share = shares->admitConnection(stream, remote, gate.get());
            if (!share) {
                refuseForRoom(socket, remote, gate ? gate->connectionKey(remote) : remote);
                return;
            }
        }
        auto tls = TLSStream::accept(socket, context_, kReceiveTimeout, kHandshakeTimeout);
        if (!tls) {
            ++failedHandshakes_;
            return;
        }
        serve(tls, remote, true, secure, std::move(share));
    });
}

void TLSServer::refuseForRoom(const std::shared_ptr<SocketStream>& socket, const std::string& remote,
                              const std::string& client) {
    // A turn given to another while the handshake stalls ends the connection: its handshake fails at once.
    std::weak_ptr<SocketStream> weak = socket;
    const auto turn = refusals_->take(client, neighbourhoodKey(remote), [weak] {
        if (auto held = weak.lock()) held->close();
    });
    if (!turn) {
        // No turn: closed at once, but cleanly. The client's ClientHello is already here, unread; closing over
        // it would reset the connection, so the end of the stream is sent and what comes is taken in first.
        finishAndDrain(*socket);
        return;
    }
    auto tls = TLSStream::accept(socket, context_, kReceiveTimeout, kHandshakeTimeout);
    if (!tls) {
        ++failedHandshakes_;
        return;
    }
    turn->answering();
    answerAndFinish(*tls, tooManyConnections());
}

}  // namespace tarnix
