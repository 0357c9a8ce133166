// The TLS client against openssl s_server with certificates of a CA the test makes: the system's verdict for the
// name or address, SNI, the accept hook's decision, pins through the certificate store, and the failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "access/certificate_trust.h"
#include "access/tls_stream.h"
#include "testkit/thrown_error.h"
#include "testkit/tls_peer_support.h"

namespace tarnix {
namespace {

using test::OpenSSLServer;
using test::TestCA;

struct Seen {
    std::vector<PresentedCertificate> certificates;
    TLSClient::Accept hook(bool verdict) {
        return [this, verdict](const PresentedCertificate& certificate) {
            certificates.push_back(certificate);
            return verdict;
        };
    }
};

std::string pageOf(const std::shared_ptr<TLSStream>& stream) {
    stream->write(bytesOf("GET / HTTP/1.0\r\n\r\n"));
    std::string page;
    while (true) {
        Bytes chunk = stream->read(65536);
        if (chunk.empty()) break;
        page += stringOf(chunk);
    }
    return page;
}

class TLSClientTest : public testing::Test {
protected:
    TestCA ca;
    // The server presents "other" to clients that name localhost by SNI and "server" to every other client,
    // so the certificate a client sees tells whether it sent SNI.
    OpenSSLServer server{{"-cert", ca.certificate("server").string(), "-key", ca.key("server").string(),
                          "-servername", "localhost", "-cert2", ca.certificate("other").string(), "-key2",
                          ca.key("other").string()}};
    std::shared_ptr<TLSContext> trusting = TLSContext::client(ca.ca());
};

TEST_F(TLSClientTest, AnAddressLiteralGetsNoSNIAndIsCheckedAgainstTheCertificatesAddresses) {
    ASSERT_NE(server.port(), 0);
    Seen seen;
    auto stream = TLSStream::connect("127.0.0.1", server.port(), "127.0.0.1", 10, 5, seen.hook(true), trusting);
    ASSERT_EQ(seen.certificates.size(), 1u);
    EXPECT_EQ(seen.certificates[0].fingerprint, ca.fingerprint("server"));  // no SNI: the default certificate
    EXPECT_EQ(seen.certificates[0].subject, "printer.test");
    EXPECT_TRUE(seen.certificates[0].systemTrusted);
    EXPECT_NE(pageOf(stream).find("200 ok"), std::string::npos);
}

TEST_F(TLSClientTest, ANameIsSentBySNIAndAWrongNameIsNotTrustedThoughTheCASignedIt) {
    Seen seen;
    auto stream = TLSStream::connect("127.0.0.1", server.port(), "localhost", 10, 5, seen.hook(true), trusting);
    ASSERT_EQ(seen.certificates.size(), 1u);
    EXPECT_EQ(seen.certificates[0].fingerprint, ca.fingerprint("other"));  // chosen by the SNI name
    // "other" is for other.test only: signed by a trusted CA, but not for the name asked for.
    EXPECT_FALSE(seen.certificates[0].systemTrusted);
    stream->close();

    Seen direct;
    TLSStream::connect("127.0.0.1", server.port(), "printer.example", 10, 5, direct.hook(true), trusting);
    ASSERT_EQ(direct.certificates.size(), 1u);
    EXPECT_FALSE(direct.certificates[0].systemTrusted);

    // Without the CA in the store nothing is trusted, whatever the name.
    Seen untrusted;
    TLSStream::connect("127.0.0.1", server.port(), "127.0.0.1", 10, 5, untrusted.hook(true), TLSContext::client(
                                                                                                   ca.folder() / "none.pem"));
    ASSERT_EQ(untrusted.certificates.size(), 1u);
    EXPECT_FALSE(untrusted.certificates[0].systemTrusted);
}

TEST_F(TLSClientTest, ARefusedCertificateBecomesANoticeAndAPinAcceptsIt) {
    CertificateTrust trust;
    const std::string address = CertificateTrust::address("127.0.0.1", server.port());
    auto accept = [&](const PresentedCertificate& certificate) {
        return trust.accepts(certificate, address, std::chrono::system_clock::now());
    };
    const auto untrusting = TLSContext::client(ca.folder() / "none.pem");
    auto error = test::thrownError<TLSClientError>(
        [&] { TLSStream::connect("127.0.0.1", server.port(), "127.0.0.1", 10, 5, accept, untrusting); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TLSClientError::Kind::refused);
    EXPECT_EQ(error->certificate().fingerprint, ca.fingerprint("server"));
    EXPECT_EQ(error->certificate().subject, "printer.test");
    EXPECT_FALSE(error->certificate().systemTrusted);
    auto notices = trust.pending();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].fingerprint, ca.fingerprint("server"));

