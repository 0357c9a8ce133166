// Base64 both ways: spool records keep IPP attributes in it, the printing password its salt and hash, and HTTP
// Basic credentials arrive in it.
#include "common/base64.h"

#include <cstdint>

namespace tarnix::base64 {
namespace {

// Converts bytes to text and back by regrouping 24 bits as three bytes or four 6-bit digits. The
// encoder indexes this table and the decoder uses digit, its inverse, so the order of both must
// agree. No state is kept between calls.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encode(const Bytes& data) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    size_t rest = data.size() - i;
    if (rest > 0) {
        // The missing low bytes count as zero. The single byte 0x4D gives digits 19 and 16, hence
        // "TQ==".
        uint32_t n = uint32_t(data[i]) << 16;
        if (rest == 2) n |= uint32_t(data[i + 1]) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    // At most two trailing "=" are set aside; one anywhere else reaches digit and fails the
    // decode.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        int value = digit(text[i]);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(bits >> 16));
            out.push_back(static_cast<uint8_t>(bits >> 8));
            out.push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Three digits carry 18 bits for two bytes, two carry 12 bits for one: "TQ" is 1232, and 1232
    // >> 4 is 0x4D. A single leftover digit cannot occur, as the length is a multiple of four and
    // padding at most two.
    if (count == 3) {
        out.push_back(static_cast<uint8_t>(bits >> 10));
        out.push_back(static_cast<uint8_t>(bits >> 2));
    } else if (count == 2) {
        out.push_back(static_cast<uint8_t>(bits >> 4));
    }
    return out;
}

}  // namespace tarnix::base64
