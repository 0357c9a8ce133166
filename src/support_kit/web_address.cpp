// Taking absolute web addresses apart.
#include "support_kit/web_address.h"

namespace tarnix {

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character of `text` is unreserved, a sub-delimiter, one of `extra`, or part of a "%" and two hex digits.
bool allowed(std::string_view text, std::string_view extra) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie within the text: "%4" has size 2 and fails, "%41" has size 3
            // and passes.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            // Skips the two digits; the loop's own step then moves on to the next character.
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// An IP literal between the brackets: an IPv6 address, with an optional zone ("%25" and a name), or a future
// form ("v" hex "." ...). Only the characters are checked, not the groups.
bool ipLiteral(std::string_view inner) {
    if (inner.empty()) return false;
    if (inner[0] == 'v' || inner[0] == 'V') {
        const size_t dot = inner.find('.');
        // A dot at index 2 or later leaves at least one hex digit after the "v", and something
        // must follow the dot: "v1.x" passes, "v.x" and "v1." don't.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 >= inner.size()) return false;
        for (size_t i = 1; i < dot; ++i) {
            if (!isHex(inner[i])) return false;
        }
        const std::string_view rest = inner.substr(dot + 1);
        // allowed() accepts percent escapes, which this form may not contain, so "%" is ruled out
        // separately.
        return rest.find('%') == std::string_view::npos && allowed(rest, ":");
    }
    std::string_view address = inner;
    // In "fe80::1%25eth0" the address is "fe80::1" and the zone "eth0". The cut comes first
    // because "%" would fail the character check below.
    if (const size_t zone = inner.find("%25"); zone != std::string_view::npos) {
        address = inner.substr(0, zone);
        const std::string_view name = inner.substr(zone + 3);
        if (name.empty() || !allowed(name, "")) return false;
    }
    if (address.find(':') == std::string_view::npos) return false;
    for (const char c : address) {
        if (!isHex(c) && c != ':' && c != '.') return false;
    }
    return true;
}

}  // namespace

std::optional<WebAddress> WebAddress::parse(std::string_view text) {
    WebAddress address;
    const size_t colon = text.find(':');
    // A colon beyond index 0 means the text isn't empty, so text[0] may be read.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    address.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    // Without "//" the user, password, host and port stay absent, so callers must check for a host
    // before using it.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // The authority is cut off before "@" and ":" are looked for; otherwise "//one/x@two"
        // would take "two" for the host.
        const size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

        // The last "@" splits, so an earlier one stays in userInfo, where allowed() refuses it:
        // "a@b@c" is no address.
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            if (!allowed(userInfo, ":")) return std::nullopt;
            // The first colon splits and later ones belong to the password: "a:b:c" gives user "a"
            // and password "b:c". A password written as empty is present but empty.
            const size_t split = userInfo.find(':');
            address.user = std::string(userInfo.substr(0, split));
            if (split != std::string_view::npos) address.password = std::string(userInfo.substr(split + 1));
            authority.remove_prefix(at + 1);
        }

        std::string_view portText;
        // Bracketed hosts are handled apart because their own colons would be mistaken for the one
        // before the port.
        if (authority.starts_with('[')) {
            const size_t close = authority.find(']');
            if (close == std::string_view::npos || !ipLiteral(authority.substr(1, close - 1))) return std::nullopt;
            address.host = std::string(authority.substr(0, close + 1));
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                // Only a port may follow the bracket, so "[::1]80" is refused.
                if (after[0] != ':') return std::nullopt;
                portText = after.substr(1);
            }
        } else {
            const size_t portColon = authority.find(':');
            const std::string_view host = authority.substr(0, portColon);
            if (!allowed(host, "")) return std::nullopt;
            address.host = std::string(host);
            if (portColon != std::string_view::npos) portText = authority.substr(portColon + 1);
        }
        if (!portText.empty()) {
            uint32_t port = 0;
            for (const char c : portText) {
                if (!isDigit(c)) return std::nullopt;
                port = port * 10 + static_cast<uint32_t>(c - '0');
                // Checked after each digit, so `port` never exceeds 655359 and can't overflow
                // however many digits are written. Leading zeros are harmless: "0080" is 80.
                if (port > 65535) return std::nullopt;
            }
            address.port = static_cast<uint16_t>(port);
        }
    }

    // Path and query, then at most one fragment.
    const size_t hash = rest.find('#');
    // Without a "#" the substr takes everything left. "#" is not among the extra characters, so a
    // second one fails the fragment check below.
    if (!allowed(rest.substr(0, hash), ":@/?")) return std::nullopt;
    if (hash != std::string_view::npos && !allowed(rest.substr(hash + 1), ":@/?")) return std::nullopt;
    return address;
}

}  // namespace tarnix
