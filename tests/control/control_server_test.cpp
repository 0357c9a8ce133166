/*
 * Runs a real ControlServer on a Unix socket in a temporary folder and talks to it through raw
 * sockets, ControlClient and forked children that take other accounts' ids. The handler, echo,
 * puts what the server handed it into the answer, so a test can read back the caller's name, the
 * administrator flag or the size of a query. A served request also proves that a connection was
 * admitted, which the tests of limits rely on before they count. Tests that switch accounts need
 * root and are skipped without it.
 */
#include "control/control_server.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_descriptor.h"
#include "control/control_client.h"
#include "support/service_paths.h"
#include "testkit/temp_dir.h"
#include "wire/socket_stream.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers hello with the caller as the server saw it, and jobs with the limit it was asked for.
ControlResponse echo(const ControlRequest& request, const ControlPeer& peer) {
    ControlResponse answer(true);
    if (request.op == ControlOperation::hello) {
        ControlHello hello;
        hello.user = peer.userName;
        hello.canChangeSettings = peer.isAdmin;
        answer.hello = hello;
    } else if (request.op == ControlOperation::jobs) {
        // The released field merely carries a number back to the test; -1 shows that no limit
        // arrived.
        answer.released = request.limit.value_or(-1);
    } else if (request.op == ControlOperation::history) {
        // Only the length goes back, so a query of megabytes can be checked with a short answer.
        answer.released = static_cast<int64_t>(request.query.value_or("").size());
    }
    // Other operations, such as status, get a bare ok, which the tests use to see whether a
    // connection is served.
    return answer;
}

FileDescriptor connectRaw(const std::string& path) {
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the final
    // zero. A longer path would be cut short without an error, so callers pass short ones.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A failed connect gives back an empty descriptor, which tests as false; callers use that to
    // check that nobody listens.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed connection into an error; without it SIGPIPE would end the whole test program.
        // The function then returns quietly, so what arrived must be judged from the answers.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        data.remove_prefix(static_cast<size_t>(sent));
    }
}

// Reads up to `count` lines; fewer when the connection ends or stays silent for `seconds`.
std::vector<std::string> readLines(int fd, size_t count, long seconds = 5) {
    // The limit applies to each recv, not to the call as a whole: a peer that keeps sending a
    // little can hold it longer than `seconds`.
    timeval wait{.tv_sec = seconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<std::string> lines;
    std::string buffer;
    char chunk[4096];
    while (lines.size() < count) {
        // Looks for a complete line before receiving, as one recv may bring several; receiving
        // first could wait with a line already in hand. Bytes after the last line asked for are
        // lost on return, so a later call on the same socket does not see them.
        const auto end = buffer.find('\n');
        if (end != std::string::npos) {
            lines.push_back(buffer.substr(0, end));
            buffer.erase(0, end + 1);
            continue;
        }
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        buffer.append(chunk, static_cast<size_t>(got));
    }
    return lines;
}

// Whether the service closed the connection (as opposed to keeping it open and silent).
bool closedByPeer(int fd) {
    timeval wait{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char chunk[4096];
    for (;;) {
        // Data sent before the close is read and thrown away. Zero is an orderly end; a Unix
        // socket reports ECONNRESET when the other side closes with bytes still unread, which
        // counts as closed too. Running into the five-second limit gives another error and so
        // false.
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got == 0) return true;
        if (got < 0) return errno == ECONNRESET;
    }
}

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_shared<ControlServer>(path_, echo);
        server_->start(0600);
    }
    // The test that stops the server itself gets here as well, so stop() has to bear being called
    // twice.
    void TearDown() override { server_->stop(); }

    // Members are built in this order and destroyed in reverse: path_ needs the folder's name, and
    // the folder has to outlast the server.
    test::TempDir dir_{"tarnix-control"};
    std::string path_ = (dir_ / "control.sock").string();
    std::shared_ptr<ControlServer> server_;
};

