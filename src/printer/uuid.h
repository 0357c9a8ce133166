// A 128-bit identifier (RFC 9562) and its 36-character text form, as printers are identified by.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

struct UUID {
    std::array<uint8_t, 16> bytes{};

    // A new random (version 4) identifier from the system's random source.
    static UUID random();
    // The 8-4-4-4-12 hexadecimal form, either case; absent for anything else.
    static std::optional<UUID> parse(std::string_view text);

    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F": upper case, as identifiers are usually shown.
    std::string uuidString() const;
    // The same in lower case, as in "urn:uuid:" URIs and TXT records.
    std::string lowercaseString() const;

    auto operator<=>(const UUID&) const = default;
};

}  // namespace tarnix
