// The IPPS listener with the access gate, against real clients: openssl s_client (protocols, certificate), curl
// (the password's 401, 403 over plain IPP, 429 after ten wrong passwords, 503 over the rate) and raw sockets (a
// refused network is dropped before any handshake; a client over its connection limit reads a 503). Traffic stays on
// loopback: curl speaks from 127.0.0.2, which these tests' gate counts as a phone on the local network.
#include "service/tls_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "access/access_gate.h"
#include "common/base64.h"
#include "service/access_wiring.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

constexpr const char* kPhone = "127.0.0.2";     // a phone on the home network
constexpr const char* kStranger = "127.0.0.3";  // a client on the internet

AccessGate::Classifier loopbackStandIns() {
    return [](const std::string& remote) -> NetworkKind {
        if (remote == kPhone) return NetworkKind::lan;
        if (remote == kStranger) return NetworkKind::internet;
        return NetworkKind::of(remote);
    };
}

// The IPPS listener and a plain one, sharing one gate, answering every request they let through with "served".
class Listeners {
public:
    Listeners(const RemoteAccessSettings& settings)
        : certificate(TLSCertificate::ensure(dir / "tls", {"localhost", "127.0.0.1"})),
          gate(std::make_shared<AccessGate>(accessRules(settings), loopbackStandIns())),
          tls(0, certificate, TLSCertificate::kDefaultBundlePassphrase, SocketServer::Bind::loopback),
          plain(0, SocketServer::Bind::loopback) {
        context.gate = gate;
        context.shares = shares;
        context.respond = [](const HTTPRequest&, const std::string& remote) {
            return HTTPResponse::text(200, "OK", "served " + remote + "\n");
        };
        tls.start();
        plain.start();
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
        const std::string url = secure ? "https://127.0.0.1:" + std::to_string(tls.port()) + "/ipp/print"
                                       : "http://127.0.0.1:" + std::to_string(plain.port()) + "/ipp/print";
        return test::runTool("curl -sk -i --max-time 20 --interface " + from + " " + options + " " + url,
                             test::ErrorOutput::merged);
    }

    test::TempDir dir{"tarnix-ipps"};
    TLSCertificate certificate;
    std::shared_ptr<AccessGate> gate;
    std::shared_ptr<ConnectionShares> shares =
        std::make_shared<ConnectionShares>(AccessGate::kConnectionsPerAddress, AccessGate::kConnectionsInAll);
    ServingContext context;
    TLSServer tls;
    SocketServer plain;
    std::thread tlsThread;
    std::thread plainThread;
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

// Whether the server closed the connection within the wait (a read gives the end rather than timing out).
bool closedWithin(int fd, std::chrono::milliseconds wait) {
    timeval timeout{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

TEST(TLSServer, RefusedNetworksAreDroppedBeforeAnyHandshakeAndAClientWithoutRoomReadsA503) {
    Listeners listeners(RemoteAccessSettings{});
    // An internet client under the default reach: dropped at once, no handshake attempted.
    const int stranger = connectFrom(kStranger, listeners.tls.port());
    ASSERT_GE(stranger, 0);
    EXPECT_TRUE(closedWithin(stranger, std::chrono::milliseconds(2000)));
    ::close(stranger);
    EXPECT_EQ(listeners.tls.failedHandshakes(), 0u);

    // 32 connections of one phone that never start their handshakes hold its whole share.
    std::vector<int> fds;
    for (int i = 0; i < 32; ++i) fds.push_back(connectFrom(kPhone, listeners.tls.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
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

    // A refused connection that never starts its handshake gets the short handshake time, and no slot; another
    // request of the same client meanwhile waits for the client's one turn and is answered once it is free. The
    // refusal curl read may still be finishing on the server's side: it would take the stalling connection's place.
    for (int i = 0; i < 400 && listeners.tls.refusalsUnderWay() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(listeners.tls.refusalsUnderWay(), 0);
    const auto start = std::chrono::steady_clock::now();
    const int stalling = connectFrom(kPhone, listeners.tls.port());
    // The next one comes once the first is being refused, however long its thread took to get there.
    for (int i = 0; i < 400 && listeners.tls.refusalsUnderWay() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(listeners.tls.refusalsUnderWay(), 1);
    auto waited = listeners.curl(kPhone, true);
    EXPECT_NE(waited.output.find("HTTP/1.1 503 Service Unavailable"), std::string::npos) << waited.output;
    EXPECT_GE(std::chrono::steady_clock::now() - start, TLSServer::kRefusalHandshakeTimeout);
    EXPECT_TRUE(closedWithin(stalling, std::chrono::seconds(5)));
    EXPECT_EQ(listeners.shares->openConnections(), 32);
    ::close(stalling);

    // A flood of one client: one refusal stalls, kRefusalsWaitingPerClient more wait for the turn, and the next is
    // closed at once, before any handshake: the wait's other places stay for other clients.
    for (int i = 0; i < 400 && listeners.tls.refusalsUnderWay() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const int holding = connectFrom(kPhone, listeners.tls.port());
    for (int i = 0; i < 400 && listeners.tls.refusalsUnderWay() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::vector<int> waiting;
    for (int i = 0; i < TLSServer::kRefusalsWaitingPerClient; ++i) {
        waiting.push_back(connectFrom(kPhone, listeners.tls.port()));
    }
    for (int i = 0; i < 400 && listeners.tls.refusalsWaiting() < TLSServer::kRefusalsWaitingPerClient; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(listeners.tls.refusalsWaiting(), TLSServer::kRefusalsWaitingPerClient);
    const int beyond = connectFrom(kPhone, listeners.tls.port());
    EXPECT_TRUE(closedWithin(beyond, std::chrono::milliseconds(2000)));
    ::close(beyond);
    ::close(holding);
    for (int fd : waiting) ::close(fd);
    for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace tarnix