TEST_F(ControlServerTest, AnswersEveryLineInOrderAndGoesOnAfterOneItCannotRead) {
    const FileDescriptor fd = connectRaw(path_);
    ASSERT_TRUE(fd);
    // All four lines go out in one send. The second names no known operation and the third is
    // empty, yet each gets its own answer, so a caller can match answers to requests by counting.
    sendAll(fd.get(), "{\"op\":\"jobs\",\"limit\":1}\n{\"op\":\"Hello\"}\n\n{\"op\":\"jobs\",\"limit\":2}\n");
    const auto lines = readLines(fd.get(), 4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"({"ok":true,"released":1})");
    // Only the fixed beginning is compared; the rest is the decoder's own wording.
    EXPECT_TRUE(lines[1].starts_with(R"({"error":"could not read the request: )")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with(R"({"error":"could not read the request: )")) << lines[2];
    EXPECT_EQ(lines[3], R"({"ok":true,"released":2})");
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ControlServerTest, ALineAtTheLimitIsAnsweredAndALongerOneEndsTheConnectionUnanswered) {
    const std::string head = R"({"op":"history","query":")";
    const std::string tail = "\"}";
    // Makes the JSON text exactly kMaxPendingLine bytes long, not counting the line feed. The head
    // takes 25 bytes and the tail 2, so the query is 27 shorter than the limit, and that length
    // comes back as released.
    const size_t padding = control::kMaxPendingLine - head.size() - tail.size();
    {
        const FileDescriptor fd = connectRaw(path_);
        sendAll(fd.get(), head + std::string(padding, 'q') + tail + "\n");
 // Reading four megabytes of JSON takes a while under the sanitizers.
        const auto lines = readLines(fd.get(), 1, 60);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], R"({"ok":true,"released":)" + std::to_string(padding) + "}");
    }
    {
        const FileDescriptor fd = connectRaw(path_);
        // Sent from a thread because the send blocks once the socket's buffers are full and the
        // server has stopped reading, while this thread waits for the close. No line feed is sent,
        // so the length alone must end the connection.
        std::thread writer([&] { sendAll(fd.get(), std::string(control::kMaxPendingLine + 2 * control::kReadSize, 'x')); });
        EXPECT_TRUE(closedByPeer(fd.get()));
        ::shutdown(fd.get(), SHUT_RDWR);
        // The shutdown above makes a send that is still blocked fail, so the join returns even if
        // the server never closed the connection.
        writer.join();
    }
}

TEST_F(ControlServerTest, ALineSentInSixteenBytePiecesIsAnsweredLikeOneSentAtOnce) {
    const std::string query(256 * 1024, 'q');
    // The first request is 262172 bytes with its line feed, 12 more than a multiple of 16. The
    // piece that ends it therefore also carries the first 4 bytes of the second request, which the
    // server must keep.
    const std::string request = R"({"op":"history","query":")" + query + "\"}\n" + R"({"op":"jobs","limit":3})" + "\n";
    const FileDescriptor fd = connectRaw(path_);
    ASSERT_TRUE(fd);
    const int smallest = 1;  // the kernel's smallest send buffer, so the service reads the pieces one by one
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    std::thread writer([&] {
        for (size_t offset = 0; offset < request.size(); offset += 16) {
            sendAll(fd.get(), std::string_view(request).substr(offset, 16));
        }
    });
    const auto lines = readLines(fd.get(), 2, 60);
    writer.join();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"ok":true,"released":)" + std::to_string(query.size()) + "}");
    EXPECT_EQ(lines[1], R"({"ok":true,"released":3})");
}

