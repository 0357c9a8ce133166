// Reading network printer addresses.
#include "settings/printer_address.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/text.h"
#include "settings/sharing_names.h"

namespace tarnix {

namespace {

constexpr std::string_view kDefaultPath = "/ipp/print";

// Whether the authority of the address writes a port: a ":" after the last "]" (an IPv6 literal's own
// colons do not count).
bool namesPort(std::string_view address) {
    std::string_view authority = address.substr(address.find("://") + 3);
    authority = authority.substr(0, authority.find_first_of("/?"));
    if (const size_t close = authority.rfind(']'); close != std::string_view::npos) authority.remove_prefix(close + 1);
    return authority.find(':') != std::string_view::npos;
}

// Where the authority of the address holds user information ("user:secret@"), its end: the last "@" before the
// path or query.
std::optional<size_t> userInformationEnd(std::string_view address) {
    const size_t start = address.find("://");
    if (start == std::string_view::npos) return std::nullopt;
    const size_t authorityEnd = address.find_first_of("/?", start + 3);
    const size_t at = address.substr(0, authorityEnd).rfind('@');
    // An empty "@" carries nothing to leak and is left to the host check.
    if (at == std::string_view::npos || at <= start + 3) return std::nullopt;
    return at;
}

[[noreturn]] void refuse(std::string_view address) {
    throw PrinterAddressError(std::string(address) +
                              ": use the printer's address, like ipp://printer.local/ipp/print");
}

}  // namespace

PrinterAddress PrinterAddress::parse(std::string_view address) {
    const std::string lower = text::asciiLowercased(address);
    PrinterAddress result;
    if (lower.starts_with("ipps://") || lower.starts_with("https://")) {
        result.secure = true;
    } else if (!lower.starts_with("ipp://") && !lower.starts_with("http://")) {
        refuse(address);
    }
    // Credentials in the address would go out in every request's printer-uri (in the clear over ipp://) and
    // show wherever the address is shown; the message leaves them out too.
    if (const auto at = userInformationEnd(address)) {
        const size_t start = address.find("://") + 3;
        const std::string withoutThem = std::string(address.substr(0, start)) + std::string(address.substr(*at + 1));
        throw PrinterAddressError(withoutThem +
                                  ": leave the user name and password out of the printer's address, like "
                                  "ipp://printer.local/ipp/print");
    }
    const auto hostPort = sharing::hostAndPort(address);
    if (!hostPort || hostPort->host.empty()) refuse(address);
    result.port = hostPort->port;
    // hostAndPort compares the scheme as written and gives ipps 443; an ipps printer without a port is at 631.
    if (lower.starts_with("ipps://") && !namesPort(address)) result.port = 631;
    if (lower.starts_with("ipp://") && !namesPort(address)) result.port = 631;
    if (lower.starts_with("http://") && !namesPort(address)) result.port = 80;
    if (lower.starts_with("https://") && !namesPort(address)) result.port = 443;

    const size_t afterScheme = address.find("://") + 3;
    const size_t slash = address.find('/', afterScheme);
    result.path = slash == std::string_view::npos ? std::string(kDefaultPath) : std::string(address.substr(slash));

    std::string_view host = hostPort->host;
    if (host.starts_with('[')) host.remove_prefix(1);
    if (host.ends_with(']')) host.remove_suffix(1);
    result.host = std::string(host);
    return result;
}

}  // namespace tarnix
