// The IPP client: requests as built, endpoints as parsed, answers from a canned HTTP peer, and real exchanges
// with a private cupsd over its Unix socket and over 127.0.0.1.
#include "access/ipp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testkit/peer_process.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"
#include "wire/http_message.h"
#include "wire/socket_stream.h"

namespace tarnix {
namespace {

TEST(IPPClient, RequestIdsCountUpAndTheRequestHoldsItsGroupsInOrder) {
    const uint32_t first = IPPClient::nextRequestID();
    EXPECT_EQ(IPPClient::nextRequestID(), first + 1);

    IPPMessage bare = IPPClient::request(0x000B, std::nullopt, std::nullopt, {IPPAttribute("a", IPPValue::integer(1))});
    EXPECT_EQ(bare.majorVersion, 2);
    EXPECT_EQ(bare.minorVersion, 0);
    EXPECT_EQ(bare.code, 0x000B);
    ASSERT_EQ(bare.groups.size(), 1u);
    const auto& operation = bare.groups[0].attributes;
    ASSERT_EQ(operation.size(), 3u);
    EXPECT_EQ(operation[0], IPPAttribute("attributes-charset", IPPValue::charset("utf-8")));
    EXPECT_EQ(operation[1], IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")));
    EXPECT_EQ(operation[2].name, "a");

    IPPMessage full = IPPClient::request(0x0002, "ipp://localhost/printers/q", "ann", {},
                                         {IPPAttribute("copies", IPPValue::integer(2))});
    ASSERT_EQ(full.groups.size(), 2u);
    EXPECT_EQ(full.groups[0].attributes[2], IPPAttribute("printer-uri", IPPValue::uri("ipp://localhost/printers/q")));
    EXPECT_EQ(full.groups[0].attributes[3], IPPAttribute("requesting-user-name", IPPValue::name("ann")));
    EXPECT_EQ(full.groups[1].tag, IPPGroupTag::job);
}

TEST(IPPClient, TheHeadOfARequest) {
    IPPClient client(IPPEndpoint::tcp("printer", 631), 10);
    EXPECT_EQ(client.head("/ipp/print", 100),
              "POST /ipp/print HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
              "Content-Length: 100\r\nUser-Agent: Tarnix IPP/2.0\r\nConnection: close\r\n\r\n");
}

TEST(IPPEndpoint, ParsesSocketsHostsAndPorts) {
    struct Case {
        std::string text;
        IPPEndpoint expected;
    };
    const Case cases[] = {
        {"/private/var/run/cupsd", IPPEndpoint::unixSocket("/private/var/run/cupsd")},
        {"localhost", IPPEndpoint::tcp("localhost", 631)},
        {"printserver:632", IPPEndpoint::tcp("printserver", 632)},
        {"printserver:", IPPEndpoint::tcp("printserver:", 631)},
        {"printserver:99999", IPPEndpoint::tcp("printserver:99999", 631)},
        {"[::1]:8631", IPPEndpoint::tcp("::1", 8631)},
        {"[::1]", IPPEndpoint::tcp("::1", 631)},
        {"[::1]:x", IPPEndpoint::tcp("::1", 631)},
        {"fe80::1", IPPEndpoint::tcp("fe80:", 1)},
    };
    for (const auto& c : cases) EXPECT_EQ(IPPEndpoint::parse(c.text), c.expected) << c.text;
    EXPECT_EQ(IPPEndpoint::tcp("::1", 631).description(), "::1:631");
    EXPECT_EQ(IPPEndpoint::unixSocket("/run/cups/cups.sock").description(), "/run/cups/cups.sock");
}

// A loopback peer that reads one request and answers with the given bytes, then closes. With a pause, the answer
// trickles: one byte, then the pause, until all is sent or the client has gone.
class CannedPeer {
public:
    explicit CannedPeer(Bytes answer, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, answer = std::move(answer), pause] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            SocketStream stream(fd, 10);
            std::string seen;
            while (seen.find("\r\n\r\n") == std::string::npos) {
                Bytes chunk = stream.read(65536);
                if (chunk.empty()) return;
                seen += stringOf(chunk);
            }
            received_ = seen;
            try {
                if (pause.count() == 0) {
                    stream.write(answer);
                    return;
                }
                for (uint8_t byte : answer) {
                    stream.write(Bytes{byte});
                    std::this_thread::sleep_for(pause);
                }
            } catch (const std::exception&) {
                // the client may give up on a huge answer
            }
        });
    }
    ~CannedPeer() {
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::string received_;
};

TEST(IPPClient, AnswersOtherThanOkBecomeErrorsWithTheirStatusAndBody) {
    const IPPMessage request = IPPClient::request(0x000B, std::nullopt, std::nullopt);
    auto sendTo = [&](const HTTPResponse& answer) {
        CannedPeer peer(answer.serialized(false));
        return IPPClient(IPPEndpoint::tcp("127.0.0.1", peer.port()), 10).send(request, "/ipp/print");
    };
    const std::string html = "<html>" + std::string(300, 'x') + "</html>";
    auto notFound = test::thrownError<IPPClientError>(
        [&] { sendTo(HTTPResponse(404, "Not Found", "text/html", bytesOf(html))); });
    ASSERT_TRUE(notFound);
    EXPECT_EQ(std::string(notFound->what()), "HTTP 404: " + html.substr(0, 200));
    auto empty = test::thrownError<IPPClientError>([&] { sendTo(HTTPResponse(500, "Oops", std::nullopt, {})); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::string(empty->what()), "HTTP 500");
    auto garbage = test::thrownError<IPPClientError>(
        [&] { sendTo(HTTPResponse(200, "OK", "application/ipp", bytesOf("\x02"))); });
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->kind(), IPPClientError::Kind::decoding);
    EXPECT_TRUE(std::string(garbage->what()).starts_with("bad IPP response: ")) << garbage->what();

    // An error status inside a valid IPP answer is the caller's business.
    IPPMessage refusal = request;
    refusal.code = 0x0406;
    refusal.groups.erase(refusal.groups.begin() + 1, refusal.groups.end());
    EXPECT_EQ(sendTo(HTTPResponse::ipp(refusal)).code, 0x0406);

    // An answer over 64 MiB is refused by the reader.
    auto huge = test::thrownError<HTTPError>([&] {
        HTTPResponse big(200, "OK", "application/ipp", Bytes(70 << 20, 0));
        sendTo(big);
    });
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->kind(), HTTPError::Kind::bodyTooLarge);

