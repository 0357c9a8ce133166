/*
 * Runs SocketStream over real loopback TCP and Unix-domain sockets and checks how reads, writes,
 * connects and closes end, not only that bytes arrive. Most tests pair a stream with a peer
 * descriptor taken from a listener, then make that peer talk, stay silent, read slowly or go away.
 * An empty read stands for the end of the stream and for an expired receive time-out alike, so the
 * tests tell the two apart by elapsed time or by keeping the peer open. Failed connects and writes
 * surface as SocketError, whose call, error number and text are compared. Time limits have slack
 * on both sides, so that a busy machine does not upset them.
 */
#include "wire/socket_stream.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "testkit/thrown_error.h"
#include "wire/socket_fixtures.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FullBacklogListener;
using test::RefusingPort;
using test::TCPListener;
using test::TempFolder;
using test::UnixListener;

// Close-on-exec is a descriptor flag, read with F_GETFD; O_NONBLOCK, tested further down, is a
// status flag and needs F_GETFL.
bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Turns an expected throw into a value, so a test can check that there was an error before it
// looks at the fields.
std::optional<SocketError> socketErrorOf(const std::function<void()>& call) {
    return test::thrownError<SocketError>(call);
}

TEST(SocketErrorTest, TextsNameTheCallAndTheSystemsMessage) {
    // The expected text is built with strerror from the same number, so the check does not depend
    // on the wording the C library uses.
    const auto refused = SocketError::system("connect", ECONNREFUSED);
    EXPECT_EQ(refused.message(), std::string("connect failed: ") + std::strerror(ECONNREFUSED));
    EXPECT_EQ(refused.kind(), SocketError::Kind::system);
    EXPECT_EQ(refused.call(), "connect");
    EXPECT_EQ(refused.errorNumber(), ECONNREFUSED);

    const auto unresolved = SocketError::resolve("printer.example");
    EXPECT_EQ(unresolved.message(), "cannot resolve printer.example");
    EXPECT_EQ(unresolved.kind(), SocketError::Kind::resolve);
    EXPECT_EQ(unresolved.host(), "printer.example");
}