TEST_F(ControlServerTest, ConnectionsOfOneAccountPastItsShareAreClosedAtOnce) {
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (size_t i = 0; i < ControlServer::kMaxConnectionsPerAccount; ++i) {
        clients.push_back(std::make_unique<ControlClient>(path_, 5));
        // Waiting for each answer proves the connection was admitted and counted, not merely
        // queued by the kernel, before the next one opens.
        ASSERT_TRUE(clients.back()->send(ControlRequest(ControlOperation::status)).ok);
    }
    {
        // The connect itself succeeds, because the kernel completes it before the server accepts;
        // being turned away shows only as a close.
        const FileDescriptor extra = connectRaw(path_);
        EXPECT_TRUE(closedByPeer(extra.get()));
    }
    // Those admitted go on being served, and a place that frees up is given again.
    EXPECT_TRUE(clients.front()->send(ControlRequest(ControlOperation::status)).ok);
    clients.pop_back();
    // The server notices the closed client in its own time, so the test polls for up to two
    // seconds (100 times 20 ms) before it tries again.
    for (int attempt = 0; attempt < 100 && server_->openConnections() == ControlServer::kMaxConnectionsPerAccount;
         ++attempt) {
        std::this_thread::sleep_for(20ms);
    }
    ControlClient again(path_, 5);
    EXPECT_TRUE(again.send(ControlRequest(ControlOperation::status)).ok);
}

TEST_F(ControlServerTest, StoppingRemovesTheSocketButFinishesOpenConnections) {
    ControlClient before(path_, 5);
    ASSERT_TRUE(before.send(ControlRequest(ControlOperation::status)).ok);  // accepted and being served
    // A second server must fail on a path that is being served and must leave the first one's
    // socket alone.
    EXPECT_THROW(std::make_shared<ControlServer>(path_, echo)->start(0600), ControlSocketInUse);
    server_->stop();
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(connectRaw(path_));
    // An open connection does not depend on the socket's name in the file system, so it is
    // answered even after the file is gone.
    EXPECT_TRUE(before.send(ControlRequest(ControlOperation::status)).ok);
}

TEST(ControlServerStartTest, SocketPathsAndLeftoverFiles) {
    const test::TempDir dir("tarnix-control-paths");
    // 103 bytes fit; 104 do not, and nothing stays open.
    const std::string base = (dir / "").string();
    // The base ends in a slash, so the filler becomes one file name: a base of 30 bytes gets 73
    // more. The subtraction is unsigned, so the temporary folder's path has to stay under the
    // limit.
    const std::string fits = base + std::string(103 - base.size(), 'a');
    const std::string tooLong = base + std::string(104 - base.size(), 'b');
    auto server = std::make_shared<ControlServer>(fits, echo);
    EXPECT_NO_THROW(server->start(0600));
    server->stop();
    try {
        std::make_shared<ControlServer>(tooLong, echo)->start(0600);
        ADD_FAILURE() << "a 104-byte path was taken";
    } catch (const SocketError& error) {
        // Linux has room for 108 bytes in sun_path, so it is the server's own limit that refuses
        // 104, reported in the form of a failed bind.
        EXPECT_EQ(error.call(), "bind");
        EXPECT_EQ(error.errorNumber(), ENAMETOOLONG);
    }
    try {
        ControlClient client(tooLong, 1);
        ADD_FAILURE() << "a 104-byte path was connected to";
    } catch (const SocketError& error) {
        EXPECT_EQ(error.errorNumber(), ENAMETOOLONG);
    }

    // A socket file left by a process that is gone.
    const std::string stale = (dir / "stale.sock").string();
    {
        // Binding creates the file and closing the descriptor does not remove it, which leaves
        // just what a killed process would.
        const FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stale.c_str());
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(fs::exists(stale));
    auto second = std::make_shared<ControlServer>(stale, echo);
    // Nobody listens on the leftover, so start replaces it; with a live server behind the path it
    // throws ControlSocketInUse instead.
    EXPECT_NO_THROW(second->start(0660));
    ControlClient client(stale, 5);
    EXPECT_TRUE(client.send(ControlRequest(ControlOperation::status)).ok);
    second->stop();
}

