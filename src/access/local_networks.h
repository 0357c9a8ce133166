// The on-link prefixes of this computer's network interfaces, so that a phone on the home network counts as
// lan even when it uses a global IPv6 address or the network is numbered from public IPv4 space.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "access/network_kind.h"

namespace tarnix {

// One interface's network: its address masked to the prefix length.
struct OnLinkPrefix {
    bool isIPv6 = false;
    std::array<uint8_t, 16> bytes{};
    int length = 0;

    // Whether the address lies in this prefix (same family, first `length` bits equal).
    bool contains(const ClientAddress& address) const;

    bool operator==(const OnLinkPrefix&) const = default;
};

// Shared by every connection thread; reads the interfaces again once the last reading is older than maxAge,
// so that a network joined after start-up counts without a restart.
class LocalNetworks {
public:
    using Reader = std::function<std::vector<OnLinkPrefix>()>;

    // How long one reading of the interfaces is used.
    static constexpr std::chrono::seconds kDefaultMaxAge{30};
    // Shorter prefixes are ignored: an interface with a netmask this wide (a misconfiguration or a tunnel
    // carrying the default route) would make much of the internet local.
    static constexpr int kMinIPv4Length = 8;
    static constexpr int kMinIPv6Length = 32;

    explicit LocalNetworks(Reader reader = systemPrefixes, std::chrono::seconds maxAge = kDefaultMaxAge);

    // Whether the address lies in one of the prefixes; false for text that is no address literal.
    bool contains(std::string_view address);

    // The kind by the fixed tables, with internet turned into lan for an address on one of this computer's
    // networks. Loopback, lan and vpn are never changed.
    NetworkKind kindOf(std::string_view address);

    // The prefixes of the interfaces that are up, from getifaddrs, leaving out loopback and link-local ones
    // (the tables cover them) and too-short prefixes. Empty when the interfaces cannot be read.
    static std::vector<OnLinkPrefix> systemPrefixes();

    // The prefix of an address and netmask, or absent for a netmask that is not contiguous or too short.
    static std::optional<OnLinkPrefix> prefix(bool isIPv6, const uint8_t* address, const uint8_t* mask);

private:
    const Reader reader_;
    const std::chrono::seconds maxAge_;
    std::mutex mutex_;  // guards the two fields below
    std::vector<OnLinkPrefix> prefixes_;
    std::chrono::steady_clock::time_point readAt_{};
    bool everRead_ = false;
};

}  // namespace tarnix
