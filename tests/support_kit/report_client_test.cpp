// The report client against an HTTPS server of the test's own, with a certificate from a CA the test makes: what
// it sends, how each answer is taken, and what never leaves the computer.
#include "support_kit/report_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/time_format.h"
#include "testkit/tls_peer_support.h"

namespace tarnix {
namespace {

using Outcome = ReportClient::Outcome;

// One request as the server read it: the head (request line and headers, CR LF kept) and the body.
struct ReceivedRequest {
    // Ends with the CR LF of the last header; the empty line after it is not included. The header
    // test relies on this to walk the lines.
    std::string head;
    // Stays empty when the server hangs up early, because the body is then not waited for.
    std::string body;
};

// An HTTPS server on 127.0.0.1 and a port of its own, answering every request with one status and body, or
// (silent) reading the request and never answering. One connection at a time, closed after each answer.
class TinyHTTPSServer {
public:
    // What the server does once it has read a request's head.
    enum class Manner {
        answer,      // reads the body and answers
        // The connection stays open until the server is destroyed, so only the client's own
        // time-out can end the wait.
        silent,      // reads the body and never answers
        hangUpEarly  // closes the connection at once, the body unread
    };

    // Once this returns, the port is known and listening, so a client can connect at once even if
    // the thread has not reached its first accept. Failures in the set-up are reported as test
    // failures and do not throw.
    TinyHTTPSServer(const test::TestCA& ca, const std::string& certificate, int status, std::string body,
                    std::string extraHeaders = {}, Manner manner = Manner::answer)
        : status_(status), body_(std::move(body)), extraHeaders_(std::move(extraHeaders)), manner_(manner) {
        context_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(context_, ca.certificate(certificate).c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, ca.key(certificate).c_str(), SSL_FILETYPE_PEM) != 1) {
            ADD_FAILURE() << "the server's certificate could not be loaded";
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which lets the system pick a free one; getsockname then reads the
        // chosen port back into the same structure. Tests can therefore run side by side without
        // agreeing on a port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "the server could not listen";
        }
        port_ = ntohs(address.sin_port);
        // Started last, when the context, listener and port are set, since serve() uses them
        // without a lock.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loops, join waits until the thread has left them, and
    // only then are the listener and the context released that the thread was using.
    ~TinyHTTPSServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }

    uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/reports") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy made under the lock, because the server thread may add a request while the
    // caller is still looking at the list.
    std::vector<ReceivedRequest> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Waits in steps of 50 milliseconds so that a change of stopping_ is noticed soon. It gives
    // false only when the server is stopping; a time-out or a failed poll just leads to another
    // round.
    bool waitReadable(int fd) const {
        while (!stopping_) {
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, 50) > 0) return true;
        }
        return false;
    }

    void serve() {
        // A client that gives up mid-handshake must not end the test with SIGPIPE; the write fails instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Blocks the signal for this thread only, leaving the rest of the test binary as it was.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (waitReadable(listener_)) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            // A client that connects and then sends nothing would otherwise hold the thread, and
            // with it the destructor's join. After five seconds without data the read fails and
            // the connection is dropped.
            timeval limit{5, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* tls = SSL_new(context_);
            SSL_set_fd(tls, connection);
            // A client that rejects the certificate does not complete the handshake, so no request
            // is recorded for it. The tests with untrusted certificates count on that.
            if (SSL_accept(tls) == 1) exchange(tls);
            SSL_free(tls);
            ::close(connection);
        }
    }

    // Reads one request, records it and then acts as manner_ says. A connection that ends or times
    // out before the request is complete is dropped without a record.
    void exchange(SSL* tls) {
        std::string received;
        char buffer[4096];
        size_t headEnd = std::string::npos;
        size_t wanted = 0;
        // Until the head is complete the length is unknown, so reading goes on. After that the
        // total needed is the head, the 4 bytes of the empty line and the body: a head ending at
        // 100 with a body of 50 needs 154 bytes.
        while (headEnd == std::string::npos || received.size() < headEnd + 4 + wanted) {
            const int n = SSL_read(tls, buffer, sizeof buffer);
            if (n <= 0) return;
            received.append(buffer, static_cast<size_t>(n));
            // Searches everything received so far, since the four bytes that end the head may be
            // split between two reads. Once found, the position is kept and this block is not
            // entered again.
            if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
                std::string head = received.substr(0, headEnd);
                // Header names may come in any case. Only this copy is lowered; the recorded head
                // keeps its spelling.
                std::transform(head.begin(), head.end(), head.begin(), ::tolower);
                if (const size_t at = head.find("content-length: "); at != std::string::npos) {
                    // 16 is the length of "content-length: ", and stoul stops at the carriage
                    // return after the digits. Without the header, wanted stays 0 and the request
                    // ends with its head.
                    wanted = std::stoul(head.substr(at + 16));
                }
                if (manner_ == Manner::hangUpEarly) {
                    const std::lock_guard lock(mutex_);
                    // Recorded before the connection closes, so the request is already counted
                    // when the client notices the failure. Adding 2 keeps the CR LF of the last
                    // header.
                    requests_.push_back({received.substr(0, headEnd + 2), {}});
                    return;
                }
            }
        }
        {
            const std::lock_guard lock(mutex_);
            // Recorded before any answer goes out, so a test that has received its outcome finds
            // the request in the list without waiting.
            requests_.push_back({received.substr(0, headEnd + 2), received.substr(headEnd + 4)});
        }
        if (manner_ == Manner::silent) {
            while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        // The extra headers are inserted as they are and must each end in CR LF, because the empty
        // line that closes the head follows directly.
        const std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Whatever\r\nContent-Length: " +
                                   std::to_string(body_.size()) + "\r\nConnection: close\r\n" + extraHeaders_ +
                                   "\r\n" + body_;
        SSL_write(tls, answer.data(), static_cast<int>(answer.size()));
        // Tells the client that the answer ended on purpose; the client's own closing message is
        // not waited for.
        SSL_shutdown(tls);
    }

    const int status_;
    const std::string body_;
    const std::string extraHeaders_;
    const Manner manner_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    // Set by the destructor's thread and read by the server thread, hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Mutable so that requests() can lock it while being const.
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<ReceivedRequest> requests_;
};

// Builds a report the client accepts: it has logs, the kind that may carry them, and a well-formed
// UUID. Tests for refused reports start from this one and change a single field.
SupportReport<NoDetails> userReport(std::optional<std::string> note = "it jammed") {
    return SupportReport<NoDetails>("Tarnix", "user-report", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                                    *timefmt::parseISO8601("2026-03-01T12:00:00Z"), {"0.9.4", "94"},
                                    {"Debian GNU/Linux", "12.0.0", "unknown", "x86_64"}, {},
                                    ReportLogs{{"tarnixd", {"saved to <printer 1>/x"}}}, std::move(note));
}

// The session trusts the test's CA, without which the handshake with TinyHTTPSServer would fail.
// The time-out is generous by default so that a slow machine does not fail the other tests.
ReportClient clientFor(const test::TestCA& ca, const std::string& endpoint,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return ReportClient{endpoint, "Tarnix/0.9.4 (test)",
                        std::make_shared<const HTTPClientSession>(HTTPClientSession::Options{ca.ca(), timeout})};
}

