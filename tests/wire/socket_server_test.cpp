// The plain listener on loopback: accepting, one thread with a 1 MiB stack per connection, the peer's address,
// and a stop that ends idle connections at once.
#include "wire/socket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/connection_thread.h"
#include "wire/http_reader.h"
#include "wire/socket_stream.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers every request of a kept-alive connection with the peer's address and the path, until the peer closes.
void answerWithRemoteAndPath(const std::shared_ptr<ByteStream>& stream, const std::string& remote) {
    HTTPRequestReader reader(stream, 1 << 20);
    try {
        while (auto request = reader.next()) {
            stream->write(HTTPResponse::text(200, "OK", remote + " " + request->path()).serialized(true));
        }
    } catch (const std::exception&) {
        // The peer went away or stop() closed the stream: the connection ends either way.
    }
}

// A started server with its accept loop on a thread of the test.
class RunningServer {
public:
    explicit RunningServer(SocketServer::Handler handler) : server(0, SocketServer::Bind::loopback) {
        server.start();
        loop = std::thread([this, handler = std::move(handler)] { server.run(handler); });
    }
    ~RunningServer() {
        server.stop();
        loop.join();
    }

    SocketServer server;
    std::thread loop;
};

size_t currentStackSize() {
    pthread_attr_t attributes;
    size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &size);
        ::pthread_attr_destroy(&attributes);
    }
    return size;
}

TEST(SocketServer, ServesEachConnectionOnItsOwnThreadWithAMebibyteStack) {
    std::mutex lock;
    std::vector<std::string> remotes;
    std::vector<size_t> stacks;
    std::vector<std::thread::id> threads;
    RunningServer running([&](const std::shared_ptr<ByteStream>& stream, const std::string& remote) {
        {
            std::lock_guard guard(lock);
            remotes.push_back(remote);
            stacks.push_back(currentStackSize());
            threads.push_back(std::this_thread::get_id());
        }
        answerWithRemoteAndPath(stream, remote);
    });
    EXPECT_EQ(running.server.boundDescription(), "127.0.0.1:" + std::to_string(running.server.port()));
    EXPECT_GE(running.server.listenFD(), 0);

    // All three stay open to the end, so their threads live side by side.
    std::vector<std::shared_ptr<SocketStream>> clients;
    for (int i = 0; i < 3; ++i) {
        auto client = clients.emplace_back(SocketStream::connect("127.0.0.1", running.server.port(), 5));
        HTTPRequestReader reader(client, 1 << 20);
        for (int request = 0; request < 2; ++request) {
            client->write(bytesOf("GET /n" + std::to_string(request) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
            auto answer = reader.nextResponse();
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(stringOf(answer.body), "127.0.0.1 /n" + std::to_string(request));
        }
    }
    running.server.stop();
    clients.clear();
    EXPECT_EQ(running.server.connectionsAccepted(), 3u);
    ASSERT_EQ(remotes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(remotes[i], "127.0.0.1");
        EXPECT_GE(stacks[i], kConnectionStackSize);
        EXPECT_NE(threads[i], std::this_thread::get_id());
    }
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_NE(threads[1], threads[2]);
    EXPECT_NE(threads[0], threads[2]);
}

TEST(SocketServer, StopEndsIdleConnectionsAtOnceAndClosesTheirSockets) {
    std::atomic<int> ended{0};
    RunningServer running([&](const std::shared_ptr<ByteStream>& stream, const std::string&) {
        // Waits for a request that never comes: only stop() can end this before the receive time-out.
        while (!stream->read(100).empty()) {
        }
        ++ended;
    });
    std::vector<std::shared_ptr<SocketStream>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(SocketStream::connect("127.0.0.1", running.server.port(), 5));
    while (running.server.connectionsAccepted() < 4) std::this_thread::sleep_for(5ms);

    const auto start = Clock::now();
    running.server.stop();
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(ended, 4);
    for (auto& client : clients) EXPECT_TRUE(client->read(10).empty());
    // Nothing listens any more.
    EXPECT_THROW(SocketStream::connect("127.0.0.1", running.server.port(), 1), SocketError);
}

TEST(SocketServer, DescribesPeersByTheirNumericAddressAndIPv4WithoutItsMappedPrefix) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:192.0.2.33", &mapped.sin6_addr), 1);
    EXPECT_EQ(SocketServer::describe(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), "192.0.2.33");

    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::5", &six.sin6_addr), 1);
    EXPECT_EQ(SocketServer::describe(reinterpret_cast<sockaddr*>(&six), sizeof six), "2001:db8::5");

    sockaddr_in four{};
    four.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, "10.1.2.3", &four.sin_addr), 1);
    EXPECT_EQ(SocketServer::describe(reinterpret_cast<sockaddr*>(&four), sizeof four), "10.1.2.3");

    // A link-local peer comes with this computer's interface as its scope, over plain IPP and IPPS alike; the
    // peer is the address alone, so that its device name can be looked up.
    for (const char* linkLocal : {"fe80::1c2a:3bff:fe4d:5e6f", "::ffff:169.254.7.9"}) {
        sockaddr_in6 scoped{};
        scoped.sin6_family = AF_INET6;
        ASSERT_EQ(::inet_pton(AF_INET6, linkLocal, &scoped.sin6_addr), 1);
        scoped.sin6_scope_id = ::if_nametoindex("lo");
        ASSERT_NE(scoped.sin6_scope_id, 0u);
        const std::string described = SocketServer::describe(reinterpret_cast<sockaddr*>(&scoped), sizeof scoped);
        EXPECT_EQ(described.find('%'), std::string::npos) << described;
        EXPECT_EQ(described, std::string(linkLocal).starts_with("::ffff:") ? "169.254.7.9" : linkLocal);
    }

    sockaddr bad{};
    bad.sa_family = AF_UNSPEC;
    EXPECT_EQ(SocketServer::describe(&bad, sizeof bad), "unknown");
}

