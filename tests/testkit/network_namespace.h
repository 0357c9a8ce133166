// Network namespaces of a test's own, so that a service binding every address, and peers that must not come
// from loopback, stay off the machine's real networks: a namespace with only its loopback up, a veth pair that
// joins two of them like a LAN, and sockets opened from inside one, from a chosen address.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/run_tool.h"

namespace tarnix::test {

// A namespace named "tnx" + the test's PID + a counter, made with `ip netns add`, its loopback up; deleted
// (with the veth ends inside it) when the holder goes away. Needs root; ready() says whether it was made.
class NetworkNamespace {
public:
    NetworkNamespace() {
        static std::atomic<int> counter{0};
        name_ = "tnx" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (runTool("ip netns add " + name_, ErrorOutput::merged).status != 0) return;
        made_ = true;
        if (runTool("ip -n " + name_ + " link set lo up", ErrorOutput::merged).status != 0) return;
        fd_ = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~NetworkNamespace() {
        if (fd_ >= 0) ::close(fd_);
        if (made_) runTool("ip netns delete " + name_, ErrorOutput::discarded);
    }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool ready() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }
    // For setns(); Daemon takes it to start tarnixd inside.
    int fd() const { return fd_; }

    // Runs `work` on a thread of its own that has entered the namespace: sockets it opens belong to the
    // namespace for their whole life, whichever thread uses them later. Exceptions are passed on.
    void run(const std::function<void()>& work) const {
        std::exception_ptr failure;
        std::thread([&] {
            try {
                if (::setns(fd_, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) std::rethrow_exception(failure);
    }

    // A command line of the test's own fixed texts, run inside the namespace.
    ToolResult exec(const std::string& command) const {
        return runTool("ip netns exec " + name_ + " " + command, ErrorOutput::merged);
    }

private:
    std::string name_;
    bool made_ = false;
    int fd_ = -1;
};

// Lets this process hold `wanted` descriptors, as far as its hard limit allows: a crowd holds hundreds of sockets.
inline void allowOpenFiles(rlim_t wanted = 4096) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, wanted));
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Runs `round` again and again on a thread of its own inside `ns`, `pause` after each, until stop(): a crowd that
// keeps its connections up from the namespace's addresses.
class RoundsIn {
public:
    RoundsIn(const NetworkNamespace& ns, std::chrono::milliseconds pause, std::function<void()> round)
        : thread_([this, fd = ns.fd(), pause, round = std::move(round)] {
              if (::setns(fd, CLONE_NEWNET) != 0) return;
              while (!done_) {
                  round();
                  std::this_thread::sleep_for(pause);
              }
          }) {}
    ~RoundsIn() { stop(); }
    RoundsIn(const RoundsIn&) = delete;
    RoundsIn& operator=(const RoundsIn&) = delete;

    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The two ends of a veth pair: `a` in the first namespace, `b` in the second.
struct VethEnds {
    std::string a;
    std::string b;
};

// A veth pair between two namespaces, like two hosts on one LAN: end `a` gets every address of aAddresses, end `b`
// every one of bAddresses (the first is its main one). An address without a prefix gets /24 (IPv4) or /64
// (IPv6); IPv6 ones skip duplicate address detection, so that they can be used at once. Removed with the
// namespaces. The namespaces are named, so that one made by another helper (a DNS-SD ground, say) can be joined
// too. The ends' names, or nothing when a step failed.
inline std::optional<VethEnds> joinWithVeth(const std::string& a, const std::vector<std::string>& aAddresses,
                                            const std::string& b, const std::vector<std::string>& bAddresses) {
    static std::atomic<int> counter{0};
    // Interface names are at most 15 characters; they live only inside the namespaces once moved there.
    const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
    const VethEnds ends{.a = "va" + tag, .b = "vb" + tag};
    const auto add = [](const std::string& ns, const std::string& end, const std::string& address) {
        const bool v6 = address.find(':') != std::string::npos;
        const std::string prefix = address.find('/') != std::string::npos ? "" : v6 ? "/64" : "/24";
        return "ip -n " + ns + " addr add " + address + prefix + " dev " + end + (v6 ? " nodad" : "");
    };
    std::vector<std::string> commands{
        "ip link add " + ends.a + " netns " + a + " type veth peer name " + ends.b + " netns " + b,
    };
    for (const std::string& address : aAddresses) commands.push_back(add(a, ends.a, address));
    commands.push_back("ip -n " + a + " link set " + ends.a + " up");
    commands.push_back("ip -n " + b + " link set " + ends.b + " up");
    for (const std::string& address : bAddresses) commands.push_back(add(b, ends.b, address));
    for (const std::string& command : commands) {
        if (runTool(command, ErrorOutput::merged).status != 0) return std::nullopt;
    }
    return ends;
}

inline std::optional<VethEnds> joinWithVeth(const std::string& a, const std::string& aAddress, const std::string& b,
                                            const std::vector<std::string>& bAddresses) {
    return joinWithVeth(a, std::vector<std::string>{aAddress}, b, bAddresses);
}

// The same between two namespaces of this helper.
inline std::optional<VethEnds> joinWithVeth(const NetworkNamespace& a, const std::vector<std::string>& aAddresses,
                                            const NetworkNamespace& b, const std::vector<std::string>& bAddresses) {
    return joinWithVeth(a.name(), aAddresses, b.name(), bAddresses);
}

inline std::optional<VethEnds> joinWithVeth(const NetworkNamespace& a, const std::string& aAddress,
                                            const NetworkNamespace& b, const std::vector<std::string>& bAddresses) {
    return joinWithVeth(a.name(), std::vector<std::string>{aAddress}, b.name(), bAddresses);
}

// A TCP connection opened from the calling thread's network namespace to `to` at `port`, from the address `from`
// when one is given; IPv4 or IPv6 by the addresses' form, `scope` naming the interface of a link-local IPv6 pair.
// For a thread that has entered a namespace of its own (a crowd's). Its descriptor, which the caller owns, or -1
// when it could not connect.
inline int connectHere(const std::string& to, uint16_t port, const std::string& from = "",
                       const std::string& scope = "") {
    const auto fill = [](const std::string& address, uint16_t inPort, unsigned scopeID, sockaddr_storage& out) {
        out = {};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
        if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(inPort);
            return socklen_t{sizeof(sockaddr_in)};
        }
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(inPort);
            v6->sin6_scope_id = scopeID;
            return socklen_t{sizeof(sockaddr_in6)};
        }
        return socklen_t{0};
    };
    const unsigned scopeID = scope.empty() ? 0 : ::if_nametoindex(scope.c_str());
    sockaddr_storage remote{};
    const socklen_t remoteLength = fill(to, port, scopeID, remote);
    if (remoteLength == 0) return -1;
    const int s = ::socket(remote.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_storage local{};
    const socklen_t localLength = from.empty() ? 0 : fill(from, 0, scopeID, local);
    if ((!from.empty() && (localLength == 0 || ::bind(s, reinterpret_cast<sockaddr*>(&local), localLength) != 0)) ||
        ::connect(s, reinterpret_cast<sockaddr*>(&remote), remoteLength) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// The same opened inside `ns`: the socket belongs to the namespace for its whole life.
inline int connectIn(const NetworkNamespace& ns, const std::string& to, uint16_t port, const std::string& from = "",
                     const std::string& scope = "") {
    int fd = -1;
    ns.run([&] { fd = connectHere(to, port, from, scope); });
    return fd;
}

}  // namespace tarnix::test
