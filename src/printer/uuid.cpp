// Text form and random generation of identifiers.
#include "printer/uuid.h"

#include <random>

namespace tarnix {

namespace {

// Accepts both letter cases, so 'b' and 'B' both give 11. Anything else gives -1, which parse()
// detects by its sign.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The caller's digit table decides the letter case. The high nibble is written first, so 0xE6
// becomes digits[14] and digits[6], "E6".
std::string format(const UUID& uuid, const char* digits) {
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < uuid.bytes.size(); ++i) {
        // Hyphens precede bytes 4, 6, 8 and 10. With 32 digits that makes the 36 characters
        // reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[uuid.bytes[i] >> 4]);
        out.push_back(digits[uuid.bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace

UUID UUID::random() {
    // std::random_device reads the kernel's random source on Linux.
    std::random_device device;
    UUID uuid;
    for (size_t i = 0; i < uuid.bytes.size(); i += 4) {
        uint32_t word = device();
        // Each word fills four bytes, lowest first. The array's 16 bytes divide evenly by four, so
        // i + j stays in range.
        for (size_t j = 0; j < 4; ++j) uuid.bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    // The high nibble becomes 4, the version number; the low four bits stay random.
    uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    // The top two bits become binary 10, the variant, so byte 8 lies between 0x80 and 0xBF.
    uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    // The exact length keeps text[i + 1] below in range and makes the digit pairs fill exactly 16
    // bytes.
    if (text.size() != 36) return std::nullopt;
    UUID uuid;
    size_t byte = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = hexDigit(text[i]);
        int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        uuid.bytes[byte++] = static_cast<uint8_t>((high << 4) | low);
        i += 2;
    }
    return uuid;
}

std::string UUID::uuidString() const { return format(*this, "0123456789ABCDEF"); }

std::string UUID::lowercaseString() const { return format(*this, "0123456789abcdef"); }

}  // namespace tarnix
