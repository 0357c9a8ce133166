// The request reader over real loopback TCP and Unix-domain connections.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "testkit/thrown_error.h"
#include "wire/http_reader.h"
#include "wire/socket_fixtures.h"
#include "wire/socket_stream.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TCPListener;
using test::TempFolder;
using test::UnixListener;

// This is 1048576 bytes. The 413 test expects that number in the error text, and the 921600-byte
// body of the large upload test stays below it.
constexpr int64_t kLimit = 1 << 20;

// Reads from a stream until the text has arrived whole; fails on the end of the stream.
std::string readUntil(SocketStream& stream, const std::string& end) {
    // Everything received so far is kept and searched again after each read, so an end marker
    // split across two reads is still found. Bytes that arrive after the marker are returned too
    // and are gone from the stream, so callers compare the whole result.
    std::string got;
    while (got.find(end) == std::string::npos) {
        Bytes part = stream.read(4096);
        if (part.empty()) throw std::runtime_error("stream ended after: " + got);
        got += stringOf(part);
    }
    return got;
}

TEST(HTTPOverSocketsTest, KeptAliveExchangeWithContinueOverTCP) {
    TCPListener listener;
    auto client = SocketStream::connect("127.0.0.1", listener.port, 5, 5);
    // The connect above has already returned when accept is called, so one thread can set up both
    // ends. The last argument is the receive time-out in seconds.
    auto server = std::make_shared<SocketStream>(listener.accept(), 5);

    // The lambda holds its own shared pointer, which keeps the stream alive for as long as the
    // server thread uses it.
    auto served = std::async(std::launch::async, [server] {
        HTTPRequestReader reader(server, kLimit);
        std::vector<HTTPRequest> requests;
        // An empty result ends the loop. Here it comes once the client has shut down its sending
        // side.
        while (auto request = reader.next()) {
            requests.push_back(*request);
            HTTPResponse answer(200, "OK", std::string("application/ipp"), request->body.copy());
            server->write(answer.serialized(request->keepAlive()));
        }
        return requests;
    });

    // The client waits for the interim answer before it sends the body, as a real client does.
    client->write(bytesOf("POST /ipp/print HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_EQ(readUntil(*client, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    client->write(bytesOf("hello"));

    HTTPRequestReader responses(client, kLimit);
    auto first = responses.nextResponse();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(stringOf(first.body), "hello");

    // One chunk of three bytes and then the zero-length chunk that ends the body, so the reader
    // must deliver "abc" without the chunk sizes.
    client->write(bytesOf("POST /ipp/print HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
    auto second = responses.nextResponse();
    EXPECT_EQ(stringOf(second.body), "abc");

    ::shutdown(client->fd(), SHUT_WR);
    // This waits for the server loop to finish, so the half-close has to come first. Without it
    // the server would sit in next() until its 5-second time-out.
    auto requests = served.get();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("expect"), "100-continue");
    EXPECT_EQ(stringOf(requests[1].body), "abc");
}

TEST(HTTPOverSocketsTest, OversizedUploadWithContinueGets413WithoutUploading) {
    TCPListener listener;
    auto client = SocketStream::connect("127.0.0.1", listener.port, 5);
    auto server = std::make_shared<SocketStream>(listener.accept(), 5);

    auto served = std::async(std::launch::async, [server] {
        HTTPRequestReader reader(server, kLimit);
        try {
            reader.next();
            return std::string("no error");
        } catch (const HTTPError& e) {
            // Only the size error is answered on the wire. Any other HTTPError just returns its
            // text, and the client side of the test then fails for want of a response.
            if (e.kind() == HTTPError::Kind::bodyTooLarge) {
                server->write(HTTPResponse::text(413, "Payload Too Large", std::string(e.what()) + "\n")
                                  .serialized(false));
            }
            return std::string(e.what());
        }
    });

    // The head announces 100 MiB, a hundred times the limit, and no body byte follows. The refusal
    // must therefore come from the declared length alone.
    client->write(bytesOf("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 104857600\r\n\r\n"));
    HTTPRequestReader responses(client, kLimit);
    auto answer = responses.nextResponse();
    EXPECT_EQ(answer.status, 413) << "no 100 Continue may come first";
    EXPECT_EQ(stringOf(answer.body), "Request body larger than 1048576 bytes\n");
    EXPECT_EQ(served.get(), "Request body larger than 1048576 bytes");
}

TEST(HTTPOverSocketsTest, SilentClientEndsTheConnectionQuietlyOrMidRequest) {
    TCPListener listener;
    auto client = SocketStream::connect("127.0.0.1", listener.port, 5);
    // The one-second receive time-out is what ends both silent waits in this test.
    auto server = std::make_shared<SocketStream>(listener.accept(), 1);
    HTTPRequestReader reader(server, kLimit);

    // Silence before a request begins: the keep-alive loop ends without an error.
    auto start = Clock::now();
    EXPECT_EQ(reader.next(), std::nullopt);
    // The bound lies a little under the full second to leave room for timer inaccuracy.
    EXPECT_GE(Clock::now() - start, 900ms);

    // Silence in the middle of a request is a closed connection.
    client->write(bytesOf("GET / HTTP/1.1\r\nHost: x\r\n"));
    try {
        reader.next();
        FAIL() << "no error";
    } catch (const HTTPError& e) {
        EXPECT_EQ(e, HTTPError::connectionClosed());
    }
}

TEST(HTTPOverSocketsTest, PeerClosingMidBodyOverUnixSocket) {
    TempFolder folder;
    const std::string path = (folder.path() / "ipp.sock").string();
    UnixListener listener(path);
    auto client = SocketStream::connectUnixPath(path, 5);
    auto server = std::make_shared<SocketStream>(listener.accept(), 5);

    client->write(bytesOf("POST /ipp HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"));
    // Only 40000 of the announced 100000 bytes are sent. Nothing reads yet, so they have to fit
    // into the socket's buffers, or this write would block the test's only thread.
    client->write(Bytes(40000, 'd'));
    client.reset();

    HTTPRequestReader reader(server, kLimit);
    try {
        reader.next();
        FAIL() << "no error";
    } catch (const HTTPError& e) {
        EXPECT_EQ(e, HTTPError::connectionClosed());
    }
}

TEST(HTTPOverSocketsTest, LargeBodyOverUnixSocketArrivesWhole) {
    TempFolder folder;
    const std::string path = (folder.path() / "ipp.sock").string();
    UnixListener listener(path);
    auto client = SocketStream::connectUnixPath(path, 5);
    auto server = std::make_shared<SocketStream>(listener.accept(), 5);

    Bytes body(900 * 1024);
    // The period 251 does not divide the usual power-of-two buffer sizes. 4096 leaves a remainder
    // of 80, for example, so a lost, repeated or swapped block changes the content.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i % 251);
    // The body may be larger than the socket's buffers, so the write can block until the reader
    // drains it and needs a thread of its own.
    std::thread writer([&] {
        client->write(bytesOf("POST /ipp HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
        client->write(body);
    });
    HTTPRequestReader reader(server, kLimit);
    auto request = reader.next();
    // Join before the ASSERT below, which returns from the test on failure: destroying a thread
    // that is still joinable terminates the program.
    writer.join();
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->body == body);
}

TEST(HTTPOverSocketsTest, AHeadStillIncompleteAtItsDeadlineEndsLongBeforeTheReceiveTimeOut) {
    TCPListener listener;
    auto client = SocketStream::connect("127.0.0.1", listener.port, 5, 5);
    auto server = std::make_shared<SocketStream>(listener.accept(), 30);

    // The clock says 59 of the head's 60 seconds have passed by the time the reader waits for more, so the
    // wait for the rest is one second, although the socket would wait 30.
    int calls = 0;
    // The first call returns the real time and later calls return it 59 seconds ahead, because
    // calls++ is zero only once.
    HTTPRequestReader reader(server, kLimit, [&] { return Clock::now() + (calls++ == 0 ? 0s : 59s); });
    client->write(bytesOf("GET /ipp/print HTTP/1.1\r\nHost: x\r\n"));

    const auto start = Clock::now();
    EXPECT_EQ(test::thrownError<HTTPError>([&] { reader.next(); }), HTTPError::connectionClosed());
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 800ms);
    EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace tarnix