// The caller as another process of another account sees it: a child that takes the account's ids and asks hello.
std::optional<ControlHello> helloAs(const std::string& path, uid_t uid, gid_t gid) {
    int pipeFDs[2];
    if (::pipe(pipeFDs) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFDs[0]);
        // The user id goes last: without root's rights the groups could no longer be changed.
        // Clearing the extra groups keeps root's own from counting for the new account.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(4);
        // The array includes a closing zero, which must not be sent: 16 bytes less one makes the
        // 15 of the request with its line feed.
        const char request[] = "{\"op\":\"hello\"}\n";
        if (::write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) _exit(5);
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            if (::write(pipeFDs[1], buffer, static_cast<size_t>(got)) != got) _exit(6);
            // The server keeps the connection open after answering, so waiting for its end instead
            // of the line feed would hang the child.
            if (std::memchr(buffer, '\n', static_cast<size_t>(got)) != nullptr) break;
        }
        // Unlike exit, _exit runs none of the exit handlers and flushes none of the output buffers
        // copied from the parent, so the test program's cleanup and output do not happen twice.
        _exit(0);
    }
    ::close(pipeFDs[1]);
    // The parent's copy of the write end is closed first; while it stayed open, the loop below
    // would never see the end of the pipe.
    const FileDescriptor reading(pipeFDs[0]);
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(reading.get(), buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(got));
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that failed on the way has written nothing or only part of a line, and both give no
    // hello.
    if (answer.empty() || answer.back() != '\n') return std::nullopt;
    answer.pop_back();
    return ControlResponse::decode(answer).hello;
}

TEST(ControlPeerTest, TheCallerIsNamedByItsAccountAndItsGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    const test::TempDir dir("tarnix-control-peer");
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = (dir / "control.sock").string();
    auto server = std::make_shared<ControlServer>(path, echo);
    // To connect, another account must be able to pass through the folder, hence the 0755 above,
    // and to write to the socket, hence 0666 here.
    server->start(0666);

    // This process is root: an administrator without any lookup.
    ControlClient self(path, 5);
    const auto hello = self.send(ControlRequest(ControlOperation::hello)).hello;
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->user, "root");
    EXPECT_TRUE(hello->canChangeSettings);

    // An id without an account is named by its number and is no administrator.
    const auto nameless = helloAs(path, 54321, 54321);
    ASSERT_TRUE(nameless);
    EXPECT_EQ(nameless->user, "54321");
    EXPECT_FALSE(nameless->canChangeSettings);

    // "nobody" belongs to no administrators' group; root's own groups do not make it one by lookup either.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const auto plain = helloAs(path, nobody->pw_uid, nobody->pw_gid);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->user, "nobody");
    EXPECT_FALSE(plain->canChangeSettings);
    // Asks the group lookup directly, without a connection, so a wrong answer can be told from
    // wrong caller data at the socket.
    EXPECT_FALSE(ControlPeer::isAdministrator("nobody", nobody->pw_gid));
    server->stop();
}

// A process of another account holding up to `count` connections open, each asked one status question, until
// it is ended; admitted() says how many of them the service answered.
class ConnectionsHeldAs {
public:
    ConnectionsHeldAs(const std::string& path, uid_t uid, size_t count) {
        // The child of a process with threads may only make system calls: everything it needs is ready before.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        static constexpr char kRequest[] = "{\"op\":\"status\"}\n";
        int report[2];
        // On this return, and when fork fails, child_ stays or becomes -1: the destructor then
        // does nothing and admitted() gives -1.
        if (::pipe(report) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(report[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                _exit(3);
            }
            // The count travels as a single byte, so where char is signed it can hold at most 127;
            // a larger `count` would need a wider type here and in admitted().
            char admitted = 0;
            for (size_t i = 0; i < count; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) continue;
                if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest - 1)) {
                    continue;
                }
                timeval wait{.tv_sec = 5, .tv_usec = 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                char buffer[4096];
                ssize_t got = 0;
                // A connection over the limit ends here with zero or an error and is not counted;
                // only a full answer line proves admission.
                while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
                    if (std::memchr(buffer, '\n', static_cast<size_t>(got)) != nullptr) {
                        ++admitted;
                        break;
                    }
                }
                // Kept open until the child ends.
            }
            // Reported only after the last attempt, so whoever waits for this byte knows the
            // account holds all it could get. The pause then keeps the connections open until the
            // child is killed.
            if (::write(report[1], &admitted, 1) != 1) _exit(4);
            ::pause();
            _exit(0);
        }
        ::close(report[1]);
        report_ = FileDescriptor(report[0]);
    }
    // Later children inherit the earlier ones' pipes, so a closed pipe would not end them: each is killed.
    ~ConnectionsHeldAs() {
        // The check matters: kill with -1 would signal every process this one may signal, which as
        // root is nearly the whole system.
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }

    int admitted() {
        char count = -1;
        // Blocks until the child has made all its attempts. Call it once: the byte is gone
        // afterwards while the living child still holds the pipe open, so a second read would wait
        // without end.
        if (!report_ || ::read(report_.get(), &count, 1) != 1) return -1;
        return count;
    }

