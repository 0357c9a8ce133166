// White space by the Unicode White_Space property, read from UTF-8 one code point at a time.
#include "common/white_space.h"

#include "common/utf8.h"

namespace tarnix::whitespace {

namespace {

// A bad sequence (absent) is not white space.
bool isWhite(std::optional<char32_t> c) { return c && isWhiteSpace(*c); }

// `text` without the characters `trims` takes at either end.
template <class Predicate>
std::string trimmedOf(std::string_view text, Predicate trims) {
    size_t first = text.size();
    size_t end = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        const std::optional<char32_t> c = nextScalar(text, at);
        if (c && trims(*c)) continue;
        if (first == text.size()) first = start;
        end = at;
    }
    if (first == text.size()) return {};
    return std::string(text.substr(first, end - first));
}

}  // namespace

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isBlank(char32_t c) {
    // The tab and the space separators (general category Zs).
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isWhiteSpace(char32_t c) { return isBlank(c) || isLineBreak(c); }

bool contains(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        if (isWhite(nextScalar(text, at))) return true;
    }
    return false;
}

std::string trimmed(std::string_view text) { return trimmedOf(text, isWhiteSpace); }

std::string trimmedBlanks(std::string_view text) { return trimmedOf(text, isBlank); }

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    size_t wordStart = 0;
    bool inWord = false;
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        const bool white = isWhite(nextScalar(text, at));
        if (white && inWord) out.emplace_back(text.substr(wordStart, start - wordStart));
        if (!white && !inWord) wordStart = start;
        inWord = !white;
    }
    if (inWord) out.emplace_back(text.substr(wordStart));
    return out;
}

}  // namespace tarnix::whitespace
