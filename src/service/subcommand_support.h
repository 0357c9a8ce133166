// What the subcommands that talk to the running service or print for people share: ending with a text, whole
// numbers from arguments, and reaching the service's control socket.
#pragma once

#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

class ControlClient;

// Text for people: through the console writer, which leaves no control sequence of a peer's text working.
[[noreturn]] void printAndExit(std::string_view text, int status);

// A decimal whole number with an optional sign, all of the text.
template <class Integer>
std::optional<Integer> wholeNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The sockets to try: only the given state folder's, or the system service's then this user's.
std::vector<std::string> socketPaths(const std::optional<std::string>& stateDir);

// The first of `paths` that answers; fails with failToReach when none does.
std::unique_ptr<ControlClient> reachService(const std::vector<std::string>& paths);

// fail("cannot reach Tarnix (<path> or <path>): <error>").
[[noreturn]] void failToReach(const std::vector<std::string>& paths, const std::exception& error);

}  // namespace tarnix
