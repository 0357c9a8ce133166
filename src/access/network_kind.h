// The kind of network a client's address belongs to, the remote-access figures in force, and the key under which
// the limits count a client.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_enum.h"
#include "wire/client_address.h"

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

    // The case named by the text, exactly; absent for any other text.
    static std::optional<NetworkKind> fromText(std::string_view text) { return fromRaw(text); }
};

// The key under which rates, wrong passwords and open connections are counted for a client of the given kind.
// On loopback, the LAN and the VPN every address is a device of its own, so each is keyed by its exact address
// (the identity above): keying by /64 would let one phone lock out or crowd out every phone of the home network.
// An internet host holds a whole /64 and can pick addresses inside it at will, so internet IPv6 clients are keyed
// by their /64 ("2001:db8:1:2::/64"). Text that is no address is its own key.
std::string limitKey(std::string_view address, NetworkKind kind);

// The neighbourhood of a client address, in which connections and password checks are also counted together:
// one host can hold many addresses of its IPv6 /64 (or any of 127/8) and pose as that many clients. The /64 of an
// IPv6 address ("fd00:1:2:3::/64"), "loopback" for every address of the computer itself, an IPv4 address by
// itself; text that is no address is its own neighbourhood.
std::string neighbourhoodKey(std::string_view address);

// The neighbourhood of every address of the computer itself.
inline constexpr std::string_view kLoopbackNeighbourhood = "loopback";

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
