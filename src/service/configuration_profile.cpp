// The configuration profile answer.
#include "service/configuration_profile.h"

#include <vector>

#include "printer/airprint_profile.h"
#include "printer/virtual_printer.h"

namespace tarnix {

namespace {

// A DNS name is at most 253 characters; anything longer is no host.
constexpr size_t kMaxHostLength = 253;

// The ranges are spelled out so that the result doesn't depend on the locale; letters outside
// ASCII are refused.
bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The dot is allowed because an IPv6 literal may end in IPv4 notation.
bool isIPv6Character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// This tests length and characters, not full syntax: "a..b" passes. It is enough to keep quotes,
// angle brackets, blanks and control characters out of the profile.
bool isHost(std::string_view host) {
    if (host.empty() || host.size() > kMaxHostLength) return false;
    if (host.front() == '[') {
        // Four characters are the least that can hold an address: "[::]".
        if (host.size() < 4 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2)) {
            if (!isIPv6Character(c)) return false;
        }
        return true;
    }
    for (char c : host) {
        if (!isNameCharacter(c)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> profileHeaderHost(std::string_view value) {
    std::string_view host;
    // An IPv6 literal contains colons itself, so it is cut at the closing bracket instead;
    // whatever follows the bracket is dropped.
    if (value.starts_with('[') && value.find(']') != std::string_view::npos) {
        host = value.substr(0, value.find(']') + 1);
    } else {
        for (size_t at = 0; at <= value.size();) {
            // min() turns "not found" into the end of the text. For "desk.local:8631" the colon is
            // at 10 and the first ten characters are the host. In ":8631" the empty first piece is
            // skipped and "8631" is taken. An empty value leaves the host empty, which isHost()
            // refuses.
            const size_t colon = std::min(value.find(':', at), value.size());
            if (colon > at) {
                host = value.substr(at, colon - at);
                break;
            }
            at = colon + 1;
        }
    }
    if (!isHost(host)) return std::nullopt;
    return std::string(host);
}

HTTPResponse configurationProfile(const HTTPRequest& request, const ProfileFacts& facts) {
    std::optional<std::string> host = facts.publicHost;
    if (!host) host = facts.vpnName;
    if (!host) {
        // The request's header is consulted only when neither configured name is there; a header
        // that is no host leaves `host` empty and the local name is used.
        if (auto header = request.header("host")) host = profileHeaderHost(*header);
    }
    if (!host) host = facts.localHost;

    std::vector<AirPrintProfile::Entry> entries;
    // Without a router the profile is still made, with no printers in it.
    if (facts.router) {
        for (const auto& printer : facts.router->printers()) {
            // Port and TLS flag both follow from ippsPort, so an entry can't ask for TLS on the
            // plain port.
            entries.push_back({.resourcePath = printer->config().resourcePath,
                               .port = facts.ippsPort.value_or(facts.plainPort),
                               .forceTLS = facts.ippsPort.has_value()});
        }
    }
    Bytes body = AirPrintProfile::make(*host, entries, facts.computerName);
    // The body is dropped only after it was made, so HEAD takes the same path as GET and gets the
    // same status, content type and file name.
    if (request.method == "HEAD") body.clear();
    HTTPResponse response(200, "OK", std::string(AirPrintProfile::contentType), std::move(body));
    response.headers.push_back({"Content-Disposition", "attachment; filename=\"Tarnix.mobileconfig\""});
    return response;
}

}  // namespace tarnix
