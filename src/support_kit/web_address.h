// Absolute web addresses ("https://host:port/path?query#fragment") taken apart by the generic syntax of
// RFC 3986, for the checks of download and feed addresses. Nothing is decoded or normalised: every part is the
// text as written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

struct WebAddress {
    std::string scheme;
    // Present when the address has an authority ("//" after the scheme).
    std::optional<std::string> user;
    std::optional<std::string> password;
    // Present (possibly empty) when the address has an authority; an IPv6 literal keeps its brackets.
    std::optional<std::string> host;
    // Absent when no port, or an empty one, is written.
    std::optional<uint16_t> port;

    // The parts of an absolute address; absent when the text is not one: no scheme, a character the syntax
    // does not allow anywhere (blanks, controls, bytes beyond ASCII), a bad percent escape, a malformed host or
    // a port that is not a number up to 65535.
    static std::optional<WebAddress> parse(std::string_view text);
};

}  // namespace tarnix
