// White space by the Unicode White_Space property, read from UTF-8 one code point at a time.
#include "delivery/white_space.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tarnix::whitespace {

namespace {

// The code point at `at` (negative for a bad sequence) and the offset after it.
UChar32 next(std::string_view text, size_t& at) {
    // ICU counts offsets in int32_t, so the text must be shorter than 2^31 bytes, and `at` must
    // lie before its end.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    auto offset = static_cast<int32_t>(at);
    UChar32 c = 0;
    // The macro moves the offset on by at least one byte even over a bad sequence, which is why
    // the loops below always end.
    U8_NEXT(bytes, offset, length, c);
    at = static_cast<size_t>(offset);
    return c;
}

bool isWhite(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

// The range is tested before the cast, since a large char32_t would turn negative as a UChar32.
bool isWhiteSpace(char32_t c) { return c <= 0x10FFFF && isWhite(static_cast<UChar32>(c)); }

bool contains(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        if (isWhite(next(text, at))) return true;
    }
    return false;
}

std::string trimmed(std::string_view text) {
    // The text's size stands for "nothing but white space so far", as no character can start
    // there.
    size_t first = text.size();
    size_t end = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        if (isWhite(next(text, at))) continue;
        if (first == text.size()) first = start;
        // For " a b " this leaves first = 1 and end = 4, so the inner blank stays: "a b".
        end = at;
    }
    if (first == text.size()) return {};
    return std::string(text.substr(first, end - first));
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    size_t wordStart = 0;
    bool inWord = false;
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        const bool white = isWhite(next(text, at));
        // In "a  b" the blank at 1 ends the word [0, 1); the one at 2 adds nothing, because inWord
        // is already false.
        if (white && inWord) out.emplace_back(text.substr(wordStart, start - wordStart));
        if (!white && !inWord) wordStart = start;
        inWord = !white;
    }
    if (inWord) out.emplace_back(text.substr(wordStart));
    return out;
}

}  // namespace tarnix::whitespace
