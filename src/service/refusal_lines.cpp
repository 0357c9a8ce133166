// One refusal line per client a minute.
#include "service/refusal_lines.h"

#include <utility>

namespace tarnix {

// Decides under one mutex whether a refusal's text goes out: a client new to the table, or last
// printed kInterval or more ago, gets its line, and otherwise only a counter rises. The counters
// are emptied into the next line that goes out, so a left-out line is told once.
RefusalLines::RefusalLines(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<std::string> RefusalLines::line(const std::string& client, const std::string& text) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = clients_.find(client);
    if (found == clients_.end()) {
        if (clients_.size() >= kMaxClients) {
            // Clients whose minute is over make room; what they left out is told with the next line of anyone.
            for (auto it = clients_.begin(); it != clients_.end();) {
                if (now - it->second.printed < kInterval) {
                    ++it;
                    continue;
                }
                overflowLeftOut_ += it->second.leftOut;
                it = clients_.erase(it);
            }
        }
        // Still full after the sweep: the newcomer is counted but not remembered, so the table
        // never grows past kMaxClients.
        if (clients_.size() >= kMaxClients) {
            ++overflowLeftOut_;
            return std::nullopt;
        }
        found = clients_.emplace(client, Client{.printed = now, .leftOut = 0}).first;
    } else if (now - found->second.printed < kInterval) {
        ++found->second.leftOut;
        return std::nullopt;
    }
    Client& entry = found->second;
    entry.printed = now;
    // Reading and zeroing go together. Refusals at 0, 10, 20 and 61 seconds print the first and
    // the last, which adds "(2 more from this client left out)".
    const int64_t leftOut = std::exchange(entry.leftOut, 0);
    const int64_t others = std::exchange(overflowLeftOut_, 0);
    std::string result = text;
    if (leftOut > 0) result += " (" + std::to_string(leftOut) + " more from this client left out)";
    if (others > 0) result += " (" + std::to_string(others) + " more from other clients left out)";
    return result;
}

}  // namespace tarnix
