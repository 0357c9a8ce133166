// The IPPS listener with the access gate, against real clients: openssl s_client (protocols, certificate), curl
// (the password's 401, 403 over plain IPP, 429 after ten wrong passwords, 503 over the rate) and raw sockets (a
// refused network is dropped before any handshake; a client over its connection limit reads a 503; handshakes that
// stall end, and give their refusal's turn away; a flood of refusals is closed cleanly). Traffic stays on loopback:
// curl speaks from 127.0.0.2, which these tests' gate counts as a phone on the local network; the test of an IPv6
// /64's refusals runs in a network namespace of its own, with the /64's addresses on its loopback interface.
#include "service/tls_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "access/access_gate.h"
#include "common/base64.h"
#include "service/access_wiring.h"
#include "testkit/network_namespace.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

constexpr const char* kPhone = "127.0.0.2";     // a phone on the home network
constexpr const char* kStranger = "127.0.0.3";  // a client on the internet
constexpr const char* kOtherPhone = "127.0.0.4";  // another phone on the home network

AccessGate::Classifier loopbackStandIns() {
    return [](const std::string& remote) -> NetworkKind {
        if (remote == kPhone || remote == kOtherPhone) return NetworkKind::lan;
        if (remote == kStranger) return NetworkKind::internet;
        return NetworkKind::of(remote);
    };
}

// Where the listeners of a test in a network namespace of its own listen: every address, these ports.
constexpr uint16_t kNamespacePort = 8632;
constexpr const char* kNamespaceServer = "10.9.0.1";

// The IPPS listener and a plain one, sharing one gate, answering every request they let through with "served". On
// loopback, or on every address of a network namespace (at kNamespacePort, plain IPP on the port before it).
class Listeners {
public:
    explicit Listeners(const RemoteAccessSettings& settings,
                       int64_t perClient = AccessGate::kConnectionsPerAddress,
                       RefusalTurns::Figures refusals = RefusalTurns::Figures(),
                       const test::NetworkNamespace* ns = nullptr)
        : certificate(TLSCertificate::ensure(dir / "tls", {"localhost", "127.0.0.1"})),
          gate(std::make_shared<AccessGate>(accessRules(settings), loopbackStandIns())),
          shares(std::make_shared<ConnectionShares>(perClient, AccessGate::kConnectionsInAll)),
          tls(ns ? kNamespacePort : 0, certificate, TLSCertificate::kDefaultBundlePassphrase,
              ns ? SocketServer::Bind::everyAddress : SocketServer::Bind::loopback, refusals),
          plain(ns ? kNamespacePort - 1 : 0, ns ? SocketServer::Bind::everyAddress : SocketServer::Bind::loopback),
          ns_(ns) {
        context.gate = gate;
        context.shares = shares;
        context.respond = [](const HTTPRequest&, const std::string& remote) {
            return HTTPResponse::text(200, "OK", "served " + remote + "\n");
        };
        // Sockets belong to the namespace of the thread that makes them, their accepted connections with them.
        const auto listen = [this] {
            tls.start();
            plain.start();
        };
        if (ns) {
            ns->run(listen);
        } else {
            listen();
        }
        tlsThread = std::thread([this] { tls.run(context); });
        plainThread = std::thread([this] {
            plain.run([this](const std::shared_ptr<ByteStream>& stream, const std::string& remote) {
                serve(stream, remote, false, context);
            });
        });
    }
    ~Listeners() {
        tls.stop();
        plain.stop();
        tlsThread.join();
        plainThread.join();
    }

    // One curl request from `from`; "-w" prints the status and the Retry-After header after the body.
    test::ToolResult curl(const std::string& from, bool secure, const std::string& options = "") {
        const std::string host = ns_ ? kNamespaceServer : "127.0.0.1";
        const std::string url = secure ? "https://" + host + ":" + std::to_string(tls.port()) + "/ipp/print"
                                       : "http://" + host + ":" + std::to_string(plain.port()) + "/ipp/print";
        const std::string command = "curl -sk -i --max-time 20 --interface " + from + " " + options + " " + url;
        return ns_ ? ns_->exec(command) : test::runTool(command, test::ErrorOutput::merged);
    }

    test::TempDir dir{"tarnix-ipps"};
    TLSCertificate certificate;
    std::shared_ptr<AccessGate> gate;
    std::shared_ptr<ConnectionShares> shares;
    ServingContext context;
    TLSServer tls;
    SocketServer plain;
    std::thread tlsThread;
    std::thread plainThread;

private:
    const test::NetworkNamespace* ns_;
};

RemoteAccessSettings withPassword() {
    RemoteAccessSettings settings;
    settings.passwordHash = PasswordHash::make("secret", 1000).encoded();
    return settings;
}

