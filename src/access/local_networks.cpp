// On-link prefixes from getifaddrs, read again after a while.
#include "access/local_networks.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace tarnix {

bool OnLinkPrefix::contains(const ClientAddress& address) const {
    if (address.isIPv6 != isIPv6) return false;
    int bits = length;
    for (size_t i = 0; bits > 0; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((address.bytes[i] & mask) != bytes[i]) return false;
    }
    return true;
}

LocalNetworks::LocalNetworks(Reader reader, std::chrono::seconds maxAge)
    : reader_(std::move(reader)), maxAge_(maxAge) {}

bool LocalNetworks::contains(std::string_view address) {
    auto parsed = ClientAddress::parse(address);
    if (!parsed) return false;
    std::vector<OnLinkPrefix> prefixes;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!everRead_ || now - readAt_ >= maxAge_) {
            // Read under the lock so that a burst of connections reads the interfaces once; getifaddrs is
            // a netlink round trip of well under a millisecond.
            prefixes_ = reader_();
            readAt_ = now;
            everRead_ = true;
        }
        prefixes = prefixes_;
    }
    for (const auto& prefix : prefixes) {
        if (prefix.contains(*parsed)) return true;
    }
    return false;
}

NetworkKind LocalNetworks::kindOf(std::string_view address) {
    const NetworkKind kind = NetworkKind::of(address);
    if (kind == NetworkKind::internet && contains(address)) return NetworkKind::lan;
    return kind;
}

std::optional<OnLinkPrefix> LocalNetworks::prefix(bool isIPv6, const uint8_t* address, const uint8_t* mask) {
    const size_t size = isIPv6 ? 16 : 4;
    OnLinkPrefix result;
    result.isIPv6 = isIPv6;
    bool ended = false;
    for (size_t i = 0; i < size; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool set = (mask[i] >> bit) & 1;
            if (set && ended) return std::nullopt;  // not contiguous
            if (set) ++result.length;
            else ended = true;
        }
        result.bytes[i] = address[i] & mask[i];
    }
    if (result.length < (isIPv6 ? kMinIPv6Length : kMinIPv4Length)) return std::nullopt;
    return result;
}

std::vector<OnLinkPrefix> LocalNetworks::systemPrefixes() {
    std::vector<OnLinkPrefix> prefixes;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return prefixes;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        std::optional<OnLinkPrefix> prefix;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
            prefix = LocalNetworks::prefix(false, reinterpret_cast<const uint8_t*>(&address->sin_addr),
                                           reinterpret_cast<const uint8_t*>(&mask->sin_addr));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
            if (IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr)) continue;
            prefix = LocalNetworks::prefix(true, address->sin6_addr.s6_addr, mask->sin6_addr.s6_addr);
        }
        if (prefix && std::find(prefixes.begin(), prefixes.end(), *prefix) == prefixes.end()) {
            prefixes.push_back(*prefix);
        }
    }
    freeifaddrs(list);
    return prefixes;
}

}  // namespace tarnix