private:
    pid_t child_ = -1;
    FileDescriptor report_;
};

TEST(ControlPeerTest, OrdinaryAccountsCannotKeepRootOffTheSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    const test::TempDir dir("tarnix-control-room");
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = (dir / "control.sock").string();
    auto server = std::make_shared<ControlServer>(path, echo);
    server->start(0666);

    // Four accounts without an entry in the user database, each taking all it may, one after another.
    std::vector<std::unique_ptr<ConnectionsHeldAs>> crowd;
    int admitted = 0;
    // The shares of four accounts together must be at least kMaxOrdinaryConnections, or the total
    // below is never reached; raise the number of accounts if the limits change that way.
    for (uid_t uid = 54401; uid <= 54404; ++uid) {
        crowd.push_back(std::make_unique<ConnectionsHeldAs>(path, uid, ControlServer::kMaxConnectionsPerAccount));
        // Waiting here lets one account finish before the next begins, so they do not compete for
        // places and the sum is the same on each run.
        const int held = crowd.back()->admitted();
        ASSERT_GE(held, 0);
        admitted += held;
    }
    EXPECT_EQ(static_cast<size_t>(admitted), ControlServer::kMaxOrdinaryConnections);
    EXPECT_EQ(server->openConnections(), ControlServer::kMaxOrdinaryConnections);

    // Root still gets in, up to the whole allowance.
    std::vector<std::unique_ptr<ControlClient>> root;
    // Starts counting at the places already held by the crowd, so root opens exactly the
    // difference between the two limits.
    for (size_t i = ControlServer::kMaxOrdinaryConnections; i < ControlServer::kMaxConnections; ++i) {
        root.push_back(std::make_unique<ControlClient>(path, 5));
        const auto hello = root.back()->send(ControlRequest(ControlOperation::hello)).hello;
        ASSERT_TRUE(hello) << i;
        EXPECT_EQ(hello->user, "root");
    }
    EXPECT_EQ(server->openConnections(), ControlServer::kMaxConnections);
    // The children are killed and the clients closed before the stop, as stop() by itself goes on
    // serving open connections.
    crowd.clear();
    root.clear();
    server->stop();
}

TEST(ControlPeerTest, AMemberOfAnAdministratorsGroupIsAnAdministrator) {
    if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs root and useradd";
    const std::string user = "txctl" + std::to_string(::getpid());
    // With -N the account gets no group of its own name, and -G makes sudo an extra group. The
    // primary group passed to the lookup is thus normally another one, and the membership has to
    // be found by the user's name.
    ASSERT_EQ(std::system(("groupadd -f sudo && useradd -M -N -G sudo -s /usr/sbin/nologin " + user).c_str()), 0);
    const passwd* account = ::getpwnam(user.c_str());
    ASSERT_NE(account, nullptr);
    EXPECT_TRUE(ControlPeer::isAdministrator(user, account->pw_gid));
    EXPECT_EQ(std::system(("userdel " + user).c_str()), 0);
}

