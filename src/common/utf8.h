// UTF-8 reading and cutting. Lossy decoding: text read from the wire or from files never fails on bad bytes; each
// maximal invalid subpart becomes U+FFFD, as the Unicode Standard recommends (section 3.9, "U+FFFD substitution").
// Header-only so that libraries that link nothing of ours (conversion) can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

// The scalar value of the UTF-8 sequence at `at`, moving `at` past it; absent for a bad sequence, which `at`
// then moves past as one maximal invalid subpart (at least one byte, so every loop makes progress).
inline std::optional<char32_t> nextScalar(const uint8_t* data, size_t size, size_t& at) {
    const uint8_t b = data[at];
    if (b < 0x80) {
        ++at;
        return b;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    char32_t value = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        value = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        value = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        ++at;
        return std::nullopt;
    }
    size_t j = at + 1;
    size_t got = 0;
    while (got < need && j < size) {
        const uint8_t c = data[j];
        const uint8_t l = got == 0 ? lo : 0x80;
        const uint8_t h = got == 0 ? hi : 0xBF;
        if (c < l || c > h) break;
        value = (value << 6) | (c & 0x3F);
        ++j;
        ++got;
    }
    at = j;
    if (got != need) return std::nullopt;
    return value;
}

inline std::optional<char32_t> nextScalar(std::string_view text, size_t& at) {
    return nextScalar(reinterpret_cast<const uint8_t*>(text.data()), text.size(), at);
}

inline std::string decodeUTF8Lossy(const uint8_t* data, size_t size) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(size);
    size_t i = 0;
    while (i < size) {
        const size_t start = i;
        if (nextScalar(data, size, i)) {
            out.append(reinterpret_cast<const char*>(data + start), i - start);
        } else {
            out.append(kReplacement);
        }
    }
    return out;
}

inline std::string decodeUTF8Lossy(std::string_view bytes) {
    return decodeUTF8Lossy(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The longest start of `text` of at most `maxBytes` bytes that ends between characters: a character that
// does not fit goes whole (continuation bytes go with the byte that leads them).
constexpr std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t end = maxBytes;
    // text[end] is the first byte to go; when it continues a character, that character goes too.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The first `count` characters (code points) of the text; a character is never cut in half.
constexpr std::string_view firstCharacters(std::string_view text, size_t count) {
    size_t at = 0;
    for (size_t n = 0; n < count && at < text.size(); ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

}  // namespace tarnix
