// The listening sockets a restart in place passes on: what the variable may name, which descriptors the fresh
// start takes in (listening TCP sockets only, never a stray one), and what the exec passes.
#include "service/listener_hand_over.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/file_descriptor.h"

namespace tarnix {
namespace {

TEST(ListenerHandOver, TheVariableNamesEachRoleOnceWithADescriptorAboveTheStandardStreams) {
    struct Case {
        std::string text;
        std::map<std::string, int> named;
    };
    const std::vector<Case> cases = {
        {"ipp:4,ipps:5", {{"ipp", 4}, {"ipps", 5}}},
        {"ipps:7", {{"ipps", 7}}},
        {"", {}},
        {"ipp:2,ipps:0", {}},                  // standard streams are never listeners
        {"ipp:4,ipp:5", {{"ipp", 4}}},         // the first naming of a role stands
        {"ipp:4,ipps:4", {{"ipp", 4}}},        // one descriptor is one listener
        {"http:4,ipp:x,ipps:-5,ipps:", {}},    // unknown roles and numbers that are none
        {"ipp:1234567890,ipps:6", {{"ipps", 6}}},
        {"ipp:4,,junk,ipps:9", {{"ipp", 4}, {"ipps", 9}}},
    };
    for (const Case& c : cases) EXPECT_EQ(ListenerHandOver::parse(c.text), c.named) << c.text;
}

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The fresh start takes in only a listening TCP socket, marks it close-on-exec and hands it to its role once; a
// descriptor behind another name (a pipe, a socket that does not listen) is left as it is. The exec passes what
// the service keeps, close-on-exec cleared.
TEST(ListenerHandOver, OnlyListeningTCPSocketsAreTakenInAndTheKeptOnesArePassedOn) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int unbound = ::socket(AF_INET, SOCK_STREAM, 0);
    const std::string named = "ipp:" + std::to_string(listener) + ",ipps:" + std::to_string(pipeEnds[0]);
    ::setenv(ListenerHandOver::kVariable, named.c_str(), 1);

    ListenerHandOver::adoptHandedOver();
    EXPECT_EQ(std::getenv(ListenerHandOver::kVariable), nullptr);
    EXPECT_FALSE(ListenerHandOver::take(ListenerHandOver::kIPPS));
    EXPECT_FALSE(closeOnExec(pipeEnds[0])) << "a pipe is not ours to change";
    FileDescriptor taken = ListenerHandOver::take(ListenerHandOver::kPlain);
    EXPECT_EQ(taken.get(), listener);
    EXPECT_TRUE(closeOnExec(listener));
    EXPECT_FALSE(ListenerHandOver::take(ListenerHandOver::kPlain)) << "taken once";

    // A socket that does not listen is no listener either.
    ::setenv(ListenerHandOver::kVariable, ("ipps:" + std::to_string(unbound)).c_str(), 1);
    ListenerHandOver::adoptHandedOver();
    EXPECT_FALSE(ListenerHandOver::take(ListenerHandOver::kIPPS));

    ListenerHandOver::keep(ListenerHandOver::kPlain, taken.get());
    EXPECT_EQ(ListenerHandOver::passOn(),
              std::string(ListenerHandOver::kVariable) + "=ipp:" + std::to_string(listener));
    EXPECT_FALSE(closeOnExec(listener));
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::close(unbound);
}

}  // namespace
}  // namespace tarnix