    auto noConnector = test::thrownError<TLSClientError>([&] {
        IPPClient client(IPPEndpoint::tcp("127.0.0.1", 1), 10);
        client.tls = IPPClient::TLSSettings{"127.0.0.1", [](const PresentedCertificate&) { return true; }};
        TLSClient::setConnector(std::nullopt);
        client.send(request, "/");
    });
    ASSERT_TRUE(noConnector);
    EXPECT_EQ(noConnector->kind(), TLSClientError::Kind::unavailable);
}

// A printer that trickles its answer a byte at a time, each byte well within the receive time-out, is given up on
// once the whole answer has not come within that time-out; the same answer sent at once is taken.
TEST(IPPClient, AnAnswerThatTricklesInPastTheDeadlineIsThePrinterNotAnswering) {
    const IPPMessage request = IPPClient::request(0x000B, std::nullopt, std::nullopt);
    IPPMessage answer = request;
    answer.code = 0x0000;
    const Bytes bytes = HTTPResponse::ipp(answer).serialized(false);
    ASSERT_GT(bytes.size(), 100u);  // at 50 ms a byte, five seconds and more
    {
        CannedPeer peer(bytes);
        EXPECT_EQ(IPPClient(IPPEndpoint::tcp("127.0.0.1", peer.port()), 1).send(request, "/ipp/print").code, 0);
    }
    CannedPeer trickling(bytes, std::chrono::milliseconds(50));
    auto late = test::thrownError<IPPClientError>(
        [&] { IPPClient(IPPEndpoint::tcp("127.0.0.1", trickling.port()), 1).send(request, "/ipp/print"); });
    ASSERT_TRUE(late);
    EXPECT_EQ(late->kind(), IPPClientError::Kind::notAnswering);
    EXPECT_EQ(std::string(late->what()),
              "127.0.0.1:" + std::to_string(trickling.port()) + " isn't answering (no answer within 1 second)");
}

