// The server side of the TLS stream with the certificate the service makes, against openssl s_client: TLS 1.2 and
// 1.3 are served, TLS 1.1 is refused, the certificate's names and fingerprint are those made; a client that never
// finishes its handshake is dropped at the deadline; a silent client's read ends at the receive time-out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "access/tls_certificate.h"
#include "access/tls_stream.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

// A loopback listener whose connections are served by `serve` on one thread, one after another.
class Listener {
public:
    explicit Listener(std::function<void(int fd)> serve) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, serve = std::move(serve)] {
            while (true) {
                const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                serve(client);
            }
        });
    }
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

class TLSServerStreamTest : public testing::Test {
protected:
    test::TempDir dir{"tarnix-tls-server"};
    TLSCertificate certificate = TLSCertificate::ensure(dir / "tls", {"tarnix.local", "127.0.0.1"});
    std::shared_ptr<TLSContext> context =
        TLSContext::server(certificate.bundle, TLSCertificate::kDefaultBundlePassphrase);
    std::mutex mutex;  // guards failures, written by the listener's thread
    std::vector<std::string> failures;

    // The handshake failures seen so far, once there are `count` of them (or after two seconds).
    std::vector<std::string> failuresWhenThere(size_t count) {
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard lock(mutex);
                if (failures.size() >= count) return failures;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::lock_guard lock(mutex);
        return failures;
    }
    // Answers the first line with "echo: " and the line, then closes.
    Listener listener{[this](int fd) {
        std::string failure;
        auto stream = TLSStream::accept(std::make_shared<SocketStream>(fd, 5), context, 5, std::chrono::seconds(3), &failure);
        if (!stream) {
            std::lock_guard lock(mutex);
            failures.push_back(failure);
            return;
        }
        Bytes line = stream->read(4096);
        if (line.empty()) return;
        try {
            stream->write(bytesOf("echo: " + stringOf(line)));
        } catch (const std::exception&) {
        }
    }};

    test::ToolResult client(const std::string& options) {
        return test::runTool("echo hello | openssl s_client -connect 127.0.0.1:" + std::to_string(listener.port()) +
                                 " -servername tarnix.local " + options,
                             test::ErrorOutput::merged);
    }
};

TEST_F(TLSServerStreamTest, ServesTLS12And13WithTheCertificateAsMade) {
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        auto result = client(std::string(version) + " -CAfile " + certificate.certificate.string() +
                             " -verify_return_error -verify_hostname tarnix.local -ign_eof");
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find(std::string("New, TLSv1.") + (version[6] == '2' ? "2" : "3")),
                  std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("Verify return code: 0 (ok)"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("echo: hello"), std::string::npos) << result.output;
    }
    // The certificate the client saw has the names and the fingerprint that were made.
    auto shown = test::runTool("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(listener.port()) +
                                   " 2>/dev/null | openssl x509 -noout -fingerprint -sha256 -ext subjectAltName",
                               test::ErrorOutput::merged);
    EXPECT_NE(shown.output.find("=" + *certificate.fingerprint()), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("DNS:tarnix.local, IP Address:127.0.0.1"), std::string::npos) << shown.output;
}

TEST_F(TLSServerStreamTest, RefusesTLS11EvenToAClientThatOffersIt) {
    // The system's OpenSSL configuration would keep s_client itself from offering TLS 1.1; without it, and with
    // the security level lowered, the client offers 1.1 and it is the server that refuses.
    auto result = test::runTool("echo | OPENSSL_CONF=/dev/null openssl s_client -connect 127.0.0.1:" +
                                    std::to_string(listener.port()) + " -tls1_1 -cipher DEFAULT@SECLEVEL=0",
                                test::ErrorOutput::merged);
    EXPECT_NE(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("New, (NONE)"), std::string::npos) << result.output;
    const auto seen = failuresWhenThere(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("protocol"), std::string::npos) << seen[0];
}

TEST_F(TLSServerStreamTest, DropsAClientThatNeverFinishesItsHandshake) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto start = std::chrono::steady_clock::now();
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed by the server after its deadline
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::seconds(6));
    ::close(fd);
    const auto seen = failuresWhenThere(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "the handshake took too long");
}

// The server's side of one connection, handed over by a listener of its own, with a TLS client of ours on the
// other end.
struct ConnectedPair {
    std::shared_ptr<TLSStream> server;
    std::shared_ptr<TLSStream> client;
};

// A wait that passes is told apart from the end of the stream and is never cut short, whatever its length (a
// wait rounded down once ended a read a moment early, which a reader took for the peer's close); after the
// server finishes its side, the client reads the answer and then the end, and the server still reads what the
// client sends.
TEST_F(TLSServerStreamTest, WaitsThatPassAreNoEndAndFinishedWritesLetTheAnswerBeReadWhileReadsGoOn) {
    std::promise<std::shared_ptr<TLSStream>> accepted;
    Listener own([&](int fd) {
        accepted.set_value(TLSStream::accept(std::make_shared<SocketStream>(fd, 30), context, 30));
    });
    ConnectedPair pair;
    pair.client = TLSStream::connect("127.0.0.1", own.port(), "127.0.0.1", 30, 10,
                                     [](const PresentedCertificate&) { return true; });
    pair.server = accepted.get_future().get();
    ASSERT_TRUE(pair.server);

    for (const auto wait : {std::chrono::milliseconds(1), std::chrono::milliseconds(7), std::chrono::milliseconds(120),
                            std::chrono::milliseconds(1500)}) {
        const auto start = std::chrono::steady_clock::now();
        const std::optional<Bytes> got = pair.server->receiveWithin(4096, wait);
        EXPECT_FALSE(got) << wait.count() << " ms: a wait that passed reads as the end of the stream";
        EXPECT_GE(std::chrono::steady_clock::now() - start, wait) << wait.count() << " ms";
    }
    pair.client->write(bytesOf("ping"));
    const std::optional<Bytes> ping = pair.server->receiveWithin(4096, std::chrono::seconds(10));
    ASSERT_TRUE(ping);
    EXPECT_EQ(stringOf(*ping), "ping");

    pair.server->write(bytesOf("answer"));
    pair.server->finishWrites();
    EXPECT_THROW(pair.server->write(bytesOf("more")), SocketError);
    EXPECT_EQ(stringOf(pair.client->read(4096)), "answer");
    EXPECT_TRUE(pair.client->read(4096).empty()) << "the end of the server's side";
    pair.client->write(bytesOf("rest of the body"));
    const std::optional<Bytes> rest = pair.server->receiveWithin(4096, std::chrono::seconds(10));
    ASSERT_TRUE(rest);
    EXPECT_EQ(stringOf(*rest), "rest of the body");
    pair.client->close();
    const std::optional<Bytes> end = pair.server->receiveWithin(4096, std::chrono::seconds(10));
    ASSERT_TRUE(end) << "the client's close is the end of the stream, not a wait that passed";
    EXPECT_TRUE(end->empty());
}

}  // namespace
}  // namespace tarnix
