// The conversion library's one in-memory image: 8-bit samples, 1 to 4 channels, rows top to bottom.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace tarnix {

struct Bitmap {
    // Dots per inch across (x) and down (y).
    struct Resolution {
        int64_t x = 0;
        int64_t y = 0;
        bool operator==(const Resolution&) const = default;
    };

    // Colour samples apart from alpha; alpha is absent when the bitmap has none or it is fully opaque.
    struct SplitAlpha {
        Bytes color;
        std::optional<Bytes> alpha;
    };

    int64_t width = 0;
    int64_t height = 0;
    int64_t channels = 1;  // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
    Bytes pixels;          // interleaved samples, no padding between rows
    std::optional<Resolution> resolution;

    Bitmap() = default;
    // Throws std::logic_error when channels is outside 1...4 or pixels.size() != width * height * channels:
    // every producer sizes its buffer from the same numbers, so a mismatch is a bug, never bad input.
    Bitmap(int64_t width, int64_t height, int64_t channels, Bytes pixels,
           std::optional<Resolution> resolution = std::nullopt);

    bool hasAlpha() const { return channels == 2 || channels == 4; }
    int64_t colorChannels() const { return hasAlpha() ? channels - 1 : channels; }
    int64_t bytesPerRow() const { return width * channels; }

    SplitAlpha splitAlpha() const;
    // Applies an EXIF orientation (2...8) to the pixels; any other value returns a copy unchanged.
    Bitmap oriented(int orientation) const;

    bool operator==(const Bitmap&) const = default;
};

}  // namespace tarnix
