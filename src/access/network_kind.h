// The kind of network a client's address belongs to, the remote-access figures in force, and the key under which
// the limits count a client.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_enum.h"

namespace tarnix {

enum class NetworkKindValue : uint8_t { loopback, lan, vpn, internet };

// loopback < lan < vpn < internet: the further the network, the fewer kinds a reach admits. Stored and shown as
// its text ("loopback", "lan", "vpn", "internet").
class NetworkKind : public NamedEnum<NetworkKind, NetworkKindValue, std::string_view> {
public:
    using NamedEnum::NamedEnum;
    using NamedEnum::text;
    using enum NetworkKindValue;

    static constexpr std::array kCases{
        NamedCase{loopback, "loopback"},
        NamedCase{lan, "lan"},
        NamedCase{vpn, "vpn"},
        NamedCase{internet, "internet"},
    };

    // The kind of an address as the socket layer reports it: brackets, a zone index after "%" and the
    // "::ffff:" of an IPv4 address written dotted inside IPv6 are looked through. Anything that is no address
    // literal (a host name, garbage, the empty text) is internet, the farthest kind.
    static NetworkKind of(std::string_view address);

    // The four bytes of a dotted-quad IPv4 address: exactly four pieces, each digits (an optional leading "+",
    // leading zeros allowed) with a value up to 255.
    static std::optional<std::array<uint8_t, 4>> ipv4(std::string_view text);

    // The eight groups of an IPv6 address in text ("::" at most once, a dotted IPv4 part as two groups);
    // no brackets or zone index.
    static std::optional<std::array<uint16_t, 8>> ipv6(std::string_view text);

    // The case named by the text, exactly; absent for any other text.
    static std::optional<NetworkKind> fromText(std::string_view text) { return fromRaw(text); }
};

// One address literal as the access rules see it, IPv4 inside IPv6 unwrapped.
struct ClientAddress {
    bool isIPv6 = false;
    // IPv4 in the first four bytes; IPv6 all sixteen, network order.
    std::array<uint8_t, 16> bytes{};

    // Reads the text as NetworkKind::of does (lower-cased, brackets and zone dropped, "::ffff:" + dotted quad
    // unwrapped); absent for anything that is no address literal.
    static std::optional<ClientAddress> parse(std::string_view address);

    // The client an address stands for: the address itself, an IPv4 address mapped into IPv6 in any spelling as
    // that IPv4 address, the zone of a link-local address cut (it names our interface, not the client). Absent
    // for anything that is no address literal.
    static std::optional<ClientAddress> identity(std::string_view address);

    // The same client: both read as addresses and their identities are equal. Phones on one network share their
    // /64 (and every link-local address lies in fe80::/64), so nothing shorter than the whole address will do.
    static bool sameClient(std::string_view one, std::string_view other);

    // This computer: 127.0.0.0/8 or ::1.
    bool isLoopback() const;

    // The canonical text: a dotted quad, or IPv6 in its shortest lower-case form (RFC 5952).
    std::string text() const;

    bool operator==(const ClientAddress&) const = default;
};

// The key under which rates, wrong passwords and open connections are counted for a client of the given kind.
// On loopback, the LAN and the VPN every address is a device of its own, so each is keyed by its exact address
// (the identity above): keying by /64 would let one phone lock out or crowd out every phone of the home network.
// An internet host holds a whole /64 and can pick addresses inside it at will, so internet IPv6 clients are keyed
// by their /64 ("2001:db8:1:2::/64"). Text that is no address is its own key.
std::string limitKey(std::string_view address, NetworkKind kind);

// The remote-access figures in force.
struct AccessPolicy {
    enum class ReachValue : uint8_t { lan, lanAndVPN, anywhere };

    // How far printing reaches; stored in the settings as its text.
    class Reach : public NamedEnum<Reach, ReachValue, std::string_view> {
    public:
        using NamedEnum::NamedEnum;
        using NamedEnum::text;
        using enum ReachValue;

        static constexpr std::array kCases{
            NamedCase{lan, "lan"},
            NamedCase{lanAndVPN, "lanAndVPN"},
            NamedCase{anywhere, "anywhere"},
        };

        // The case named by the text, exactly; absent for any other text.
        static std::optional<Reach> fromText(std::string_view text) { return fromRaw(text); }

        // The farthest network kind this reach admits.
        NetworkKind farthest() const;
    };

    static constexpr int64_t defaultMaxDocumentMB = 200;
    static constexpr int64_t defaultRequestsPerMinute = 600;

    Reach reach = Reach::lanAndVPN;
    int64_t maxDocumentBytes = defaultMaxDocumentMB << 20;
    int64_t requestsPerMinute = defaultRequestsPerMinute;

    // Whether the address's kind (NetworkKind::of) lies within the reach.
    bool admits(std::string_view address) const;

    bool operator==(const AccessPolicy&) const = default;
};

}  // namespace tarnix
