// Fuzzes the canonical form of request paths, PrinterRouter::normalize, against what its header promises: the
// query and fragment cut off, percent escapes decoded unless one is malformed or the decoded bytes are not
// UTF-8 (then the text stays as it is), every "/" trimmed from both ends, never failing. A second, plain
// reading of those rules is the reference the result must equal. Dot segments and doubled slashes are kept
// as they are, and decoding is done once (normalize("%2525") is "%25"), so neither is checked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "printer/printer_router.h"

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isUTF8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<uint8_t>(text[i]);
        uint32_t code = 0;
        size_t need = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            code = b & 0x1F;
            need = 1;
        } else if ((b & 0xF0) == 0xE0) {
            code = b & 0x0F;
            need = 2;
        } else if ((b & 0xF8) == 0xF0) {
            code = b & 0x07;
            need = 3;
        } else {
            return false;
        }
        if (i + need >= text.size()) return false;
        for (size_t k = 1; k <= need; ++k) {
            const auto c = static_cast<uint8_t>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            code = (code << 6) | (c & 0x3F);
        }
        static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[need] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += need + 1;
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every escape decoded; absent when one is malformed or cut short.
std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
        } else if (text.size() - i >= 3 && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string reference(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    std::string path(target);
    if (auto decoded = unescaped(target); decoded && isUTF8(*decoded)) path = *decoded;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const std::string path = tarnix::PrinterRouter::normalize(target);

    if (!path.empty() && (path.front() == '/' || path.back() == '/')) __builtin_trap();
    if (path != reference(target)) __builtin_trap();
    // Decoding only ever shortens, and never turns UTF-8 into something else.
    if (path.size() > target.size()) __builtin_trap();
    if (isUTF8(target) && !isUTF8(path)) __builtin_trap();
    // A result with nothing left to cut or decode is its own canonical form.
    if (path.find_first_of("%?#") == std::string::npos && tarnix::PrinterRouter::normalize(path) != path) {
        __builtin_trap();
    }
    return 0;
}