// Answers one request with `tag` and closes.
SocketServer::Handler answerWith(const std::string& tag) {
    return [tag](const std::shared_ptr<ByteStream>& stream, const std::string&) {
        HTTPRequestReader reader(stream, 1 << 20);
        try {
            if (auto request = reader.next()) {
                stream->write(HTTPResponse::text(200, "OK", tag + " " + request->path()).serialized(false));
            }
        } catch (const std::exception&) {
        }
    };
}

std::string ask(const std::shared_ptr<SocketStream>& client, const std::string& path) {
    client->write(bytesOf("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    HTTPRequestReader reader(client, 1 << 20);
    return stringOf(reader.nextResponse().body);
}

// A restart in place: the first server stops taking connections and keeps its socket open; a client that
// arrives then waits in the queue, the connection taken before is waited for, and a second server on the port,
// offered the socket, takes it over (binding nothing) and serves the client that waited.
TEST(SocketServer, AServerThatStopsAcceptingHandsItsQueueToTheNextOne) {
    RunningServer first([](const std::shared_ptr<ByteStream>& stream, const std::string& remote) {
        answerWithRemoteAndPath(stream, remote);
    });
    const uint16_t port = first.server.port();
    auto before = SocketStream::connect("127.0.0.1", port, 10);
    EXPECT_EQ(ask(before, "/before"), "127.0.0.1 /before");

    first.server.stopAccepting();
    first.server.stopAccepting();  // idempotent
    auto waiting = SocketStream::connect("127.0.0.1", port, 30);
    waiting->write(bytesOf("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Kept alive: the first server's connection is open until its client goes.
    EXPECT_FALSE(first.server.waitForConnections(Clock::now() + 200ms));
    EXPECT_EQ(first.server.openConnections(), 1u);
    before->close();
    EXPECT_TRUE(first.server.waitForConnections(Clock::now() + 10s));
    EXPECT_EQ(first.server.connectionsAccepted(), 1u);

    SocketServer second(port, SocketServer::Bind::loopback);
    second.offer(FileDescriptor(::fcntl(first.server.listenFD(), F_DUPFD_CLOEXEC, 3)));
    second.start();
    EXPECT_EQ(second.port(), port);
    EXPECT_EQ(second.boundDescription(), "127.0.0.1:" + std::to_string(port));
    std::thread loop([&] { second.run(answerWith("second")); });
    HTTPRequestReader reader(waiting, 1 << 20);
    EXPECT_EQ(stringOf(reader.nextResponse().body), "second /queued");
    second.stop();
    loop.join();
}

// A socket offered that is not one the server would have bound is not taken: the server binds its own.
TEST(SocketServer, AnOfferedSocketOfAnotherPortOrKindIsNotTakenOver) {
    SocketServer other(0, SocketServer::Bind::loopback);
    other.start();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    FileDescriptor keep(pair[1]);
    struct Case {
        std::string name;
        int fd;
    };
    for (const Case& c : {Case{"a listener of another port", ::fcntl(other.listenFD(), F_DUPFD_CLOEXEC, 3)},
                          Case{"a connected Unix-domain socket", pair[0]},
                          Case{"nothing", -1}}) {
        // A port nobody uses: the one a closed listener had.
        uint16_t port = 0;
        {
            SocketServer probe(0, SocketServer::Bind::loopback);
            probe.start();
            port = probe.port();
        }
        SocketServer server(port, SocketServer::Bind::loopback);
        server.offer(FileDescriptor(c.fd));
        server.start();
        EXPECT_EQ(server.port(), port) << c.name;
        auto client = SocketStream::connect("127.0.0.1", port, 10);
        std::thread loop([&] { server.run(answerWith("own")); });
        EXPECT_EQ(ask(client, "/x"), "own /x") << c.name;
        server.stop();
        loop.join();
    }
}

TEST(SocketServer, AStartOnATakenPortFailsWithBind) {
    SocketServer first(0, SocketServer::Bind::loopback);
    first.start();
    SocketServer second(first.port(), SocketServer::Bind::loopback);
    try {
        second.start();
        ADD_FAILURE() << "bound a taken port";
    } catch (const SocketError& error) {
        EXPECT_EQ(error.call(), "bind");
        EXPECT_EQ(error.errorNumber(), EADDRINUSE);
    }
    EXPECT_EQ(second.listenFD(), -1);
    EXPECT_EQ(second.boundDescription(), "");
}

}  // namespace
}  // namespace tarnix
