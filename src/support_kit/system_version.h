// The version of the operating system as three numbers, and the reading of version texts such as "15.4" or
// "12" into them.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnix {

struct SystemVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;

    // The pieces of `text` between "." (empty pieces dropped), the first three read as major, minor and patch;
    // missing ones are 0, further ones ignored. A piece is a decimal number with an optional "+" or "-" in front;
    // anything else, or a number beyond 64 bits, counts as 0. So "15..4" is 15.4.0, "15.x" 15.0.0, "" 0.0.0.
    static SystemVersion parse(std::string_view text);

    // "15.2.0": always three numbers.
    std::string text() const;

    // Major first, then minor, then patch.
    auto operator<=>(const SystemVersion&) const = default;
};

}  // namespace tarnix
