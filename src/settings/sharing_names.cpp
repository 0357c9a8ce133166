// Slugs and the host and port of URIs.
#include "settings/sharing_names.h"

#include <charconv>

#include "printer/printer_router.h"
#include "settings/unicode_text.h"

namespace tarnix::sharing {

namespace {

// Turns text into slugs, tests whether a path or folder lies in the shared printers' part, and
// takes the host and port out of a URI. slug keeps the scalars this test accepts; they are all
// ASCII, so its cast to char loses nothing. The two shared-printer tests lower-case their input
// because the prefixes they compare with are lower-case. hostAndPort cuts the URI down step by
// step and leaves the port to portNumber, with defaultPort as the fallback.
bool keptInSlug(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' ||
           c == U'-' || c == U'.';
}

// Leading zeros are accepted, so "00631" gives 631. "65536" fails the range test and a number
// beyond 32 bits fails in from_chars; both give nothing.
std::optional<uint16_t> portNumber(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

uint16_t defaultPort(std::string_view scheme) {
    if (scheme == "ipps" || scheme == "https") return 443;
    if (scheme == "http") return 80;
    return 631;
}

}  // namespace

std::string slug(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : unicode::scalars(text)) out += keptInSlug(c) ? static_cast<char>(c) : '_';
    // find_first_not_of gives npos for an empty string too, so one test covers both cases.
    if (out.find_first_not_of('.') == std::string::npos) return "printer";
    return out;
}

std::string sharedPrinterPath(std::string_view piece) { return std::string(kSharedPrinterPathPrefix) + std::string(piece); }

std::string printerFolder(std::string_view resourcePath) { return slug(resourcePath); }

bool isSharedPrinterPath(std::string_view path) {
    // Decoding comes before lower-casing, since an escape may stand for a capital: "%50rinters"
    // becomes "Printers", then "printers".
    const std::string normal = unicode::lowercased(PrinterRouter::normalize(path));
    // The prefix without its "/", so that "printers" itself matches while "printers2" matches
    // neither test.
    const std::string_view root = kSharedPrinterPathPrefix.substr(0, kSharedPrinterPathPrefix.size() - 1);
    return normal == root || normal.starts_with(kSharedPrinterPathPrefix);
}

bool isSharedPrinterFolder(std::string_view folder) {
    return unicode::lowercased(folder).starts_with(kSharedPrinterFolderPrefix);
}

std::optional<HostAndPort> hostAndPort(std::string_view uri) {
    const size_t separator = uri.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = uri.substr(0, separator);
    std::string_view authority = uri.substr(separator + 3);
    // The path and query go first, so an "@" or ":" in them is not taken for part of the
    // authority. With neither present, npos keeps the whole rest.
    authority = authority.substr(0, authority.find_first_of("/?"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::optional<std::string_view> portText;
    // A bracketed IPv6 literal has colons of its own, so the port is looked for only after the
    // "]": "[::1]:8631" gives "[::1]" and "8631".
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close != std::string_view::npos) {
            host = authority.substr(0, close + 1);
            if (close + 1 < authority.size() && authority[close + 1] == ':') portText = authority.substr(close + 2);
        }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    std::optional<uint16_t> port = portText ? portNumber(*portText) : std::nullopt;
    return HostAndPort{std::string(host), port.value_or(defaultPort(scheme))};
}

}  // namespace tarnix::sharing
