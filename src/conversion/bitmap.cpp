/*
 * Checks a bitmap's buffer against its dimensions, separates colour from alpha, and turns or
 * mirrors pixels. The constructor and both operations share one consistency check, on which the
 * raw pointer loops rely. Results go into new buffers; the source stays unchanged.
 */
#include "conversion/bitmap.h"

#include <stdexcept>
#include <utility>

#include "common/checked.h"

namespace tarnix {

namespace {

// The fields are settable, so every operation checks them again before it indexes the buffer.
void checkConsistent(const Bitmap& b) {
    if (b.channels < 1 || b.channels > 4) throw std::logic_error("Bitmap: channel count outside 1...4");
    if (b.width < 0 || b.height < 0) throw std::logic_error("Bitmap: negative size");
    // An overflowing product comes back empty and is refused like a mismatch. Negatives are
    // already refused, so the cast keeps the value.
    auto size = checked::mul<int64_t>(b.width, b.height, b.channels);
    if (!size || static_cast<uint64_t>(*size) != b.pixels.size())
        throw std::logic_error("Bitmap: pixel buffer does not match width x height x channels");
}

}  // namespace

Bitmap::Bitmap(int64_t width, int64_t height, int64_t channels, Bytes pixels, std::optional<Resolution> resolution)
    : width(width), height(height), channels(channels), pixels(std::move(pixels)), resolution(resolution) {
    checkConsistent(*this);
}

Bitmap::SplitAlpha Bitmap::splitAlpha() const {
    checkConsistent(*this);
    if (!hasAlpha()) return {pixels, std::nullopt};
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t c = static_cast<size_t>(colorChannels());
    const size_t stride = c + 1;
    SplitAlpha result{Bytes(n * c), Bytes(n)};
    bool opaque = true;
    const uint8_t* src = pixels.data();
    uint8_t* color = result.color.data();
    uint8_t* alpha = result.alpha->data();
    // The source advances by stride, the colour by c: RGBA pixel 2 is read from byte 8, its colour
    // lands at bytes 6 to 8, its alpha at index 2.
    for (size_t i = 0; i < n; ++i, src += stride) {
        for (size_t k = 0; k < c; ++k) color[i * c + k] = src[k];
        alpha[i] = src[c];
        opaque = opaque && src[c] == 255;
    }
    // One sample below 255 keeps the plane; a bitmap without pixels also loses it.
    if (opaque) result.alpha.reset();
    return result;
}

Bitmap Bitmap::oriented(int orientation) const {
    if (orientation < 2 || orientation > 8) return *this;
    checkConsistent(*this);
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    const size_t c = static_cast<size_t>(channels);
    const bool swaps = orientation >= 5;
    const size_t resultWidth = swaps ? h : w;

    Bitmap result;
    result.width = swaps ? height : width;
    result.height = swaps ? width : height;
    result.channels = channels;
    result.pixels.resize(pixels.size());
    if (resolution) {
        // Densities follow their axes: 300 x 600 dpi becomes 600 x 300, so the physical size turns
        // with the pixels.
        result.resolution = swaps ? Resolution{resolution->y, resolution->x} : *resolution;
    }

    const uint8_t* src = pixels.data();
    uint8_t* dst = result.pixels.data();
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x, src += c) {
            size_t col = 0, row = 0;
            // Orientation 6 turns clockwise: in an image 2 wide and 3 high, (0, 0) goes to column
            // 2, row 0, and (1, 2) to column 0, row 1, which is pixel 3 of the result.
            switch (orientation) {
                case 2: col = w - 1 - x; row = y; break;
                case 3: col = w - 1 - x; row = h - 1 - y; break;
                case 4: col = x; row = h - 1 - y; break;
                case 5: col = y; row = x; break;
                case 6: col = h - 1 - y; row = x; break;
                case 7: col = h - 1 - y; row = w - 1 - x; break;
                default: col = y; row = w - 1 - x; break;  // 8
            }
            uint8_t* out = dst + (row * resultWidth + col) * c;
            for (size_t k = 0; k < c; ++k) out[k] = src[k];
        }
    }
    return result;
}

}  // namespace tarnix