TEST(TLSServer, ServesTLS12And13WithTheCertificateAsMadeAndRefusesTLS11) {
    Listeners listeners(RemoteAccessSettings{});
    const std::string port = std::to_string(listeners.tls.port());
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        auto result = test::runTool("printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                                    "openssl s_client -quiet -connect 127.0.0.1:" + port + " " + version +
                                        " -verify_return_error -verify_hostname localhost -CAfile " +
                                        listeners.certificate.certificate.string(),
                                    test::ErrorOutput::merged);
        EXPECT_NE(result.output.find("served 127.0.0.1"), std::string::npos) << version << "\n" << result.output;
    }
    auto old = test::runTool("echo | OPENSSL_CONF=/dev/null openssl s_client -connect 127.0.0.1:" + port +
                                 " -tls1_1 -cipher DEFAULT@SECLEVEL=0",
                             test::ErrorOutput::merged);
    EXPECT_NE(old.output.find("New, (NONE)"), std::string::npos) << old.output;
    auto shown = test::runTool("echo | openssl s_client -connect 127.0.0.1:" + port +
                                   " 2>/dev/null | openssl x509 -noout -fingerprint -sha256 -ext subjectAltName",
                               test::ErrorOutput::merged);
    EXPECT_NE(shown.output.find("=" + *listeners.certificate.fingerprint()), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("DNS:localhost, IP Address:127.0.0.1"), std::string::npos) << shown.output;
}

TEST(TLSServer, ThePrintingPasswordOverCurl) {
    Listeners listeners(withPassword());
    auto challenge = listeners.curl(kPhone, true);
    EXPECT_NE(challenge.output.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << challenge.output;
    EXPECT_NE(challenge.output.find("WWW-Authenticate: Basic realm=\"Tarnix\""), std::string::npos)
        << challenge.output;
    auto served = listeners.curl(kPhone, true, "-u ann:secret");
    EXPECT_NE(served.output.find("served 127.0.0.2"), std::string::npos) << served.output;

    // Over plain IPP the password is never taken, not even the right one.
    auto plain = listeners.curl(kPhone, false, "-u ann:secret");
    EXPECT_NE(plain.output.find("HTTP/1.1 403 Forbidden"), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find("only accepts over IPPS"), std::string::npos) << plain.output;

    for (int i = 0; i < 10; ++i) {
        auto wrong = listeners.curl(kPhone, true, "-u ann:guess" + std::to_string(i));
        ASSERT_NE(wrong.output.find("HTTP/1.1 401"), std::string::npos) << i << "\n" << wrong.output;
    }
    auto locked = listeners.curl(kPhone, true, "-u ann:secret");
    EXPECT_NE(locked.output.find("HTTP/1.1 429 Too Many Requests"), std::string::npos) << locked.output;
    EXPECT_NE(locked.output.find("Retry-After: 600"), std::string::npos) << locked.output;
    // The computer itself is never locked out.
    EXPECT_NE(listeners.curl("127.0.0.1", true).output.find("served 127.0.0.1"), std::string::npos);
}

TEST(TLSServer, RequestsOverTheRateGet503) {
    RemoteAccessSettings settings;
    settings.requestsPerMinute = 10;
    Listeners listeners(settings);
    const std::string url = "https://127.0.0.1:" + std::to_string(listeners.tls.port()) + "/ipp/print";
    std::string urls;
    for (int i = 0; i < 11; ++i) urls += " -o /dev/null " + url;
    auto result = test::runTool(std::string("curl -sk --max-time 20 --interface ") + kPhone +
                                    " -w '%{http_code} %header{retry-after}\\n'" + urls,
                                test::ErrorOutput::merged);
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "200 \n";
    EXPECT_EQ(result.output, expected + "503 60\n");
}

int connectFrom(const char* source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Begins a handshake and stalls: the header of a ClientHello record of 512 bytes, and nothing more.
void stallHandshake(int fd) {
    static const char header[] = {0x16, 0x03, 0x01, 0x02, 0x00};
    ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
}

// How a connection the client only listens on has ended so far.
enum class End { open, closed, reset, spoke };

std::ostream& operator<<(std::ostream& out, End end) {
    constexpr const char* names[] = {"still open", "closed", "reset", "sent bytes"};
    return out << names[static_cast<int>(end)];
}

End endWithin(int fd, std::chrono::milliseconds wait) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) == 0) return End::open;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0) return End::closed;
    if (n > 0) return End::spoke;
    return errno == ECONNRESET ? End::reset : End::open;
}

// Whether the server closed the connection within the wait (a read gives the end rather than timing out).
bool closedWithin(int fd, std::chrono::milliseconds wait) { return endWithin(fd, wait) == End::closed; }

// Waits for a condition of the listeners, a few seconds at most, however long their threads take to get there.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 800 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return condition();
}

