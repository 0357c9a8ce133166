// Minimal PNG encoder: 8-bit samples, no interlace, no palette, one IDAT chunk, filters None and Up.
#pragma once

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
Bytes encode(const Bitmap& bitmap);

}  // namespace tarnix::PNGWriter
