// Minimal PNG encoder: 8-bit samples, no interlace, no palette, one IDAT chunk, filters None and Up.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "conversion/bitmap.h"

namespace tarnix::PNGWriter {

// A bitmap the PNG format cannot hold: a width, height or chunk length beyond its 32-bit fields.
class TooLarge : public Error {
public:
    enum class Field { width, height, imageData };
    explicit TooLarge(Field field);
    Field field;
};

// The bitmap as a PNG file. A resolution too large for the pHYs fields (above 109,092,169 dpi) is left
// out rather than written wrapped. Throws Zlib::Failure when compression fails, and PNGWriter::TooLarge
// when the width or height does not fit the format's 32-bit fields.
// With `iccProfile`, the colours are that profile's, and an iCCP chunk carries it, compressed; a profile whose
// colour space does not fit the bitmap's (PNG takes an RGB profile for colour, a gray one for gray) is left
// out, since viewers would refuse the whole picture over it.
Bytes encode(const Bitmap& bitmap, std::span<const uint8_t> iccProfile = {});

// Whether an ICC profile's header names the colour space of bitmaps with this many colour channels (1 gray,
// 3 RGB).
bool profileFits(std::span<const uint8_t> iccProfile, int64_t colorChannels);

}  // namespace tarnix::PNGWriter
