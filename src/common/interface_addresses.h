// The IPv4 and IPv6 addresses of this computer's network interfaces, from getifaddrs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ifaddrs;

namespace tarnix {

struct InterfaceAddress {
    std::string interfaceName;  // "eth0", "lo"
    bool isIPv6 = false;
    // Network byte order; an IPv4 address fills the first 4 bytes.
    std::array<uint8_t, 16> address{};
    // In the same layout; absent when the interface gives none (point-to-point links may not).
    std::optional<std::array<uint8_t, 16>> netmask;
    // The interface's IFF_* flags (IFF_UP, IFF_LOOPBACK, ...).
    unsigned int flags = 0;

    // 4 or 16 bytes.
    std::span<const uint8_t> addressBytes() const;
    // The numeric form in lower case ("192.168.1.20", "fe80::1"), without an IPv6 zone.
    std::string text() const;
};

// Every IPv4 and IPv6 address of every interface, in the order the kernel lists them; empty when the list
// cannot be had.
std::vector<InterfaceAddress> interfaceAddresses();

// The same, from a list getifaddrs made (or a test built): entries without an address or of other families
// (AF_PACKET) are left out.
std::vector<InterfaceAddress> interfaceAddressesFrom(const ifaddrs* list);

}  // namespace tarnix
