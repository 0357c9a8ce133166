// The listening sockets passed across a restart in place.
#include "service/listener_hand_over.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace tarnix::ListenerHandOver {

namespace {

// Written on the main thread during start-up; read by the thread of a restart, hence the lock.
struct HandOverState {
    std::mutex lock;  // guards both maps
    // Handed over by the image before and not taken yet, by role; owned here.
    std::map<std::string, FileDescriptor> handedOver;
    // The running listeners, by role; their servers own them.
    std::map<std::string, int> kept;
};

HandOverState& state() {
    // Never destroyed: the restarting thread may use it while the process ends.
    static HandOverState* instance = new HandOverState;
    return *instance;
}

// Whether `fd` is an open listening TCP socket; anything else behind the number is not one of ours.
bool isListeningTCPSocket(int fd) {
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    const auto option = [fd](int name) {
        int value = -1;
        socklen_t length = sizeof value;
        return ::getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
    };
    if (option(SO_TYPE) != SOCK_STREAM || option(SO_ACCEPTCONN) != 1 || option(SO_PROTOCOL) != IPPROTO_TCP) {
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
           (bound.ss_family == AF_INET || bound.ss_family == AF_INET6);
}

}  // namespace

std::map<std::string, int> parse(const std::string& text) {
    std::map<std::string, int> result;
    std::set<int> numbers;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t colon = entry.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string role(entry.substr(0, colon));
        const std::string_view digits = entry.substr(colon + 1);
        if (role != kPlain && role != kIPPS) continue;
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            continue;
        }
        int fd = 0;
        for (const char c : digits) fd = fd * 10 + (c - '0');
        // A descriptor named twice, or a role named twice, is nothing to rely on: the first naming stands.
        if (fd <= 2 || result.contains(role) || numbers.contains(fd)) continue;
        result[role] = fd;
        numbers.insert(fd);
    }
    return result;
}

void adoptHandedOver() {
    const char* value = std::getenv(kVariable);
    if (value == nullptr) return;
    const std::map<std::string, int> named = parse(value);
    ::unsetenv(kVariable);
    HandOverState& handOver = state();
    std::lock_guard guard(handOver.lock);
    for (const auto& [role, fd] : named) {
        if (!isListeningTCPSocket(fd)) continue;
        (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        handOver.handedOver[role] = FileDescriptor(fd);
    }
}

FileDescriptor take(const std::string& role) {
    HandOverState& handOver = state();
    std::lock_guard guard(handOver.lock);
    const auto found = handOver.handedOver.find(role);
    if (found == handOver.handedOver.end()) return {};
    FileDescriptor fd = std::move(found->second);
    handOver.handedOver.erase(found);
    return fd;
}

void closeUnclaimed() {
    HandOverState& handOver = state();
    std::lock_guard guard(handOver.lock);
    handOver.handedOver.clear();
}

void keep(const std::string& role, int fd) {
    HandOverState& handOver = state();
    std::lock_guard guard(handOver.lock);
    if (fd > 2) handOver.kept[role] = fd;
}

std::string passOn() {
    HandOverState& handOver = state();
    std::lock_guard guard(handOver.lock);
    std::map<std::string, int> passed = handOver.kept;
    for (const auto& [role, fd] : handOver.handedOver) {
        if (!passed.contains(role)) passed[role] = fd.get();
    }
    std::string entries;
    for (const auto& [role, fd] : passed) {
        if (::fcntl(fd, F_SETFD, 0) != 0) continue;
        entries += (entries.empty() ? "" : ",") + role + ":" + std::to_string(fd);
    }
    return entries.empty() ? std::string() : std::string(kVariable) + "=" + entries;
}

}  // namespace tarnix::ListenerHandOver
