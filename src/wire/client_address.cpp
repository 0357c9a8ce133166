// Reading address literals by hand, so that every spelling a socket or a peer may give is looked through alike.
#include "wire/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace tarnix {
namespace {

// Turns address text into a value that can be compared, in stages: normalized strips the spelling,
// parse tries the dotted quad and then the colon form, and identity folds a mapped IPv6 result
// into plain IPv4 for sameClient to compare. Both readers share one splitter that keeps empty
// pieces, so a doubled or trailing separator surfaces as an empty piece instead of vanishing. No
// state is kept between calls, and text that cannot be read comes back as nullopt, not as an
// exception.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + separator.size();
    }
}

std::optional<uint8_t> decimalByte(std::string_view piece) {
    // Only one sign is dropped: "++1" fails on its second plus, and a lone "+" becomes empty and
    // is refused next.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;  // also stops the sum growing over long runs of digits
    }
    return static_cast<uint8_t>(value);
}

std::optional<uint16_t> hexGroup(std::string_view part) {
    // Four hex digits reach at most 0xffff, so the final cast loses nothing. An empty part comes
    // from a stray colon, as in "1:".
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<uint16_t>(value);
}

// The groups of one side of "::"; false when a part is not a group.
bool appendGroups(std::string_view piece, std::vector<uint16_t>& groups) {
    // An empty side of "::" is legal: "::1" has nothing before it. Splitting it would yield one
    // empty part, which hexGroup refuses.
    if (piece.empty()) return true;
    for (std::string_view part : splitKeepingEmpty(piece, ":")) {
        if (part.find('.') != std::string_view::npos) {
            if (auto v4 = ClientAddress::ipv4(part)) {
                groups.push_back(static_cast<uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
                groups.push_back(static_cast<uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
                continue;
            }
        }
        auto group = hexGroup(part);
        if (!group) return false;
        groups.push_back(*group);
    }
    return true;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ClientAddress::ipv4(std::string_view text) {
    auto pieces = splitKeepingEmpty(text, ".");
    if (pieces.size() != 4) return std::nullopt;
    std::array<uint8_t, 4> bytes{};
    for (size_t i = 0; i < 4; ++i) {
        auto byte = decimalByte(pieces[i]);
        if (!byte) return std::nullopt;
        bytes[i] = *byte;
    }
    return bytes;
}

std::optional<std::array<uint16_t, 8>> ClientAddress::ipv6(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    auto pieces = splitKeepingEmpty(text, "::");
    // "1::2::3" splits into three pieces, and the length of each gap would be ambiguous.
    if (pieces.size() > 2) return std::nullopt;
    std::vector<uint16_t> before;
    std::vector<uint16_t> after;
    if (!appendGroups(pieces[0], before)) return std::nullopt;
    if (pieces.size() == 2 && !appendGroups(pieces[1], after)) return std::nullopt;
    std::array<uint16_t, 8> groups{};
    if (pieces.size() == 1) {
        if (before.size() != 8) return std::nullopt;
        std::copy(before.begin(), before.end(), groups.begin());
        return groups;
    }
    // "::" must stand for at least one zero group. The bound also keeps the two copies below from
    // overlapping.
    if (before.size() + after.size() > 7) return std::nullopt;
    std::copy(before.begin(), before.end(), groups.begin());
    // Right-aligned, the gap staying zero: "fe80::1" puts 0xfe80 in group 0 and 1 in group 7.
    std::copy(after.begin(), after.end(), groups.end() - static_cast<std::ptrdiff_t>(after.size()));
    return groups;
}

std::string ClientAddress::normalized(std::string_view address) {
    std::string text = text::asciiLowercased(address);
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == '[' || text[begin] == ']')) ++begin;
    while (end > begin && (text[end - 1] == '[' || text[end - 1] == ']')) --end;
    text = text.substr(begin, end - begin);
    if (size_t percent = text.find('%'); percent != std::string::npos) text.resize(percent);
    // The dot is required because "::ffff:c0a8:102" without its prefix would be no address;
    // identity unwraps that form from its bytes.
    if (text.starts_with("::ffff:") && text.find('.') != std::string::npos) text.erase(0, 7);
    return text;
}


std::optional<ClientAddress> ClientAddress::parse(std::string_view address) {
    const std::string text = normalized(address);
    ClientAddress result;
    // The twelve bytes after an IPv4 address stay zero, which the defaulted comparison relies on.
    if (auto v4 = ipv4(text)) {
        std::copy(v4->begin(), v4->end(), result.bytes.begin());
        return result;
    }
    if (auto v6 = ipv6(text)) {
        result.isIPv6 = true;
        for (size_t i = 0; i < 8; ++i) {
            result.bytes[2 * i] = static_cast<uint8_t>((*v6)[i] >> 8);
            result.bytes[2 * i + 1] = static_cast<uint8_t>((*v6)[i]);
        }
        return result;
    }
    return std::nullopt;
}

std::optional<ClientAddress> ClientAddress::identity(std::string_view address) {
    auto parsed = parse(address);
    if (!parsed || !parsed->isIPv6) return parsed;
    const auto& b = parsed->bytes;
    bool mapped = b[10] == 0xff && b[11] == 0xff;
    for (size_t i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    if (!mapped) return parsed;
    ClientAddress v4;
    std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
    return v4;
}

bool ClientAddress::sameClient(std::string_view one, std::string_view other) {
    auto a = identity(one);
    auto b = identity(other);
    // Both must be present first, since two empty optionals would compare equal and make two
    // unreadable texts the same client.
    return a && b && *a == *b;
}

bool ClientAddress::isLoopback() const {
    if (!isIPv6) return bytes[0] == 127;
    static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == kLoopback;
}

std::string ClientAddress::text() const {
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(isIPv6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text)) return {};
    return text;
}

}  // namespace tarnix
