// Reading the interface list once into plain values, so callers never walk getifaddrs' linked list themselves.
#include "common/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tarnix {

namespace {

// The address bytes of an IPv4 or IPv6 socket address in a 16-byte array. The netmask is read in its address's
// family: the kernel does not always set the mask's own family field.
std::optional<std::array<uint8_t, 16>> bytesOf(const sockaddr* address, int family) {
    if (address == nullptr) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    if (family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(bytes.data(), &in->sin_addr, 4);
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    }
    return bytes;
}

}  // namespace

std::span<const uint8_t> InterfaceAddress::addressBytes() const {
    return std::span<const uint8_t>(address.data(), isIPv6 ? 16 : 4);
}

std::string InterfaceAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(isIPv6 ? AF_INET6 : AF_INET, address.data(), buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

std::vector<InterfaceAddress> interfaceAddressesFrom(const ifaddrs* list) {
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        InterfaceAddress address;
        address.interfaceName = entry->ifa_name != nullptr ? entry->ifa_name : "";
        address.isIPv6 = family == AF_INET6;
        address.address = *bytesOf(entry->ifa_addr, family);
        address.netmask = bytesOf(entry->ifa_netmask, family);
        address.flags = entry->ifa_flags;
        addresses.push_back(std::move(address));
    }
    return addresses;
}

std::vector<InterfaceAddress> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<InterfaceAddress> addresses;
    try {
        addresses = interfaceAddressesFrom(list);
    } catch (...) {
        ::freeifaddrs(list);
        throw;
    }
    ::freeifaddrs(list);
    return addresses;
}

}  // namespace tarnix
