// Canonical form of URL paths for matching requests with printers.
#include "printer/printer_router.h"

#include <optional>

#include "common/text.h"
#include "common/utf8.h"

namespace tarnix {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes the escapes name, or absent when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>((high << 4) | low));
        i += 2;
    }
    if (decodeUTF8Lossy(out) != out) return std::nullopt;
    return out;
}

}  // namespace

std::string PrinterRouter::normalize(std::string_view target) {
    size_t cut = target.find_first_of("?#");
    if (cut != std::string_view::npos) target = target.substr(0, cut);
    std::string path = percentDecoded(target).value_or(std::string(target));
    return std::string(text::trimmed(path, "/"));
}

}  // namespace tarnix
