// Network namespaces of a test's own, so that a service binding every address, and peers that must not come
// from loopback, stay off the machine's real networks: a namespace with only its loopback up, a veth pair that
// joins two of them like a LAN, and sockets opened from inside one.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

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

// A veth pair between two namespaces, like two hosts on one LAN: `a` gets address aAddress/24 and `b` every
// address of bAddresses (the first is its main one). Removed with the namespaces. The namespaces are named, so
// that one made by another helper (a DNS-SD ground, say) can be joined too.
inline bool joinWithVeth(const std::string& a, const std::string& aAddress, const std::string& b,
                         const std::vector<std::string>& bAddresses) {
    static std::atomic<int> counter{0};
    // Interface names are at most 15 characters; they live only inside the namespaces once moved there.
    const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
    const std::string left = "va" + tag, right = "vb" + tag;
    std::vector<std::string> commands{
        "ip link add " + left + " netns " + a + " type veth peer name " + right + " netns " + b,
        "ip -n " + a + " addr add " + aAddress + "/24 dev " + left,
        "ip -n " + a + " link set " + left + " up",
        "ip -n " + b + " link set " + right + " up",
    };
    for (const std::string& address : bAddresses) {
        commands.push_back("ip -n " + b + " addr add " + address + "/24 dev " + right);
    }
    for (const std::string& command : commands) {
        if (runTool(command, ErrorOutput::merged).status != 0) return false;
    }
    return true;
}

// The same between two namespaces of this helper.
inline bool joinWithVeth(const NetworkNamespace& a, const std::string& aAddress, const NetworkNamespace& b,
                         const std::vector<std::string>& bAddresses) {
    return joinWithVeth(a.name(), aAddress, b.name(), bAddresses);
}

}  // namespace tarnix::test
