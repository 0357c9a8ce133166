// The service's icon (a printer with a sheet of paper carrying a letter mark), drawn in code at any size as an
// anti-aliased RGBA bitmap built from a few signed-distance shapes.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "conversion/bitmap.h"

namespace tarnix::IconArt {

// One colour, each channel from 0 to 1.
struct Color {
    double r = 0;
    double g = 0;
    double b = 0;

    // 0xRRGGBB.
    static constexpr Color fromHex(uint32_t hex) {
        return Color{static_cast<double>((hex >> 16) & 0xFF) / 255.0, static_cast<double>((hex >> 8) & 0xFF) / 255.0,
                     static_cast<double>(hex & 0xFF) / 255.0};
    }

    bool operator==(const Color&) const = default;
};

// The rounded square and the slot line (dark).
inline constexpr Color field = Color::fromHex(0x031013);
// The strokes on the paper and the printer bar (orange).
inline constexpr Color accent = Color::fromHex(0xEE8A3C);
// The paper card and the dot (off-white).
inline constexpr Color paper = Color::fromHex(0xF7F5F2);

// The icon as a size x size RGBA bitmap without resolution, colours not premultiplied. With `inset` the
// drawing keeps a transparent margin of size * 100 / 1024 on every side. A size of 0 or less gives an
// empty bitmap.
Bitmap render(int64_t size, bool inset = false);

// The same picture as a PNG file; throws what PNGWriter::encode throws.
Bytes png(int64_t size, bool inset = false);

}  // namespace tarnix::IconArt