    trust.trustUntilRestart(address, ca.fingerprint("server"));
    auto stream = TLSStream::connect("127.0.0.1", server.port(), "127.0.0.1", 10, 5, accept, untrusting);
    EXPECT_NE(pageOf(stream).find("200 ok"), std::string::npos);
    EXPECT_TRUE(trust.pending().empty());
}

TEST(TLSClient, TheInstalledConnectorTrustsTheSystemStore) {
    TestCA ca;
    OpenSSLServer server({"-cert", ca.certificate("server").string(), "-key", ca.key("server").string()});
    // OpenSSL's default store honours SSL_CERT_FILE; this process's "system" store is the test's CA.
    ::setenv("SSL_CERT_FILE", ca.ca().c_str(), 1);
    TLSStream::installConnector();
    auto connector = TLSClient::connector();
    ASSERT_TRUE(connector);
    Seen seen;
    auto stream = (*connector)("127.0.0.1", server.port(), "localhost", 10, std::nullopt, seen.hook(true));
    ASSERT_EQ(seen.certificates.size(), 1u);
    EXPECT_TRUE(seen.certificates[0].systemTrusted);
    TLSClient::setConnector(std::nullopt);
}

TEST(TLSClient, FailuresToConnectAreHandshakeErrorsWithTheirReason) {
    Seen seen;
    auto badPort = test::thrownError<TLSClientError>(
        [&] { TLSStream::connect("127.0.0.1", 0, "127.0.0.1", 10, 5, seen.hook(true)); });
    ASSERT_TRUE(badPort);
    EXPECT_EQ(std::string(badPort->what()), "the encrypted connection failed: bad port 0");

    // A port nobody listens on: the socket's own error.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), size), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    const uint16_t port = ntohs(address.sin_port);
    auto refused = test::thrownError<TLSClientError>(
        [&] { TLSStream::connect("127.0.0.1", port, "127.0.0.1", 10, 5, seen.hook(true)); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::string(refused->what()), "the encrypted connection failed: connect failed: Connection refused");

    // A peer that takes the connection and never answers the handshake: the wait is the connect time-out plus
    // five seconds.
    ASSERT_EQ(::listen(probe, 1), 0);
    const auto start = std::chrono::steady_clock::now();
    auto silent = test::thrownError<TLSClientError>(
        [&] { TLSStream::connect("127.0.0.1", port, "127.0.0.1", 10, 1, seen.hook(true)); });
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(silent);
    EXPECT_EQ(std::string(silent->what()), "the encrypted connection failed: the printer didn't answer");
    EXPECT_GE(waited, std::chrono::milliseconds(5900));
    EXPECT_LT(waited, std::chrono::seconds(9));
    EXPECT_TRUE(seen.certificates.empty());
    ::close(probe);

    EXPECT_TRUE(TLSStream::isAddress("::1"));
    EXPECT_TRUE(TLSStream::isAddress("10.0.0.1"));
    EXPECT_FALSE(TLSStream::isAddress("printer.local"));
}

}  // namespace
}  // namespace tarnix