TEST(SocketStreamTest, TCPRoundTripAndPeerClose) {
    TCPListener listener;
    auto client = SocketStream::connect("127.0.0.1", listener.port, 5);
    auto server = std::make_shared<SocketStream>(listener.accept(), 5);

    EXPECT_TRUE(closeOnExec(client->fd()));
    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    ASSERT_EQ(::getsockopt(client->fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_NE(nodelay, 0);

    client->write(bytesOf("hello"));
    // An empty write has to pass without an error and add nothing: the peer's next read still
    // gives exactly "hello".
    client->write({});
    // The size is an upper limit, not an amount to wait for: five bytes satisfy a read of up to
    // 65536.
    EXPECT_EQ(stringOf(server->read(65536)), "hello");
    server->write(bytesOf("back"));
    // A limit of 2 splits the four bytes "back"; the remaining "ck" must stay queued for the next
    // read.
    EXPECT_EQ(stringOf(client->read(2)), "ba");
    EXPECT_EQ(stringOf(client->read(65536)), "ck");

    client.reset();  // the only holder lets go: the descriptor is closed
    EXPECT_TRUE(server->read(65536).empty());
}

TEST(SocketStreamTest, SilentPeerReadsAsEndAfterTheReceiveTimeout) {
    TCPListener listener;
    auto client = SocketStream::connect("127.0.0.1", listener.port, 1);
    // Holding the accepted descriptor keeps the connection open, so the empty read below can come
    // only from the one-second time-out and not from a peer that closed.
    FileDescriptor silent(listener.accept());
    ASSERT_GE(silent.get(), 0);

    const auto start = Clock::now();
    EXPECT_TRUE(client->read(65536).empty());
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 5s);
}

TEST(SocketStreamTest, WriteToAClosedPeerFailsWithSendInsteadOfSIGPIPE) {
    TCPListener listener;
    auto client = SocketStream::connect("127.0.0.1", listener.port, 5);
    ::close(listener.accept());

    // The first writes may still be accepted by the kernel; the peer's reset makes a later one fail. Without
    // MSG_NOSIGNAL the test process would die of SIGPIPE here.
    auto error = socketErrorOf([&] {
        const Bytes chunk(64 * 1024, 'x');
        // The pause gives the peer's reset time to arrive between writes, and the bound ends the
        // loop even if no write ever fails.
        for (int i = 0; i < 1000; ++i) {
            client->write(chunk);
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->call(), "send");
    // Which number comes back depends on timing: ECONNRESET when the send meets the reset itself,
    // EPIPE when the connection is already known to be broken.
    EXPECT_TRUE(error->errorNumber() == EPIPE || error->errorNumber() == ECONNRESET) << error->what();
}

TEST(SocketStreamTest, MultiMegabyteWriteToASlowReaderCompletes) {
    TCPListener listener(16, 4096);  // a small receive buffer makes the writer wait on the reader
    auto client = SocketStream::connect("127.0.0.1", listener.port, 10);
    auto server = std::make_shared<SocketStream>(listener.accept(), 10);

    Bytes data(6 * 1024 * 1024);
    // Each value is 1 or 2 above the one before it, modulo 256 (index 42 gives 42, index 43 gives
    // 44), so neighbours always differ and bytes lost or shifted by a little show up in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 131) >> 7);

    Bytes received;
    std::thread reader([&] {
        received.reserve(data.size());
        for (;;) {
            Bytes part = server->read(32 * 1024);
            if (part.empty()) break;
            append(received, part);
            // True when the part just added reached or crossed a multiple of 512 KiB. Going from
            // 520000 to 530000 bytes leaves a remainder of 5712, less than the part's 10000, so
            // the reader pauses. Over 6 MiB that makes 12 pauses of 20 ms.
            if (received.size() % (512 * 1024) < part.size()) std::this_thread::sleep_for(20ms);
        }
    });
    client->write(data);
    // Closing the client is what gives the reader its empty read; joining first would leave it
    // waiting for the receive time-out. The received bytes are looked at only after the join, so
    // they need no lock.
    client.reset();
    reader.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

// A connection to `listener` whose own send buffer is small, so that a write soon waits for its peer.
FileDescriptor connectWithSmallSendBuffer(const TCPListener& listener) {
    FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before the connect, so the connection has the small buffer from its start; a fixed size
    // also keeps Linux from growing the buffer by itself.
    const int small = 4096;
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return FileDescriptor();
    return client;
}

TEST(SocketStreamTest, AWriteThePeerNeverTakesFailsAfterTheSendTimeout) {
    TCPListener listener(16, 4096);
    FileDescriptor client = connectWithSmallSendBuffer(listener);
    ASSERT_TRUE(client);
    // Must stay open for the whole test: if it closed, the write would fail with a reset instead
    // of timing out.
    FileDescriptor neverReads(listener.accept());
    ASSERT_TRUE(neverReads);
    // release() hands the descriptor over, so that the stream alone closes it. The 5 is the
    // receive time-out and the 1 the send time-out, in seconds.
    SocketStream stream(client.release(), 5, 1);

    // Far more than both socket buffers hold: the write must wait for a reader that never comes.
    const auto start = Clock::now();
    auto error = socketErrorOf([&] { stream.write(Bytes(32 * 1024 * 1024, 'x')); });
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->call(), "send");
    EXPECT_EQ(error->errorNumber(), ETIMEDOUT);
    EXPECT_EQ(error->message(), std::string("send failed: ") + std::strerror(ETIMEDOUT));
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(SocketStream::kSendTimeout, 120);
}

// With a send stall, a write fails once its peer has taken nothing for that long, far within the send time-out,
// while one the peer keeps taking, however slowly, runs on. A failed write abandons the connection: the peer reads
// a reset, not the end of an answer it could take for whole.
TEST(SocketStreamTest, AWriteFailsOnceThePeerStopsReadingForTheStallAndTheConnectionIsReset) {
    for (const bool peerReads : {false, true}) {
        SCOPED_TRACE(peerReads ? "the peer reads slowly" : "the peer stops reading");
        TCPListener listener(16, 4096);
        FileDescriptor client = connectWithSmallSendBuffer(listener);
        ASSERT_TRUE(client);
        FileDescriptor peer(listener.accept());
        ASSERT_TRUE(peer);
        // Receive time-out 5 s, send time-out 120 s, stall 2 s: a failure after about two seconds
        // can come only from the stall.
        auto stream = std::make_shared<SocketStream>(client.release(), 5, 120, 2);
        // The peer takes 16 KiB at once, then, when it reads, 4 KiB every 50 ms.
        std::atomic<bool> done{false};
        std::thread reader([&] {
            Bytes buffer(16 << 10);
            ::recv(peer.get(), buffer.data(), buffer.size(), MSG_WAITALL);
            while (peerReads && !done) {
                ::recv(peer.get(), buffer.data(), 4096, MSG_DONTWAIT);
                std::this_thread::sleep_for(50ms);
            }
        });
        const auto start = Clock::now();
        if (peerReads) {
            // After the first 16 KiB, 240 KiB remain; at no more than 4 KiB per 50 ms they take at
            // least 60 reads, or 3 s, less what the buffers hold. The write thus outlasts the 2 s
            // stall, which shows that the stall counts time without progress and not the whole
            // duration.
            EXPECT_NO_THROW(stream->write(Bytes(256 << 10, 'x')));
            done = true;
            reader.join();
            continue;
        }
        auto error = socketErrorOf([&] { stream->write(Bytes(32 << 20, 'x')); });
        // The reader is stopped and joined before the assertion, because a failed ASSERT returns
        // from the test and destroying a thread that is still joinable would terminate the
        // process.
        done = true;
        reader.join();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorNumber(), ETIMEDOUT);
        EXPECT_GE(Clock::now() - start, 1900ms);
        // Half of the 120 s send time-out, so that limit cannot be what ended the write.
        EXPECT_LT(Clock::now() - start, 60s);
        stream.reset();
        Bytes buffer(1 << 20);
        ssize_t got = 0;
        // Takes whatever was still queued. The loop ends with 0 on an orderly close and with -1 on
        // an error, and only the latter, as ECONNRESET, tells the peer that the data was cut
        // short.
        while ((got = ::recv(peer.get(), buffer.data(), buffer.size(), 0)) > 0) {
        }
        EXPECT_EQ(got, -1);
        EXPECT_EQ(errno, ECONNRESET);
    }
}

TEST(SocketStreamTest, CloseEndsAReadWaitingInAnotherThreadAndLaterWritesFail) {
    TCPListener listener;
    auto client = SocketStream::connect("127.0.0.1", listener.port, 30);
    FileDescriptor peer(listener.accept());
    ASSERT_TRUE(peer);

    std::atomic<bool> returned{false};
    // Starts non-empty, so that finding it empty later proves the read returned and assigned its
    // result.
    Bytes got = bytesOf("not read yet");
    std::thread reader([&] {
        got = client->read(100);
        returned = true;
    });
    // Gives the reader time to block in its read; the 30 s receive time-out is far off, so only
    // close() can end the read within the limit below.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned);
    const auto start = Clock::now();
    client->close();
    reader.join();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(client->read(100).empty());
    EXPECT_TRUE(socketErrorOf([&] { client->write(bytesOf("late")); }));
    client->close();  // a second close changes nothing

    // The peer sees the end of the connection.
    char byte = 0;
    EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0);
}

TEST(SocketStreamTest, ReadWithinGivesUpAfterItsWaitAndReadsWhatArrives) {
    TCPListener listener;
    auto client = SocketStream::connect("127.0.0.1", listener.port, 30);
    FileDescriptor peer(listener.accept());
    ASSERT_TRUE(peer);

    auto start = Clock::now();
    EXPECT_TRUE(client->readWithin(100, 200ms).empty());
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 2s);
    // A negative wait is accepted and counts as no wait; it must not turn into an endless one.
    EXPECT_TRUE(client->readWithin(100, -5ms).empty());

    ASSERT_EQ(::send(peer.get(), "abc", 3, 0), 3);
    // Also shows that the waits which ran out left the stream usable.
    EXPECT_EQ(stringOf(client->readWithin(100, 2000ms)), "abc");

    // The stream's own receive time-out still bounds a longer wait.
    auto quick = SocketStream::connect("127.0.0.1", listener.port, 1);
    FileDescriptor quiet(listener.accept());
    start = Clock::now();
    EXPECT_TRUE(quick->readWithin(100, 10000ms).empty());
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST(SocketStreamTest, RefusedConnectNamesTheSystemsText) {
    RefusingPort refusing;
    // Runs once without a connect time-out and once with 2 s; a refusal has to give the same error
    // both ways.
    for (std::optional<int> timeout : {std::optional<int>(), std::optional<int>(2)}) {
        auto error = socketErrorOf([&] { SocketStream::connect("127.0.0.1", refusing.port, 5, timeout); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorNumber(), ECONNREFUSED);
        EXPECT_EQ(error->message(), std::string("connect failed: ") + std::strerror(ECONNREFUSED));
    }
}

TEST(SocketStreamTest, ConnectTimeoutGivesUpOnAPeerThatNeverAnswers) {
    FullBacklogListener full;

    auto start = Clock::now();
    auto error = socketErrorOf([&] { SocketStream::connect("127.0.0.1", full.listener.port, 5, 1); });
    auto waited = Clock::now() - start;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->call(), "connect");
    EXPECT_EQ(error->errorNumber(), ETIMEDOUT);
    EXPECT_GE(waited, 900ms);
    // Below the 5 s receive time-out, so it is the connect time-out of 1 s that ended the attempt.
    EXPECT_LT(waited, 4s);

    // A time-out of 0 or below still starts the connect but does not wait for it.
    for (int timeout : {0, -3}) {
        start = Clock::now();
        error = socketErrorOf([&] { SocketStream::connect("127.0.0.1", full.listener.port, 5, timeout); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorNumber(), ETIMEDOUT);
        EXPECT_LT(Clock::now() - start, 800ms);
    }
}

TEST(SocketStreamTest, ConnectWithTimeoutReturnsABlockingStream) {
    TCPListener listener;
    auto client = SocketStream::connect("localhost", listener.port, 1, 2);
    // A stream left non-blocking would fail a read at once when no data is there, instead of
    // waiting for its receive time-out.
    EXPECT_EQ(::fcntl(client->fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(closeOnExec(client->fd()));
    FileDescriptor peer(listener.accept());
    ASSERT_GE(peer.get(), 0);
    ASSERT_EQ(::send(peer.get(), "x", 1, 0), 1);
    EXPECT_EQ(stringOf(client->read(10)), "x");
}

TEST(SocketStreamTest, UnresolvableHostIsAResolveError) {
    // A label longer than 63 bytes cannot be put into a DNS query, so the resolver fails without asking anyone.
    const std::string host = std::string(64, 'a') + ".invalid";
    auto error = socketErrorOf([&] { SocketStream::connect(host, 631, 5); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), SocketError::Kind::resolve);
    EXPECT_EQ(error->message(), "cannot resolve " + host);
}

TEST(SocketStreamTest, UnixDomainRoundTrip) {
    TempFolder folder;
    const std::string path = (folder.path() / "s.sock").string();
    UnixListener listener(path);
    auto client = SocketStream::connectUnixPath(path, 5);
    auto server = std::make_shared<SocketStream>(listener.accept(), 5);
    EXPECT_TRUE(closeOnExec(client->fd()));
    client->write(bytesOf("ping"));
    EXPECT_EQ(stringOf(server->read(100)), "ping");
    server.reset();
    EXPECT_TRUE(client->read(100).empty());
}

TEST(SocketStreamTest, UnixDomainPathLimits) {
    struct Case {
        std::string path;
        int errorNumber;
    };
    // "/tmp/" is 5 bytes, so 98 more make 103 and 99 make 104. The limit is stricter than Linux's
    // own, whose address field holds 108 bytes. The last path gives its length of 9 because a
    // string built from the bare literal would stop at the leading zero byte and be empty.
    const std::vector<Case> cases = {
        {"/tmp/" + std::string(98, 'n'), ENOENT},         // 103 bytes: tried, and nothing is there
        {"/tmp/" + std::string(99, 'n'), ENAMETOOLONG},   // 104 bytes: refused before any connect
        {"", ENOENT},                                      // would name the abstract namespace on Linux
        {std::string("\0abstract", 9), ENOENT},
    };
    for (const auto& c : cases) {
        auto error = socketErrorOf([&] { SocketStream::connectUnixPath(c.path, 5); });
        // Failures print the path's length instead of the path, which tells the four cases apart
        // (103, 104, 0 and 9) even where the path is empty or holds a zero byte.
        ASSERT_TRUE(error) << c.path.size();
        EXPECT_EQ(error->call(), "connect") << c.path.size();
        EXPECT_EQ(error->errorNumber(), c.errorNumber) << c.path.size();
        EXPECT_EQ(error->message(), std::string("connect failed: ") + std::strerror(c.errorNumber));
    }
}

}  // namespace
}  // namespace tarnix
