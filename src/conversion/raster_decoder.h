// Decoding of PWG raster ("image/pwg-raster") and Apple raster ("image/urf") into 8-bit gray or RGB pages.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "conversion/bitmap.h"

namespace tarnix {

// Why raster data (or, from conversion to PDF, a JPEG) could not be decoded. Compared by kind and payload.
class RasterError : public Error {
public:
    enum class Kind {
        truncatedHeader,  // payload: page, the number the cut-short page would have had
        unsupported,      // payload: text, what is not supported
        notRaster,
    };

    // "page <n> header is cut short"
    static RasterError truncatedHeader(int64_t page);
    // "unsupported raster: <text>"
    static RasterError unsupported(std::string text);
    // "not Apple or PWG raster data"
    static RasterError notRaster();

    Kind kind;
    int64_t page = 0;  // truncatedHeader only
    std::string text;  // unsupported only

    bool operator==(const RasterError& other) const {
        return kind == other.kind && page == other.page && text == other.text;
    }

private:
    RasterError(Kind kind, int64_t page, std::string text, std::string message);
};

// Stateless decoder: the whole job is one byte buffer, and each page is handed on as soon as it is complete,
// so only one decoded page is held at a time.
namespace RasterDecoder {

// Limits on one page, checked before its pixels are allocated: a page's output is at most
// 400,000,000 RGB pixels, 1,200,000,000 bytes.
inline constexpr int64_t kMaxPageSide = 100'000;
inline constexpr int64_t kMaxPagePixels = 400'000'000;

// Receives each decoded page in order; an exception it throws ends decoding and is passed on unchanged.
using PageHandler = std::function<void(Bitmap page)>;

// True when the data begins with "UNIRAST", "RaS2" or "2SaR".
bool isRaster(std::span<const uint8_t> data);

// Decodes every page, calling `page` for each; returns the number of pages. Throws RasterError; pages
// already handed to `page` stay handed.
int64_t decode(std::span<const uint8_t> data, const PageHandler& page);

// As above, but refuses pages of more than `maxPagePixels` pixels (at most kMaxPagePixels is used), for
// callers that must keep memory lower than a full-size page allows.
int64_t decode(std::span<const uint8_t> data, const PageHandler& page, int64_t maxPagePixels);

// As above, with a buffer to reuse: a page whose pixels fit `spare`'s capacity is made in it (leaving
// `spare` empty), so a caller that moves each page's pixels back into `spare` when done with them decodes
// every page into one buffer. Fresh memory costs a page fault every 4 KiB, more than decoding into it.
int64_t decode(std::span<const uint8_t> data, const PageHandler& page, int64_t maxPagePixels, Bytes& spare);

// Told, after each page was handed on, how many bytes of the data the pages so far took: a caller that maps a
// file can let go of what lies before.
using ReadHandler = std::function<void(size_t bytesRead)>;
int64_t decode(std::span<const uint8_t> data, const PageHandler& page, int64_t maxPagePixels, Bytes& spare,
               const ReadHandler& read);

// Every page collected into one array (holds all decoded pages at once: for small jobs and tests).
std::vector<Bitmap> decodeAll(std::span<const uint8_t> data);

}  // namespace RasterDecoder

}  // namespace tarnix
