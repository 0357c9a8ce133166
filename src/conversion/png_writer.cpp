/*
 * Turns an 8-bit bitmap into a complete PNG held in memory. encode checks channels, sides and
 * buffer size first, then appends the signature and the chunks in file order: header, optional
 * colour profile, optional resolution, pixel data, end marker. Each chunk goes through one helper
 * that frames it and refuses oversized data. Pixel rows are filtered one at a time and fed to a
 * single compressor, whose output is gathered whole before its chunk is written.
 */
#include "conversion/png_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "conversion/zlib.h"

namespace tarnix::PNGWriter {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr int32_t kCompressionLevel = 6;

std::string tooLargeText(TooLarge::Field field) {
    switch (field) {
        case TooLarge::Field::width: return "image too wide for PNG";
        case TooLarge::Field::height: return "image too tall for PNG";
        case TooLarge::Field::imageData: return "image data too large for one PNG chunk";
    }
    return "image too large for PNG";
}

// Length, type, data and the CRC-32 over type and data.
void chunk(std::string_view type, const Bytes& data, Bytes& out) {
    // PNG chunk lengths are limited to 2^31 - 1.
    if (data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw TooLarge(TooLarge::Field::imageData);
    appendBE32(out, static_cast<uint32_t>(data.size()));
    // An index, not a pointer: the appends below may reallocate the buffer. The checksum starts
    // here, so it leaves out the length field.
    const size_t typeAt = out.size();
    append(out, type);
    out.insert(out.end(), data.begin(), data.end());
    const uint32_t crc = Zlib::crc32(std::span<const uint8_t>(out.data() + typeAt, out.size() - typeAt), 0);
    appendBE32(out, crc);
}

// The default stands for 4 channels (RGB with alpha), since encode rejects counts outside 1 to 4
// before calling.
uint8_t colorType(int64_t channels) {
    switch (channels) {
        case 1: return 0;
        case 2: return 4;
        case 3: return 2;
        default: return 6;
    }
}

// Pixels per metre for a dpi value, rounded half away from zero; absent when it does not fit 32 bits
// (above 109,092,169 dpi) or is not positive.
std::optional<uint32_t> pixelsPerMetre(int64_t dpi) {
    if (dpi <= 0) return std::nullopt;
    // 300 dpi gives 300 / 0.0254 = 11811.02, stored as 11811.
    const double value = std::round(static_cast<double>(dpi) / 0.0254);
    // Must precede the cast: converting an out-of-range double to an integer is undefined
    // behaviour.
    if (value > static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace

TooLarge::TooLarge(Field field) : Error(tooLargeText(field)), field(field) {}

bool profileFits(std::span<const uint8_t> iccProfile, int64_t colorChannels) {
    // The header is 128 bytes; the data colour space is the signature at 16.
    constexpr size_t kHeaderBytes = 128;
    // Also keeps the four-byte read at offset 16 within the data.
    if (iccProfile.size() < kHeaderBytes) return false;
    const std::string_view space(reinterpret_cast<const char*>(iccProfile.data()) + 16, 4);
    return (colorChannels == 3 && space == "RGB ") || (colorChannels == 1 && space == "GRAY");
}

Bytes encode(const Bitmap& bitmap, std::span<const uint8_t> iccProfile) {
    if (bitmap.channels < 1 || bitmap.channels > 4) throw std::logic_error("PNG: channel count outside 1...4");
    // PNG limits width and height to 2^31 - 1.
    constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();
    if (bitmap.width < 0 || bitmap.width > kMaxSide) throw TooLarge(TooLarge::Field::width);
    if (bitmap.height < 0 || bitmap.height > kMaxSide) throw TooLarge(TooLarge::Field::height);
    // With the sides bounded above, even four channels at full size give (2^32 - 2)^2 bytes, which
    // still fits a 64-bit size_t.
    const size_t rowBytes = static_cast<size_t>(bitmap.width) * static_cast<size_t>(bitmap.channels);
    // The row loop below reads without bounds checks and relies on this match.
    if (bitmap.pixels.size() != rowBytes * static_cast<size_t>(bitmap.height))
        throw std::logic_error("PNG: pixel buffer does not match the bitmap's size");

    Bytes out(kSignature, kSignature + sizeof kSignature);

    Bytes header;
    appendBE32(header, static_cast<uint32_t>(bitmap.width));
    appendBE32(header, static_cast<uint32_t>(bitmap.height));
    header.push_back(8);
    header.push_back(colorType(bitmap.channels));
    header.push_back(0);
    header.push_back(0);
    header.push_back(0);
    chunk("IHDR", header, out);

    if (!iccProfile.empty() && profileFits(iccProfile, bitmap.colorChannels())) {
        // A name of printable Latin-1 without blanks at either end, its terminator, compression method 0
        // (zlib), then the profile compressed.
        static constexpr std::string_view kName = "ICC profile";
        Bytes profile(kName.begin(), kName.end());
        profile.push_back(0);
        profile.push_back(0);
        append(profile, Zlib::deflate(iccProfile, kCompressionLevel));
        chunk("iCCP", profile, out);
    }

    if (bitmap.resolution) {
        auto x = pixelsPerMetre(bitmap.resolution->x);
        auto y = pixelsPerMetre(bitmap.resolution->y);
        // Both axes or neither: the chunk has no way to leave one out.
        if (x && y) {
            Bytes physical;
            appendBE32(physical, *x);
            appendBE32(physical, *y);
            physical.push_back(1);
            chunk("pHYs", physical, out);
        }
    }

    // One compressor for all rows, because the image data must form a single zlib stream.
    Deflater deflater(kCompressionLevel);
    Bytes compressed;
    Bytes scanline(1 + rowBytes);
    const uint8_t* row = bitmap.pixels.data();
    for (int64_t y = 0; y < bitmap.height; ++y, row += rowBytes) {
        if (y == 0) {
            scanline[0] = 0;  // None
            std::copy(row, row + rowBytes, scanline.begin() + 1);
        } else {
            scanline[0] = 2;  // Up
            const uint8_t* above = row - rowBytes;
            // Differences wrap modulo 256: 3 below 5 is stored as 254, and a reader gets 254 + 5 =
            // 259, which is 3 again. The row above is taken unfiltered from the bitmap.
            for (size_t i = 0; i < rowBytes; ++i) scanline[1 + i] = static_cast<uint8_t>(row[i] - above[i]);
        }
        append(compressed, deflater.add(scanline));
    }
    append(compressed, deflater.finish());
    // The length limit applies to the compressed size, so TooLarge for image data can only surface
    // here, after all rows are compressed.
    chunk("IDAT", compressed, out);
    chunk("IEND", {}, out);
    return out;
}

}  // namespace tarnix::PNGWriter
