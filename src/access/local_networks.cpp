// On-link prefixes of the interfaces, read again after a while.
#include "access/local_networks.h"

#include <net/if.h>

#include <algorithm>
#include <cstring>

#include "common/interface_addresses.h"

namespace tarnix {

// Decides whether a client address shares a network with one of this computer's interfaces. A
// lookup parses the address, renews the shared prefix list through the reader when it is too old,
// copies it under the mutex and compares the copy after unlocking. The default reader builds the
// list from each interface's address and netmask. Stored bytes are already masked, so the
// comparison masks only the client's side.
bool OnLinkPrefix::contains(const ClientAddress& address) const {
    if (address.isIPv6 != isIPv6) return false;
    int bits = length;
    for (size_t i = 0; bits > 0; ++i, bits -= 8) {
        // For a /20, bits runs 20, 12, 4: two whole bytes are compared, then the third under 0xf0,
        // and the fourth is never looked at.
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
        // The flag forces the first reading, since a steady clock's epoch is arbitrary and a
        // default readAt_ could look recent.
        if (!everRead_ || now - readAt_ >= maxAge_) {
            // Read under the lock so that a burst of connections reads the interfaces once; getifaddrs is
            // a netlink round trip of well under a millisecond.
            prefixes_ = reader_();
            // Set only after the reader returns, so a reader that throws leaves the old state and
            // the next call tries again.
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
    for (const InterfaceAddress& entry : interfaceAddresses()) {
        if (!entry.netmask) continue;
        if (!(entry.flags & IFF_UP) || (entry.flags & IFF_LOOPBACK)) continue;
        // fe80::/10: the same prefix on every link, so it says nothing about where a client is.
        if (entry.isIPv6 && entry.address[0] == 0xfe && (entry.address[1] & 0xc0) == 0x80) continue;
        const auto prefix = LocalNetworks::prefix(entry.isIPv6, entry.address.data(), entry.netmask->data());
        if (prefix && std::find(prefixes.begin(), prefixes.end(), *prefix) == prefixes.end()) {
            prefixes.push_back(*prefix);
        }
    }
    return prefixes;
}

}  // namespace tarnix
