// Small text readers shared by the parsers of names that clients send (media names, for one).
// Header-only so that libraries that link nothing of ours (conversion) can use it too.
#pragma once

#include <charconv>
#include <optional>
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

// The whole piece as a decimal number; absent when any character is left over (a leading "+" or blank too).
inline std::optional<double> decimal(std::string_view piece) {
    double value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace tarnix::text