TEST(ReportClientTest, PostsThePrettyJSONWithOnlyItsTwoHeaders) {
    test::TestCA ca;
    TinyHTTPSServer server(ca, "server", 201, "{\"id\": 7}");
    const auto report = userReport();
    EXPECT_EQ(clientFor(ca, server.url()).send(report).get(), Outcome::sent());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The body must equal the encoded report byte for byte.
    EXPECT_EQ(requests[0].body, report.encoded());
    std::string head = requests[0].head;
    EXPECT_TRUE(head.starts_with("POST /reports HTTP/1.1\r\n")) << head;
    std::vector<std::string> names;
    // Starts after the request line and steps from one line to the next, taking the text before
    // each colon. It ends when the position reaches the end of the head, which works because the
    // last header keeps its CR LF; without it, find would return npos and adding 2 would wrap
    // around to 1.
    for (size_t at = head.find("\r\n") + 2; at < head.size(); at = head.find("\r\n", at) + 2) {
        std::string name = head.substr(at, head.find(':', at) - at);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    // The complete list is compared, so any header added by the HTTP library shows up as a
    // failure. Sorting makes the order of sending irrelevant.
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host", "user-agent"})) << head;
    EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(head.find("User-Agent: Tarnix/0.9.4 (test)\r\n"), std::string::npos);
}

// A 200 or 201 counts as sent whatever the body holds. A 4xx is a refusal, with the server's text
// if the body is an object with a usable "error", and otherwise just "refused". The 3xx and 5xx
// answers count as unreachable, and their body is not quoted.
TEST(ReportClientTest, TakesEachAnswerByItsStatus) {
    test::TestCA ca;
    const struct {
        int status;
        std::string body;
        std::string headers;
        Outcome outcome;
    } cases[] = {
        {200, "", "", Outcome::sent()},
        {201, "not even JSON", "", Outcome::sent()},
        {422, R"({"error": "the report is too old"})", "", Outcome::refused(422, "the report is too old")},
        {422, R"({"error": "x", "code": 12})", "", Outcome::refused(422, "refused")},
        {400, "", "", Outcome::refused(400, "refused")},
        {404, "<html>not found</html>", "", Outcome::refused(404, "refused")},
        {429, R"({"message": "slow down"})", "", Outcome::refused(429, "refused")},
        {499, R"(["error"])", "", Outcome::refused(499, "refused")},
        {503, R"({"error": "down"})", "", Outcome::unreachable("server answered 503")},
        {500, "", "", Outcome::unreachable("server answered 500")},
        {304, "", "", Outcome::unreachable("server answered 304")},
        {302, "", "Location: /elsewhere\r\n", Outcome::unreachable("server answered 302")},
        {307, "", "Location: https://127.0.0.1:1/x\r\n", Outcome::unreachable("server answered 307")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A fresh server for each case, so its request count belongs to that case alone.
        TinyHTTPSServer server(ca, "server", c.status, c.body, c.headers);
        EXPECT_EQ(clientFor(ca, server.url()).send(userReport()).get(), c.outcome);
        // Redirects are not followed, and nothing is sent twice.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// Each report here is stopped before a connection is made. Such a refusal carries the status 0,
// which tells it apart from one the server sent.
TEST(ReportClientTest, ReportsThatMustNotGoNeverLeaveTheComputer) {
    test::TestCA ca;
    TinyHTTPSServer server(ca, "server", 200, "");
    const ReportClient client = clientFor(ca, server.url());

    auto setupReport = userReport();
    setupReport.kind = "setup-failed";
    EXPECT_EQ(client.send(setupReport).get(), Outcome::refused(0, "only user reports carry logs"));
    auto badID = userReport();
    badID.reportID = "1234";
    EXPECT_EQ(client.send(badID).get(), Outcome::refused(0, "reportID must be a UUID"));
    // Has a note but no logs, and is refused with the same message; this also shows that the
    // client accepts both report types and applies the same check.
    const DiagnosticReport diagnostic("Tarnix", DiagnosticReport::Kind::setupSucceeded,
                                      "0F8FAD5B-D9CB-469F-A165-70867728950E", std::chrono::system_clock::now(), {},
                                      {}, {}, {}, std::nullopt, "a note");
    EXPECT_EQ(client.send(diagnostic).get(), Outcome::refused(0, "only user reports carry logs"));
    // Details that cannot be written stop the report too.
    auto unwritable = SupportReport<json::Value>("Tarnix", "user-report", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                                                 std::chrono::system_clock::now(), {"1", "2"}, {"a", "b", "c", "d"},
                                                 json::Value(std::nan("")));
    // JSON has no form for a NaN, so encoding fails. The error arrives as an ordinary outcome
    // through the future and is not thrown at the caller.
    const auto notEncoded = client.send(unwritable).get();
    EXPECT_EQ(notEncoded.status, 0);
    EXPECT_TRUE(notEncoded.message.starts_with("couldn't encode the report: ")) << notEncoded.message;

    // Plain http only to this computer.
    ReportClient plain = client;
    plain.endpoint = "http://reports.example.com/reports";
    EXPECT_EQ(plain.send(userReport()).get(),
              Outcome::refused(0, "the report endpoint http://reports.example.com/reports isn't an https address"));
    // One check for all the attempts above that were aimed at this server: none of them reached
    // it.
    EXPECT_TRUE(server.requests().empty());

    // The scheme is compared without regard to case. Plain http is allowed for localhost, the IPv6
    // loopback address and any 127.x.x.x address, but not for a name that merely begins with
    // "localhost". An address without a host or with a space in it is refused even with https.
    const struct {
        const char* endpoint;
        bool allowed;
    } endpoints[] = {
        {"https://reports.example.com/v1", true},   {"HTTPS://reports.example.com", true},
        {"http://127.0.0.1:8080/r", true},          {"http://127.5.6.7/r", true},
        {"http://localhost/r", true},               {"http://[::1]:9/r", true},
        {"http://10.0.0.1/r", false},               {"http://localhost.example.com/r", false},
        {"ftp://reports.example.com/r", false},     {"https:///r", false},
        {"reports.example.com/r", false},           {"https://reports example.com/", false},
    };
    for (const auto& e : endpoints) {
        EXPECT_EQ(ReportClient::isAllowedEndpoint(e.endpoint), e.allowed) << e.endpoint;
    }
}

// Every failure below the HTTP level must come back as unreachable with a message, never as an
// exception or a refusal.
TEST(ReportClientTest, TransportFailuresAreUnreachable) {
    test::TestCA ca;
    // No answer within the time-out.
    {
        TinyHTTPSServer silent(ca, "server", 200, "", "", TinyHTTPSServer::Manner::silent);
        // The short time-out keeps the test quick, since the server would otherwise hold the
        // connection open until it is destroyed.
        const auto outcome = clientFor(ca, silent.url(), std::chrono::milliseconds(800)).send(userReport()).get();
        EXPECT_EQ(outcome.kind, Outcome::Kind::unreachable);
        EXPECT_NE(outcome.message.find("timed out"), std::string::npos) << outcome.message;
    }
    // A server that hangs up while a large report is still going out.
    {
        TinyHTTPSServer early(ca, "server", 200, "", "", TinyHTTPSServer::Manner::hangUpEarly);
        auto large = userReport();
        // 20000 lines of 100 characters make about 2 MB of log text, far more than the server
        // reads before it closes the connection.
        large.logs = ReportLogs{{"tarnixd", std::vector<std::string>(20000, std::string(100, 'x'))}};
        const auto outcome = clientFor(ca, early.url()).send(large).get();
        EXPECT_EQ(outcome.kind, Outcome::Kind::unreachable) << outcome.message;
        // A broken connection does not make the client send the report a second time.
        EXPECT_EQ(early.requests().size(), 1u);
    }
    // A certificate for another name, and one from a CA nobody trusts.
    {
        // The same CA signed this certificate, so its chain is accepted and only the name in it is
        // wrong.
        TinyHTTPSServer other(ca, "other", 200, "");
        const auto outcome = clientFor(ca, other.url()).send(userReport()).get();
        EXPECT_EQ(outcome.kind, Outcome::Kind::unreachable) << outcome.message;
        // The certificate is checked before the request is written, so no part of the report is
        // exposed to this server.
        EXPECT_TRUE(other.requests().empty());
    }
    {
        TinyHTTPSServer server(ca, "server", 200, "");
        // The default options do not name the test's CA, so the otherwise correct server
        // certificate is not trusted.
        const ReportClient untrusting{server.url(), "Tarnix",
                                      std::make_shared<const HTTPClientSession>(HTTPClientSession::Options{})};
        const auto outcome = untrusting.send(userReport()).get();
        EXPECT_EQ(outcome.kind, Outcome::Kind::unreachable) << outcome.message;
        EXPECT_TRUE(server.requests().empty());
    }
    // Nobody listening.
    uint16_t closedPort = 0;
    {
        // Lets the system choose a port and then gives it up at the end of the block, which leaves
        // a port number that nobody is expected to be listening on.
        TinyHTTPSServer gone(ca, "server", 200, "");
        closedPort = gone.port();
    }
    const auto refused = clientFor(ca, "https://127.0.0.1:" + std::to_string(closedPort) + "/r").send(userReport()).get();
    EXPECT_EQ(refused.kind, Outcome::Kind::unreachable);
    EXPECT_FALSE(refused.message.empty());
}

}  // namespace
}  // namespace tarnix
