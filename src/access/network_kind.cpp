// Address classification by fixed tables, the limits' client key and the reach of the access policy.
#include "access/network_kind.h"

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace tarnix {
namespace {

// Sorts addresses into network kinds by fixed ranges and derives the texts under which clients are
// counted. Classification normalizes the text, tries IPv4, then IPv6, and falls back to internet.
// Both key functions start from the parsed identity but differ in when they widen IPv6 to its /64.
// The policy compares an address's kind with the farthest one its reach admits, so it depends on
// the order of the enum values.
NetworkKind kindOfIPv4(const std::array<uint8_t, 4>& b) {
    if (b[0] == 127) return NetworkKind::loopback;
    if (b[0] == 10) return NetworkKind::lan;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return NetworkKind::lan;
    if (b[0] == 192 && b[1] == 168) return NetworkKind::lan;
    if (b[0] == 169 && b[1] == 254) return NetworkKind::lan;
    // 100.64.0.0/10, the shared address space the Tailscale VPN hands out.
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return NetworkKind::vpn;
    return NetworkKind::internet;
}

NetworkKind kindOfIPv6(const std::array<uint16_t, 8>& g) {
    bool loopback = g[7] == 1;
    for (int i = 0; i < 7; ++i) loopback = loopback && g[i] == 0;
    if (loopback) return NetworkKind::loopback;
    // Tested before the unique local range below, which contains fd7a and would otherwise make
    // these addresses lan.
    if (g[0] == 0xfd7a && g[1] == 0x115c && g[2] == 0xa1e0) return NetworkKind::vpn;  // Tailscale's /48
    // The mask keeps the first ten bits, so fe80 through febf match.
    if ((g[0] & 0xffc0) == 0xfe80) return NetworkKind::lan;                          // link-local
    if (g[0] >= 0xfc00 && g[0] <= 0xfdff) return NetworkKind::lan;                   // unique local
    return NetworkKind::internet;
}

}  // namespace

NetworkKind NetworkKind::of(std::string_view address) {
    const std::string text = ClientAddress::normalized(address);
    if (auto v4 = ClientAddress::ipv4(text)) return kindOfIPv4(*v4);
    if (auto v6 = ClientAddress::ipv6(text)) return kindOfIPv6(*v6);
    return internet;
}

std::string limitKey(std::string_view address, NetworkKind kind) {
    auto client = ClientAddress::identity(address);
    if (!client) return std::string(address);
    if (client->isIPv6 && kind == NetworkKind::internet) {
        ClientAddress network = *client;
        std::fill(network.bytes.begin() + 8, network.bytes.end(), uint8_t{0});
        return network.text() + "/64";
    }
    return client->text();
}

std::string neighbourhoodKey(std::string_view address) {
    auto client = ClientAddress::identity(address);
    if (!client) return std::string(address);
    if (client->isLoopback()) return std::string(kLoopbackNeighbourhood);
    if (!client->isIPv6) return client->text();
    ClientAddress network = *client;
    // No kind is consulted here, so fd00:1:2:3::5 and fd00:1:2:3::9 share a key although limitKey
    // keeps them apart as lan.
    std::fill(network.bytes.begin() + 8, network.bytes.end(), uint8_t{0});
    return network.text() + "/64";
}

NetworkKind AccessPolicy::Reach::farthest() const {
    switch (static_cast<Value>(*this)) {
        case lan: return NetworkKind::lan;
        case lanAndVPN: return NetworkKind::vpn;
        case anywhere: return NetworkKind::internet;
    }
    return NetworkKind::vpn;
}

// Uses the fixed tables alone: with reach lan, loopback and lan pass, while a global IPv6 address
// counts as internet even when it is on-link.
bool AccessPolicy::admits(std::string_view address) const { return NetworkKind::of(address) <= reach.farthest(); }

}  // namespace tarnix
