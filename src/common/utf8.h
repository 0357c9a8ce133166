// Lossy UTF-8 decoding: text read from the wire or from files never fails on bad bytes; each maximal
// invalid subpart becomes U+FFFD, as the Unicode Standard recommends (section 3.9, "U+FFFD substitution").
// Header-only so that libraries that link nothing of ours (conversion) can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnix {

inline std::string decodeUTF8Lossy(const uint8_t* data, size_t size) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(size);
    size_t i = 0;
    while (i < size) {
        uint8_t b = data[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        size_t need = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t got = 0;
        while (got < need && j < size) {
            uint8_t c = data[j];
            uint8_t l = got == 0 ? lo : 0x80;
            uint8_t h = got == 0 ? hi : 0xBF;
            if (c < l || c > h) break;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(reinterpret_cast<const char*>(data + i), j - i);
        } else {
            out.append(kReplacement);
        }
        i = j;
    }
    return out;
}

inline std::string decodeUTF8Lossy(std::string_view bytes) {
    return decodeUTF8Lossy(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace tarnix