TEST(TLSServer, RefusedNetworksAreDroppedBeforeAnyHandshakeAndAClientWithoutRoomReadsA503) {
    Listeners listeners(RemoteAccessSettings{});
    // An internet client under the default reach: dropped at once, no handshake attempted.
    const int stranger = connectFrom(kStranger, listeners.tls.port());
    ASSERT_GE(stranger, 0);
    EXPECT_TRUE(closedWithin(stranger, std::chrono::milliseconds(2000)));
    ::close(stranger);
    EXPECT_EQ(listeners.tls.failedHandshakes(), 0u);

    // 32 connections of one phone that wait for their first request hold its whole share, on either listener.
    // Over plain IPP: one over IPPS that never starts its handshake holds its slot only for the handshake's time.
    std::vector<int> fds;
    for (int i = 0; i < 32; ++i) fds.push_back(connectFrom(kPhone, listeners.plain.port()));
    EXPECT_TRUE(eventually([&] { return listeners.shares->openConnections() == 32; }))
        << listeners.shares->openConnections();
    int dropped = 0;
    for (int fd : fds) dropped += closedWithin(fd, std::chrono::milliseconds(1)) ? 1 : 0;
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(listeners.shares->openConnections(), 32);

    // The phone's next request over TLS is answered: 503 with Retry-After, as over plain IPP.
    auto refused = listeners.curl(kPhone, true);
    EXPECT_NE(refused.output.find("HTTP/1.1 503 Service Unavailable"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("Retry-After: 60"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("Too many connections; try again in a minute."), std::string::npos)
        << refused.output;

    // A refusal whose handshake stalls holds the client's one turn only until it has stalled a while: the client's
    // next request takes the turn and reads its 503, long before the stalled handshake's time is out, and the
    // stalled connection is closed, cleanly. The refusal curl read may still be finishing on the server's side.
    ASSERT_TRUE(eventually([&] { return listeners.tls.refusalsUnderWay() == 0; }));
    const int stalling = connectFrom(kPhone, listeners.tls.port());
    stallHandshake(stalling);
    ASSERT_TRUE(eventually([&] { return listeners.tls.refusalsUnderWay() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    auto waited = listeners.curl(kPhone, true);
    EXPECT_NE(waited.output.find("HTTP/1.1 503 Service Unavailable"), std::string::npos) << waited.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, TLSServer::kHandshakeTimeout);
    EXPECT_EQ(endWithin(stalling, std::chrono::seconds(5)), End::closed);
    EXPECT_EQ(listeners.shares->openConnections(), 32);
    ::close(stalling);
    for (int fd : fds) ::close(fd);
}

// A handshake that stalls ends within the handshake time, whether its connection was admitted or is being refused
// for room, with the end of the stream; the slot and the turn go back.
TEST(TLSServer, AStalledHandshakeEndsWithinTheHandshakeTimeAdmittedOrRefused) {
    Listeners listeners(RemoteAccessSettings{}, 1);
    const auto start = std::chrono::steady_clock::now();
    const int admitted = connectFrom(kPhone, listeners.tls.port());
    stallHandshake(admitted);
    ASSERT_TRUE(eventually([&] { return listeners.shares->openConnections() == 1; }));
    const int refused = connectFrom(kPhone, listeners.tls.port());
    stallHandshake(refused);
    ASSERT_TRUE(eventually([&] { return listeners.tls.refusalsUnderWay() == 1; }));

    const auto deadline = start + TLSServer::kHandshakeTimeout + std::chrono::seconds(5);
    for (int fd : {admitted, refused}) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_EQ(endWithin(fd, std::max(left, std::chrono::milliseconds(0))), End::closed);
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] {
        return listeners.shares->openConnections() == 0 && listeners.tls.refusalsUnderWay() == 0;
    }));
    EXPECT_EQ(listeners.tls.failedHandshakes(), 2u);
}

// One client's flood of refusals: one stalls in the client's turn, as many as a client may wait for one wait, and
// the next is closed at once, before any handshake, cleanly though its ClientHello has begun to arrive. The wait's
// other places and the other turns stay for other clients, whose refusals are answered. A restart in place ends
// the waits.
TEST(TLSServer, AClientsFloodOfRefusalsWaitsInItsOwnPlacesAndTheRestIsClosedCleanly) {
    RefusalTurns::Figures figures;
    figures.settling = std::chrono::seconds(600);  // nothing stalls long enough to give its turn away here
    Listeners listeners(RemoteAccessSettings{}, 1, figures);
    std::vector<int> fds;
    const auto open = [&](const char* from) {
        fds.push_back(connectFrom(from, listeners.tls.port()));
        stallHandshake(fds.back());
        return fds.back();
    };
    open(kPhone);  // admitted
    ASSERT_TRUE(eventually([&] { return listeners.shares->openConnections() == 1; }));
    open(kPhone);  // refused, in the client's turn
    ASSERT_TRUE(eventually([&] { return listeners.tls.refusalsUnderWay() == 1; }));
    for (int i = 0; i < RefusalTurns::kWaitingPerClient; ++i) open(kPhone);
    ASSERT_TRUE(eventually([&] { return listeners.tls.refusalsWaiting() == RefusalTurns::kWaitingPerClient; }));
    const int beyond = open(kPhone);
    EXPECT_EQ(endWithin(beyond, std::chrono::seconds(2)), End::closed);

    open(kOtherPhone);  // admitted
    ASSERT_TRUE(eventually([&] { return listeners.shares->openConnections() == 2; }));
    auto other = listeners.curl(kOtherPhone, true);
    EXPECT_NE(other.output.find("HTTP/1.1 503 Service Unavailable"), std::string::npos) << other.output;

    // A restart in place stops taking connections: the waits end at once, each with the end of the stream.
    const int waiting = fds[2];
    EXPECT_EQ(endWithin(waiting, std::chrono::milliseconds(0)), End::open);
    listeners.tls.stopAccepting();
    EXPECT_EQ(endWithin(waiting, std::chrono::seconds(2)), End::closed);
    EXPECT_TRUE(eventually([&] { return listeners.tls.refusalsWaiting() == 0; }));
    for (int fd : fds) ::close(fd);
}

// A host holding sixteen addresses of one IPv6 /64 stalls refused handshakes on each: its neighbourhood takes every
// turn and every place of the wait while nobody else asks, and the flood beyond is closed, cleanly. A phone of
// another neighbourhood refused for room still reads its 503: it takes a place in the wait from the /64's last
// comer, and the first turn that comes free, before the /64's connections that have waited longer.
TEST(TLSServer, StalledRefusalsOfOneSlashSixtyFourLeaveAnotherNeighbourhoodItsTurn) {
    test::NetworkNamespace ns;
    if (::geteuid() != 0 || !ns.ready()) GTEST_SKIP() << "network namespaces need root and iproute2";
    const std::string phone = "10.9.0.2";
    std::vector<std::string> host;
    for (int i = 0; i < 16; ++i) host.push_back("fd09::" + std::to_string(10 + i));
    for (const std::string& address : std::vector<std::string>{kNamespaceServer + std::string("/24"), phone + "/24",
                                                               "fd09::1/64"}) {
        ASSERT_EQ(ns.exec("ip addr add " + address + " dev lo").status, 0) << address;
    }
    for (const std::string& address : host) ASSERT_EQ(ns.exec("ip addr add " + address + "/64 dev lo").status, 0);
    // No turn is given away within the test, however long setting it up takes: the /64's handshakes hold their
    // turns until the handshake time is out, and the phone waits for one of them.
    RefusalTurns::Figures figures;
    figures.wait = std::chrono::seconds(30);
    figures.settling = std::chrono::seconds(600);
    Listeners listeners(RemoteAccessSettings{}, 1, figures, &ns);

    // Each address: one connection admitted, five refused, all stalling.
    std::vector<int> refused;
    std::vector<int> fds;
    for (const std::string& from : host) {
        for (int i = 0; i < 6; ++i) {
            const int fd = test::connectIn(ns, "fd09::1", kNamespacePort, from);
            ASSERT_GE(fd, 0) << from;
            stallHandshake(fd);
            fds.push_back(fd);
            if (i > 0) refused.push_back(fd);
        }
    }
    ASSERT_TRUE(eventually([&] {
        return listeners.tls.refusalsUnderWay() == RefusalTurns::kAtOnce &&
               listeners.tls.refusalsWaiting() == RefusalTurns::kWaiting;
    })) << listeners.tls.refusalsUnderWay() << " " << listeners.tls.refusalsWaiting();

    const int phoneAdmitted = test::connectIn(ns, kNamespaceServer, kNamespacePort, phone);
    ASSERT_GE(phoneAdmitted, 0);
    stallHandshake(phoneAdmitted);
    fds.push_back(phoneAdmitted);
    ASSERT_TRUE(eventually([&] { return listeners.shares->openConnections() == 17; }));
    auto answer = listeners.curl(phone, true);
    EXPECT_NE(answer.output.find("HTTP/1.1 503 Service Unavailable"), std::string::npos) << answer.output;

    // Of the /64's refusals some have ended (beyond the wait, or their turn taken), and every one with the end of
    // the stream, none with a reset.
    int closed = 0;
    for (int fd : refused) {
        const End end = endWithin(fd, std::chrono::milliseconds(0));
        EXPECT_NE(end, End::reset);
        EXPECT_NE(end, End::spoke);
        closed += end == End::closed ? 1 : 0;
    }
    EXPECT_GE(closed, 1);
    for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace tarnix
