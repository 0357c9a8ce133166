// The IPPS listener: TLS on the port after the plain one, every decrypted connection served by the same request
// loop as plain ones. Clients the access gate refuses are dropped before any TLS work is done for them; a client
// for which there is no room gets a short handshake and a readable 503, as over plain IPP, under a turn of the
// refusals' table (see RefusalTurns), or, when none is to be had, a clean close at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "access/tls_certificate.h"
#include "access/tls_stream.h"
#include "service/connection_serving.h"
#include "service/refusal_turns.h"
#include "wire/socket_server.h"

namespace tarnix {

class TLSServer {
public:
    // What a served connection may take: the handshake, one read, one write (the TLS stream's own bound). The
    // handshake's bound holds for refusals too: a handshake that stalls ends within it.
    static constexpr std::chrono::seconds kHandshakeTimeout = TLSStream::kHandshakeTimeout;
    static constexpr int kReceiveTimeout = 60;

    // Loads the bundle of the certificate with the passphrase. Port 0 fails with TLSError "bad port 0" on every
    // address; on loopback (tests and benchmarks) it lets the system choose. Throws TLSError or the read error.
    TLSServer(uint16_t port, const TLSCertificate& certificate, const std::string& passphrase,
              SocketServer::Bind bind = SocketServer::Bind::everyAddress, RefusalTurns::Figures refusals = {});

    // A listening socket a restart in place kept open, for start() to take over (see SocketServer::offer).
    void offer(FileDescriptor handedOver) { sockets_.offer(std::move(handedOver)); }
    // Binds and listens (or takes over what was offered); throws SocketError.
    void start();
    // Serves connections until stop(): each on its own thread with a 1 MiB stack, admitted by the context's gate
    // before the handshake, then handed to serve() as secure.
    void run(const ServingContext& context);
    // Refusals waiting for a turn give up at once, so that the connection threads end without delay.
    void stop();
    // For a restart in place, as SocketServer's: the queue stays for the fresh start, the connections taken end.
    // Refusals waiting for a turn are closed at once (cleanly): their clients come back to the fresh start.
    void stopAccepting() {
        sockets_.stopAccepting();
        refusals_->stop();
    }
    bool waitForConnections(std::chrono::steady_clock::time_point until) {
        return sockets_.waitForConnections(until);
    }
    // The listening descriptor; -1 until start() succeeds.
    int listenFD() const noexcept { return sockets_.listenFD(); }

    uint16_t port() const noexcept { return sockets_.port(); }
    uint64_t connectionsAccepted() const noexcept { return sockets_.connectionsAccepted(); }
    // Handshakes that failed or timed out so far.
    uint64_t failedHandshakes() const noexcept { return failedHandshakes_.load(); }
    // Refusals for room running now, and waiting for a turn.
    int refusalsUnderWay() { return refusals_->underWay(); }
    int refusalsWaiting() { return refusals_->waiting(); }

private:
    // Answers a connection there is no room for with tooManyConnections() over TLS, under a turn of the refusals'
    // table; closes it cleanly at once when there is no turn to be had.
    void refuseForRoom(const std::shared_ptr<SocketStream>& socket, const std::string& remote, const std::string& client);

    // Declared before the sockets, whose destruction waits for the connection threads that use them.
    std::shared_ptr<TLSContext> context_;
    const std::shared_ptr<RefusalTurns> refusals_;
    std::atomic<uint64_t> failedHandshakes_{0};
    SocketServer sockets_;
};

}  // namespace tarnix
