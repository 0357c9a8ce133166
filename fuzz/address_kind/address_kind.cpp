// Fuzzes the address classifier that decides who may print, differentially against the C library's inet_pton:
// every address inet_pton reads must be read to the same bytes, and every plain address the classifier reads
// (hexadecimal groups and dotted quads without the "+" or leading zeros the classifier also allows) must be one
// inet_pton reads too. The limit key and the kind must never fail on any text.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "access/network_kind.h"
#include "wire/client_address.h"

namespace {

// A dotted quad inet_pton would also take: no "+", no leading zero, digits only.
bool plainDottedQuad(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (piece.empty() || (piece.size() > 1 && piece[0] == '0')) return false;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
        }
        start = end + 1;
    }
    return true;
}

// IPv6 text inet_pton would also take: hexadecimal groups, with a dotted quad only as the last part.
bool plainIPv6(std::string_view text) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        return text.find_first_not_of("0123456789abcdefABCDEF:") == std::string_view::npos;
    }
    const size_t lastColon = text.rfind(':');
    if (lastColon == std::string_view::npos || lastColon > dot) return false;
    return text.substr(0, lastColon + 1).find_first_not_of("0123456789abcdefABCDEF:") == std::string_view::npos &&
           plainDottedQuad(text.substr(lastColon + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)tarnix::NetworkKind::of(text);
    for (const auto kind : {tarnix::NetworkKind::loopback, tarnix::NetworkKind::lan, tarnix::NetworkKind::vpn,
                            tarnix::NetworkKind::internet}) {
        (void)tarnix::limitKey(text, kind);
    }
    if (text.find('\0') != std::string::npos) return 0;

    uint8_t expected4[4];
    const bool libc4 = inet_pton(AF_INET, text.c_str(), expected4) == 1;
    const auto ours4 = tarnix::ClientAddress::ipv4(text);
    if (libc4 && (!ours4 || std::memcmp(ours4->data(), expected4, 4) != 0)) std::abort();
    if (ours4 && plainDottedQuad(text) && !libc4) std::abort();

    uint8_t expected6[16];
    const bool libc6 = inet_pton(AF_INET6, text.c_str(), expected6) == 1;
    const auto ours6 = tarnix::ClientAddress::ipv6(text);
    if (libc6) {
        if (!ours6) std::abort();
        for (size_t i = 0; i < 8; ++i) {
            if ((*ours6)[i] != ((expected6[2 * i] << 8) | expected6[2 * i + 1])) std::abort();
        }
    }
    if (ours6 && plainIPv6(text) && !libc6) std::abort();
    return 0;
}
