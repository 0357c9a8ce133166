// Small text readers shared by the parsers of names that clients send (media names, for one).
// Header-only so that libraries that link nothing of ours (conversion) can use it too.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnix::text {

// The pieces of `text` between occurrences of `separator`, empty pieces dropped.
inline std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// What `trimmed` strips unless told otherwise: blanks and tabs, so that a line break left in a value still shows.
inline constexpr std::string_view kBlanksAndTabs = " \t";
// The C locale's white space: blanks, tabs, line feeds, carriage returns, vertical tabs and form feeds.
inline constexpr std::string_view kASCIIWhiteSpace = " \t\n\v\f\r";

// `text` without any of `characters` at its start, at its end, or at either end.
constexpr std::string_view trimmedStart(std::string_view text, std::string_view characters = kBlanksAndTabs) {
    const size_t first = text.find_first_not_of(characters);
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}
constexpr std::string_view trimmedEnd(std::string_view text, std::string_view characters = kBlanksAndTabs) {
    const size_t last = text.find_last_not_of(characters);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}
constexpr std::string_view trimmed(std::string_view text, std::string_view characters = kBlanksAndTabs) {
    return trimmedEnd(trimmedStart(text, characters), characters);
}

// "A" to "Z" lower-cased, every other byte as it was: for protocol words, host names and file extensions, whose
// letter case is ASCII's whatever the locale (a UTF-8 byte is never touched).
constexpr char asciiLowercased(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLowercased(c);
    return out;
}

// Whether the texts are equal once both are ASCII lower-cased.
constexpr bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLowercased(a[i]) != asciiLowercased(b[i])) return false;
    }
    return true;
}

// The whole piece as a decimal number; absent when any character is left over (a leading "+" or blank too).
inline std::optional<double> decimal(std::string_view piece) {
    double value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace tarnix::text