// A private cupsd with one queue that prints to a file, over its own socket and a loopback port.
TEST(IPPClient, TalksToAPrivateCupsdOverItsSocketAndLoopback) {
    ASSERT_TRUE(std::filesystem::exists("/usr/sbin/cupsd")) << "install the packages of scripts/packages";
    test::TempDir dir("tarnix-ipp-client");
    // cupsd runs its filters as lp: the folders above its own must be traversable.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    const auto folder = dir.path() / "cups";
    int port = 0;
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), size);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        ::close(probe);
    }
    auto started = test::runTool("sh " + std::string(TARNIX_SOURCE_DIR) + "/tests/integration/ipp/private-cupsd.sh " +
                                     folder.string() + " " + std::to_string(port),
                                 test::ErrorOutput::merged);
    ASSERT_EQ(started.status, 0) << started.output;
    // Stops cupsd and waits until it has gone (it is not our child: its /proc entry goes or turns zombie), so
    // that it writes nothing more into the folder about to be removed.
    struct Stop {
        std::filesystem::path folder;
        ~Stop() {
            std::ifstream file(folder / "pid");
            long pid = 0;
            if (!(file >> pid) || pid <= 1) return;
            ::kill(static_cast<pid_t>(pid), SIGTERM);
            const auto stat = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
            for (int i = 0; i < 400; ++i) {
                std::ifstream in(stat);
                std::string line;
                if (!std::getline(in, line)) return;
                const size_t close = line.rfind(')');
                if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return;
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
    } stop{folder};
    auto added = test::runTool("lpadmin -h " + (folder / "cups.sock").string() + " -p filed -E -v file:///dev/null",
                               test::ErrorOutput::merged);
    ASSERT_EQ(added.status, 0) << added.output;

    const IPPEndpoint endpoints[] = {IPPEndpoint::unixSocket((folder / "cups.sock").string()),
                                     IPPEndpoint::tcp("127.0.0.1", static_cast<uint16_t>(port))};
    for (const auto& endpoint : endpoints) {
        IPPClient client(endpoint, 10);
        // CUPS-Get-Printers lists the queue.
        IPPMessage listed = client.send(
            IPPClient::request(0x4002, std::nullopt, "tester",
                               {IPPAttribute("requested-attributes", IPPValue::keyword("printer-name"))}),
            "/");
        EXPECT_EQ(listed.code, 0x0000) << endpoint.description();
        const auto* name = listed.attribute("printer-name", IPPGroupTag::printer);
        ASSERT_NE(name, nullptr) << endpoint.description();
        EXPECT_EQ(name->values.at(0).stringValue(), "filed");

        // Print-Job with a document sent after the attributes; CUPS answers with the job's id.
        const Bytes document = bytesOf("hello from the IPP client\n");
        IPPMessage printed = client.send(
            IPPClient::request(0x0002, "ipp://localhost/printers/filed", "tester",
                               {IPPAttribute("job-name", IPPValue::name("client test")),
                                IPPAttribute("document-format", IPPValue::mimeMediaType("text/plain"))}),
            "/printers/filed", &document);
        EXPECT_LT(printed.code, 0x0100) << printed;
        EXPECT_NE(printed.attribute("job-id", IPPGroupTag::job), nullptr) << printed;

        // A queue that does not exist is an IPP status, not an error of the client.
        IPPMessage missing = client.send(
            IPPClient::request(0x000B, "ipp://localhost/printers/none", "tester"), "/printers/none");
        EXPECT_EQ(missing.code, 0x0406);
    }
}

}  // namespace
}  // namespace tarnix
