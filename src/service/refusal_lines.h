// Console lines about refused clients, at most one per client a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarnix {

// A client refused again and again (a thousand oversized uploads in ten seconds) would otherwise fill the
// console, and the log it goes to, with one line per attempt. Each client gets one line a minute; the next line
// that goes out for it says how many were left out meanwhile. Shared by every connection thread.
class RefusalLines {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kInterval{60};
    // Clients remembered at most; beyond, lines of clients not remembered are left out and counted together.
    static constexpr size_t kMaxClients = 4096;

    explicit RefusalLines(Clock clock = {});

    // The line to print for this refusal of `client` (counted by the key its limits use), with the count of lines
    // left out since its last one; absent when it is to be left out.
    std::optional<std::string> line(const std::string& client, const std::string& text);

private:
    struct Client {
        std::chrono::steady_clock::time_point printed;
        int64_t leftOut = 0;
    };

    const Clock clock_;
    std::mutex mutex_;  // guards the fields below
    std::unordered_map<std::string, Client> clients_;
    // Lines left out because the table was full, or by clients it forgot to make room, told with the next line
    // that goes out.
    int64_t overflowLeftOut_ = 0;
};

}  // namespace tarnix
