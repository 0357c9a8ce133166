#include "conversion/png_writer.h"

namespace tarnix::PNGWriter {

TooLarge::TooLarge(Field field) : Error("image too large for PNG"), field(field) {}

Bytes encode(const Bitmap&) { return {}; }

}  // namespace tarnix::PNGWriter
