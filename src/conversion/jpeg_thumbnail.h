// A small picture of a JPEG: decoded at a reduced scale by libjpeg (never at full size), reduced further to the
// size asked for while its rows come in, and turned upright by its EXIF orientation.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "conversion/bitmap.h"

namespace tarnix {

// The JPEG cannot be decoded; the text says why.
class JPEGThumbnailError : public Error {
public:
    using Error::Error;
};

namespace JPEGThumbnail {

// Sides of more pixels than this are refused: libjpeg's own limit, and far beyond any photo.
inline constexpr int64_t kMaxSide = 65'535;
// What libjpeg may allocate for one thumbnail. A JPEG of several scans keeps all its coefficients in memory
// (two bytes per sample), so this also bounds those files' area: a 48-megapixel progressive photo needs 144 MB.
inline constexpr uint64_t kMaxDecoderBytes = 160ull * 1024 * 1024;
// Pictures of more pixels than this are refused: libjpeg reads every block of the picture whatever the output
// scale, and a tiny file may declare 65500 x 65500 (an arithmetic-coded one takes half a minute). A 200-megapixel
// photo still passes.
inline constexpr int64_t kMaxArea = 250'000'000;
// A JPEG of more scans than this is refused: each scan is another pass over the coefficients, and a small file may
// repeat scans by the thousand. Encoders write at most a few dozen.
inline constexpr int kMaxScans = 100;
// The largest thumbnail asked for.
inline constexpr int64_t kMaxPixels = 4'096;

// An RGB bitmap of the JPEG turned upright, its longer side `pixels` long, or the picture's own size when that
// is smaller (it is never enlarged). Memory stays near one decoded row plus the thumbnail for a JPEG of one scan;
// one of several scans needs its coefficients too. Throws JPEGThumbnailError for data libjpeg cannot decode,
// sides above kMaxSide, an area above kMaxArea ("the JPEG needs more than 250 megapixels"), more than kMaxScans
// scans ("the JPEG needs more than 100 scans"), a decoder need above kMaxDecoderBytes, and `pixels` outside 1 to
// kMaxPixels.
Bitmap make(std::span<const uint8_t> jpeg, int64_t pixels);

}  // namespace JPEGThumbnail

}  // namespace tarnix