TEST(ControlClientTest, LooksForTheSystemServiceFirstThenTheUsersOwn) {
    ServicePaths paths = ServicePaths::current();
    // Fixed paths replace those of the machine, so the expected strings hold wherever the test
    // runs.
    paths.systemState = "/var/lib/tarnix";
    paths.userState = "~/.local/state/tarnix";
    EXPECT_EQ(ControlClient::candidatePaths("/home/ann", paths),
              (std::vector<std::string>{"/var/lib/tarnix/control.sock", "/home/ann/.local/state/tarnix/control.sock"}));
    paths.userState = "/srv/tarnix";
    EXPECT_EQ(ControlClient::candidatePaths("/home/ann", paths)[1], "/srv/tarnix/control.sock");
    paths.userState = "~";
    // Only a leading "~/" is replaced by the home folder, and before control.sock is added; a bare
    // "~" therefore stays as it is.
    EXPECT_EQ(ControlClient::candidatePaths("/home/ann", paths)[1], "~/control.sock");
}

TEST(ControlClientTest, ConnectsToTheFirstServiceThatAnswers) {
    const test::TempDir dir("tarnix-control-client");
    const std::string missing = (dir / "missing.sock").string();
    const std::string live = (dir / "live.sock").string();
    const std::string dead = (dir / "dead.sock").string();
    // Connecting to a file that is not a socket gives ECONNREFUSED on Linux, the same as a socket
    // nobody listens on.
    std::ofstream(dead) << "not a socket";
    auto server = std::make_shared<ControlServer>(live, echo);
    server->start(0600);

    // The missing path comes first and is passed over, so a failed candidate does not end the
    // search.
    EXPECT_EQ(ControlClient::connectToService({missing, live})->path(), live);
    try {
        ControlClient::connectToService({dead, missing});
        ADD_FAILURE() << "connected to a plain file";
    } catch (const SocketError& error) {
        EXPECT_EQ(error.call(), "connect");
        // Both candidates fail, and the one reported is the refusal from the dead file, not the
        // ENOENT of the missing path after it.
        EXPECT_EQ(error.errorNumber(), ECONNREFUSED);
    }
    try {
        ControlClient::connectToService({missing});
        ADD_FAILURE();
    } catch (const SocketError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
    server->stop();
}

TEST(ControlClientTest, KeepsBytesAfterAnAnswerForTheNextAndFailsWhenTheServiceCloses) {
    const test::TempDir dir("tarnix-control-client");
    const std::string path = (dir / "raw.sock").string();
    const FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening.get(), 1), 0);
    // A service that answers the first request with two answers at once, then reads one more line and closes.
    std::thread service([&] {
        const FileDescriptor connection(::accept(listening.get(), nullptr, nullptr));
        readLines(connection.get(), 1);
        sendAll(connection.get(), "{\"ok\":true,\"released\":1}\n{\"ok\":true,\"released\":2}\n");
        // Takes in the second and third requests and answers neither. Reading both before closing
        // leaves no unread bytes behind, so the client meets a plain end of the stream.
        readLines(connection.get(), 2);
    });
    // The socket is already listening, so this connect succeeds even if the thread has not yet
    // reached accept.
    ControlClient client(path, 5);
    EXPECT_EQ(client.send(ControlRequest(ControlOperation::status)).released, 1);
    // This answer arrived together with the first, so the client must take it from the bytes it
    // kept; the service sends nothing more.
    EXPECT_EQ(client.send(ControlRequest(ControlOperation::status)).released, 2);
    try {
        client.send(ControlRequest(ControlOperation::status));
        ADD_FAILURE() << "an answer came from a closed connection";
    } catch (const SocketError& error) {
        EXPECT_EQ(error.call(), "recv");
        // The end of a stream sets no error number; the client itself reports it as a recv that
        // failed with ECONNRESET.
        EXPECT_EQ(error.errorNumber(), ECONNRESET);
    }
    service.join();
}

}  // namespace
}  // namespace tarnix
