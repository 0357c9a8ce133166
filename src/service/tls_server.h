// The IPPS listener: TLS on the port after the plain one, every decrypted connection served by the same request
// loop as plain ones. Clients the access gate refuses are dropped before any TLS work is done for them; a client
// for which there is no room gets a short handshake and a readable 503, as over plain IPP, as long as few such
// refusals run or wait at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include "access/tls_certificate.h"
#include "access/tls_stream.h"
#include "service/connection_serving.h"
#include "wire/socket_server.h"

namespace tarnix {

class TLSServer {
public:
    // What a served connection may take: the handshake, one read, one write (the TLS stream's own bound).
    static constexpr std::chrono::seconds kHandshakeTimeout = TLSStream::kHandshakeTimeout;
    static constexpr int kReceiveTimeout = 60;
    // A refusal for room: the longest its handshake may take, and how many run at once, in all and per client.
    // One that finds no turn free waits for one, as long as a handshake may take, so that a burst of a client's
    // connections (a queue a restart handed over, say) is answered; beyond kRefusalsWaiting waiting, or
    // kRefusalsWaitingPerClient of its client, the connection is closed at once: a flood of refused clients must
    // not hold a thread and a handshake each, nor one client every place in the wait.
    static constexpr std::chrono::seconds kRefusalHandshakeTimeout{5};
    static constexpr std::chrono::seconds kRefusalTurnWait = kRefusalHandshakeTimeout;
    static constexpr int kRefusalsAtOnce = 8;
    static constexpr int kRefusalsPerClient = 1;
    static constexpr int kRefusalsWaiting = 64;
    static constexpr int kRefusalsWaitingPerClient = 16;

    // Loads the bundle of the certificate with the passphrase. Port 0 fails with TLSError "bad port 0" on every
    // address; on loopback (tests and benchmarks) it lets the system choose. Throws TLSError or the read error.
    TLSServer(uint16_t port, const TLSCertificate& certificate, const std::string& passphrase,
              SocketServer::Bind bind = SocketServer::Bind::everyAddress);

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
    void stopAccepting() { sockets_.stopAccepting(); }
    bool waitForConnections(std::chrono::steady_clock::time_point until) {
        return sockets_.waitForConnections(until);
    }
    // The listening descriptor; -1 until start() succeeds.
    int listenFD() const noexcept { return sockets_.listenFD(); }

    uint16_t port() const noexcept { return sockets_.port(); }
    uint64_t connectionsAccepted() const noexcept { return sockets_.connectionsAccepted(); }
    // Handshakes that failed or timed out so far.
    uint64_t failedHandshakes() const noexcept { return failedHandshakes_.load(); }
    // Refusals for room running now.
    int refusalsUnderWay() {
        std::lock_guard guard(refusalsLock_);
        return refusals_;
    }
    // Refusals for room waiting for a turn now.
    int refusalsWaiting() {
        std::lock_guard guard(refusalsLock_);
        return refusalsWaiting_;
    }

private:
    // Answers a connection there is no room for with tooManyConnections() over TLS, when a refusal may run.
    void refuseForRoom(const std::shared_ptr<SocketStream>& socket, const std::string& client);

    std::shared_ptr<TLSContext> context_;
    SocketServer sockets_;
    std::atomic<uint64_t> failedHandshakes_{0};
    std::mutex refusalsLock_;  // guards the fields below
    std::condition_variable refusalTurnFreed_;
    bool stopping_ = false;
    int refusals_ = 0;
    int refusalsWaiting_ = 0;
    std::map<std::string, int> refusalsByClient_;
    std::map<std::string, int> waitingByClient_;
};

}  // namespace tarnix
