// PWG and Apple raster decoding: page headers, the shared run-length line coding and colour conversion.
#include "conversion/raster_decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <sys/mman.h>

#include "common/checked.h"

namespace tarnix {

RasterError::RasterError(Kind kind, int64_t page, std::string text, std::string message)
    : Error(std::move(message)), kind(kind), page(page), text(std::move(text)) {}

RasterError RasterError::truncatedHeader(int64_t page) {
    return RasterError(Kind::truncatedHeader, page, {}, "page " + std::to_string(page) + " header is cut short");
}

RasterError RasterError::unsupported(std::string text) {
    std::string message = "unsupported raster: " + text;
    return RasterError(Kind::unsupported, 0, std::move(text), std::move(message));
}

RasterError RasterError::notRaster() {
    return RasterError(Kind::notRaster, 0, {}, "not Apple or PWG raster data");
}

namespace {

constexpr size_t kPWGHeaderSize = 1796;
constexpr size_t kAppleFileHeaderSize = 12;
constexpr size_t kApplePageHeaderSize = 32;

enum class ColorModel { gray, black, rgb, cmyk };

struct Layout {
    int64_t width = 0;
    int64_t height = 0;
    int64_t bitsPerPixel = 0;
    int64_t bitsPerColor = 0;  // 1, 8 or 16
    int64_t colors = 0;        // 1, 3 or 4
    ColorModel model = ColorModel::gray;
    int64_t xResolution = 0;
    int64_t yResolution = 0;
    bool bigEndian = true;  // of 16-bit samples
};

int64_t channelsOf(ColorModel model) {
    return (model == ColorModel::rgb || model == ColorModel::cmyk) ? 3 : 1;
}

// The byte a line is padded with when its data stops early or says "rest blank": paper white in the
// encoded sense of each model (no ink for black and CMYK).
uint8_t blankByte(ColorModel model) {
    return (model == ColorModel::black || model == ColorModel::cmyk) ? 0x00 : 0xFF;
}

bool startsWith(std::span<const uint8_t> data, std::string_view prefix) {
    return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

uint32_t readU32(const uint8_t* p, bool bigEndian) {
    if (bigEndian) return readBE32(p);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// One line's samples (bytesPerLine of them) into `out`, one row of width × channels output samples.
void convert(const Layout& layout, uint8_t* out, const uint8_t* line) {
    const int64_t width = layout.width;
    if (layout.bitsPerColor == 1) {
        // Gray or black, eight pixels a byte, first pixel in the high bit.
        const uint8_t set = layout.model == ColorModel::gray ? 255 : 0;
        const uint8_t clear = static_cast<uint8_t>(255 - set);
        for (int64_t i = 0; i < width; ++i) {
            const bool bit = (line[i / 8] >> (7 - (i % 8))) & 1;
            out[i] = bit ? set : clear;
        }
        return;
    }
    // Of a 16-bit sample only its high byte counts.
    const int64_t step = layout.bitsPerColor / 8;
    const int64_t high = (step == 2 && !layout.bigEndian) ? 1 : 0;
    switch (layout.model) {
        case ColorModel::gray:
        case ColorModel::rgb: {
            const int64_t samples = width * layout.colors;
            if (step == 1) {
                std::memcpy(out, line, static_cast<size_t>(samples));
            } else {
                for (int64_t s = 0; s < samples; ++s) out[s] = line[s * step + high];
            }
            return;
        }
        case ColorModel::black:
            for (int64_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(255 - line[i * step + high]);
            return;
        case ColorModel::cmyk:
            for (int64_t i = 0; i < width; ++i) {
                const uint8_t* p = line + i * 4 * step + high;
                const int c = p[0], m = p[step], y = p[2 * step], k = p[3 * step];
                out[i * 3] = static_cast<uint8_t>(std::max(0, 255 - c - k));
                out[i * 3 + 1] = static_cast<uint8_t>(std::max(0, 255 - m - k));
                out[i * 3 + 2] = static_cast<uint8_t>(std::max(0, 255 - y - k));
            }
            return;
    }
}

// Decodes one line at `pos` into `line` (bytesPerLine bytes), advancing `pos`. Runs count whole units
// (one pixel, or one byte below 8 bits per pixel); whatever the data does not fill is blank.
void decodeLine(std::span<const uint8_t> data, size_t& pos, uint8_t* line, size_t bytesPerLine, size_t unit,
                uint8_t blank) {
    const size_t size = data.size();
    size_t filled = 0;
    while (filled < bytesPerLine && pos < size) {
        const uint8_t code = data[pos++];
        if (code < 128) {
            // One unit repeated code + 1 times; the unit is consumed even where the line cannot take it all.
            if (size - pos < unit) {
                pos = size;
                break;
            }
            const uint8_t* source = data.data() + pos;
            pos += unit;
            const size_t total = std::min((static_cast<size_t>(code) + 1) * unit, bytesPerLine - filled);
            uint8_t* target = line + filled;
            if (unit == 1) {
                std::memset(target, source[0], total);
            } else {
                // Copy one unit, then double the copied stretch until the run is complete.
                size_t done = std::min(unit, total);
                std::memcpy(target, source, done);
                while (done < total) {
                    const size_t chunk = std::min(done, total - done);
                    std::memcpy(target + done, target, chunk);
                    done += chunk;
                }
            }
            filled += total;
        } else if (code == 128) {
            break;  // rest of the line blank
        } else {
            // Literal units; a run longer than the line's room does not consume its surplus.
            const size_t wanted = (257 - static_cast<size_t>(code)) * unit;
            const size_t take = std::min({wanted, bytesPerLine - filled, size - pos});
            std::memcpy(line + filled, data.data() + pos, take);
            pos += take;
            filled += take;
        }
    }
    if (filled < bytesPerLine) std::memset(line + filled, blank, bytesPerLine - filled);
}

// Asks the kernel to back a fresh page buffer with huge pages where it can: a 300 dpi RGB page is about
// 25 MB, which in 4 KiB pages costs thousands of page faults, more than decoding into it. Only a hint.
void adviseHugePages(uint8_t* data, size_t size) {
    constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// One page's lines from `pos`, which is left just after them. Short data is no error: rows the data never
// reaches stay white.
Bitmap decodePage(std::span<const uint8_t> data, size_t& pos, const Layout& layout, int64_t maxPixels,
                  Bytes& spare) {
    const auto pixels = checked::mul<int64_t>(layout.width, layout.height);
    if (layout.width < 1 || layout.width > RasterDecoder::kMaxPageSide || layout.height < 1 ||
        layout.height > RasterDecoder::kMaxPageSide || !pixels || *pixels > maxPixels) {
        throw RasterError::unsupported("page size " + std::to_string(layout.width) + "x" +
                                       std::to_string(layout.height));
    }
    const int64_t channels = channelsOf(layout.model);
    const auto outputSize = checked::mul<int64_t>(*pixels, channels);
    const auto lineBits = checked::mul<int64_t>(layout.width, layout.bitsPerPixel);
    if (!outputSize || !lineBits || *lineBits > INT64_MAX - 7) {
        throw RasterError::unsupported("page size " + std::to_string(layout.width) + "x" +
                                       std::to_string(layout.height));
    }
    const size_t bytesPerLine = static_cast<size_t>((*lineBits + 7) / 8);
    const size_t unit = layout.bitsPerPixel < 8 ? 1 : static_cast<size_t>(layout.bitsPerPixel / 8);
    const size_t rowSize = static_cast<size_t>(layout.width * channels);
    const uint8_t blank = blankByte(layout.model);

    // Every row is written whole, by a decoded line or by the white fill at the end, so the buffer needs
    // no clearing first, and a reused one shows nothing of the page before.
    Bytes out;
    if (spare.capacity() >= static_cast<size_t>(*outputSize)) out = std::move(spare);
    spare = Bytes();
    if (out.capacity() < static_cast<size_t>(*outputSize)) {
        out.reserve(static_cast<size_t>(*outputSize));
        adviseHugePages(out.data(), out.capacity());
    }
    out.resize(static_cast<size_t>(*outputSize));
    // 8-bit gray and RGB lines are the output rows as they are: they are decoded in place, not copied over.
    const bool direct = layout.bitsPerColor == 8 &&
                        (layout.model == ColorModel::gray || layout.model == ColorModel::rgb) &&
                        bytesPerLine == rowSize;
    Bytes line(direct ? 0 : bytesPerLine);
    int64_t row = 0;
    while (row < layout.height && pos < data.size()) {
        const int64_t repeat = static_cast<int64_t>(data[pos++]) + 1;
        uint8_t* first = out.data() + static_cast<size_t>(row) * rowSize;
        if (direct) {
            decodeLine(data, pos, first, bytesPerLine, unit, blank);
        } else {
            decodeLine(data, pos, line.data(), bytesPerLine, unit, blank);
            convert(layout, first, line.data());
        }
        const int64_t end = std::min(layout.height, row + repeat);
        for (int64_t copy = row + 1; copy < end; ++copy) {
            std::memcpy(out.data() + static_cast<size_t>(copy) * rowSize, first, rowSize);
        }
        row = end;
    }
    // Rows the data never reached stay white.
    std::memset(out.data() + static_cast<size_t>(row) * rowSize, 0xFF,
                static_cast<size_t>(layout.height - row) * rowSize);

    std::optional<Bitmap::Resolution> resolution;
    if (layout.xResolution >= 1 && layout.yResolution >= 1) {
        resolution = Bitmap::Resolution{layout.xResolution, layout.yResolution};
    }
    return Bitmap(layout.width, layout.height, channels, std::move(out), resolution);
}

int64_t decodePWG(std::span<const uint8_t> data, bool bigEndian, const RasterDecoder::PageHandler& page,
                  int64_t maxPixels, Bytes& spare, const RasterDecoder::ReadHandler& read) {
    if (data.size() < 5) return 0;
    size_t pos = 4;
    int64_t count = 0;
    while (true) {
        if (data.size() - pos < kPWGHeaderSize) {
            // Trailing zero padding after the last page is tolerated; anything else is a cut-short header.
            if (std::any_of(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end(),
                            [](uint8_t b) { return b != 0; })) {
                throw RasterError::truncatedHeader(count + 1);
            }
            return count;
        }
        const uint8_t* header = data.data() + pos;
        const auto field = [&](size_t offset) { return static_cast<int64_t>(readU32(header + offset, bigEndian)); };
        Layout layout;
        layout.xResolution = field(276);
        layout.yResolution = field(280);
        layout.width = field(372);
        layout.height = field(376);
        layout.bitsPerColor = field(384);
        layout.bitsPerPixel = field(388);
        const int64_t colorSpace = field(400);
        const int64_t declaredColors = field(420);
        layout.bigEndian = bigEndian;

        switch (colorSpace) {
            case 0:
            case 18: layout.model = ColorModel::gray; layout.colors = 1; break;
            case 3: layout.model = ColorModel::black; layout.colors = 1; break;
            case 1:
            case 19:
            case 20: layout.model = ColorModel::rgb; layout.colors = 3; break;
            case 6: layout.model = ColorModel::cmyk; layout.colors = 4; break;
            default: throw RasterError::unsupported("PWG color space " + std::to_string(colorSpace));
        }
        const int64_t bpc = layout.bitsPerColor;
        const bool colored = layout.model == ColorModel::rgb || layout.model == ColorModel::cmyk;
        if ((declaredColors != 0 && declaredColors != layout.colors) || (bpc != 1 && bpc != 8 && bpc != 16) ||
            layout.bitsPerPixel != layout.colors * bpc || (bpc == 1 && colored)) {
            throw RasterError::unsupported(std::to_string(layout.bitsPerPixel) + " bits per pixel, " +
                                           std::to_string(bpc) + " per color");
        }

        pos += kPWGHeaderSize;
        page(decodePage(data, pos, layout, maxPixels, spare));
        if (read) read(pos);
        ++count;
        if (pos >= data.size()) return count;
    }
}

int64_t decodeApple(std::span<const uint8_t> data, const RasterDecoder::PageHandler& page, int64_t maxPixels,
                    Bytes& spare, const RasterDecoder::ReadHandler& read) {
    if (data.size() < kAppleFileHeaderSize) throw RasterError::truncatedHeader(0);
    // The file header's page count is not trusted: pages are decoded until the data ends.
    size_t pos = kAppleFileHeaderSize;
    int64_t count = 0;
    while (pos < data.size()) {
        if (data.size() - pos < kApplePageHeaderSize) throw RasterError::truncatedHeader(count + 1);
        const uint8_t* header = data.data() + pos;
        Layout layout;
        layout.bitsPerPixel = header[0];
        const int colorSpace = header[1];
        layout.width = readBE32(header + 12);
        layout.height = readBE32(header + 16);
        layout.xResolution = layout.yResolution = readBE32(header + 20);
        layout.bigEndian = true;

        switch (colorSpace) {
            case 0:
            case 4: layout.model = ColorModel::gray; layout.colors = 1; break;
            case 1:
            case 3:
            case 5: layout.model = ColorModel::rgb; layout.colors = 3; break;
            case 6: layout.model = ColorModel::cmyk; layout.colors = 4; break;
            default: throw RasterError::unsupported("Apple Raster color space " + std::to_string(colorSpace));
        }
        const int64_t bpp = layout.bitsPerPixel;
        if (bpp == 0 || bpp % layout.colors != 0 || (bpp / layout.colors != 8 && bpp / layout.colors != 16)) {
            throw RasterError::unsupported(std::to_string(bpp) + " bits per pixel with " +
                                           std::to_string(layout.colors) + " colors");
        }
        layout.bitsPerColor = bpp / layout.colors;

        pos += kApplePageHeaderSize;
        page(decodePage(data, pos, layout, maxPixels, spare));
        if (read) read(pos);
        ++count;
    }
    return count;
}

}  // namespace

namespace RasterDecoder {

bool isRaster(std::span<const uint8_t> data) {
    return startsWith(data, "UNIRAST") || startsWith(data, "RaS2") || startsWith(data, "2SaR");
}

int64_t decode(std::span<const uint8_t> data, const PageHandler& page) {
    return decode(data, page, kMaxPagePixels);
}

int64_t decode(std::span<const uint8_t> data, const PageHandler& page, int64_t maxPagePixels) {
    Bytes spare;
    return decode(data, page, maxPagePixels, spare);
}

int64_t decode(std::span<const uint8_t> data, const PageHandler& page, int64_t maxPagePixels, Bytes& spare) {
    return decode(data, page, maxPagePixels, spare, ReadHandler());
}

int64_t decode(std::span<const uint8_t> data, const PageHandler& page, int64_t maxPagePixels, Bytes& spare,
               const ReadHandler& read) {
    const int64_t maxPixels = std::min(maxPagePixels, kMaxPagePixels);
    if (startsWith(data, "UNIRAST")) return decodeApple(data, page, maxPixels, spare, read);
    if (startsWith(data, "RaS2")) return decodePWG(data, true, page, maxPixels, spare, read);
    if (startsWith(data, "2SaR")) return decodePWG(data, false, page, maxPixels, spare, read);
    throw RasterError::notRaster();
}

std::vector<Bitmap> decodeAll(std::span<const uint8_t> data) {
    std::vector<Bitmap> pages;
    decode(data, [&](Bitmap bitmap) { pages.push_back(std::move(bitmap)); });
    return pages;
}

}  // namespace RasterDecoder

}  // namespace tarnix
