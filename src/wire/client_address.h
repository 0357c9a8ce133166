// Client addresses as the socket layer reports them: IPv4 and IPv6 literals read by hand (brackets, zone and
// the IPv4-mapped form looked through), the identity of a client and its canonical text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

// One address literal as the access rules and the job owners' checks see it, IPv4 inside IPv6 unwrapped.
struct ClientAddress {
    bool isIPv6 = false;
    // IPv4 in the first four bytes; IPv6 all sixteen, network order.
    std::array<uint8_t, 16> bytes{};

    // The four bytes of a dotted-quad IPv4 address: exactly four pieces, each digits (an optional leading "+",
    // leading zeros allowed) with a value up to 255.
    static std::optional<std::array<uint8_t, 4>> ipv4(std::string_view text);

    // The eight groups of an IPv6 address in text ("::" at most once, a dotted IPv4 part as two groups);
    // no brackets or zone index.
    static std::optional<std::array<uint16_t, 8>> ipv6(std::string_view text);

    // The text as every reader of addresses looks at it: lower-cased, brackets at both ends and a zone index
    // dropped, "::ffff:" before a dotted quad dropped.
    static std::string normalized(std::string_view address);

    // Reads the normalized text (lower-cased, brackets and zone dropped, "::ffff:" + dotted quad unwrapped);
    // absent for anything that is no address literal.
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

}  // namespace tarnix
