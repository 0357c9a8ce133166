// Takes the one photo out of a PDF whose only page shows nothing but that picture, as phones print photos:
// JPEG data exactly as the PDF carries it (only its EXIF orientation set to how the page shows it), or the
// decoded samples of other image encodings as an upright bitmap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "common/bytes.h"
#include "conversion/bitmap.h"
#include "conversion/page_analysis.h"

namespace tarnix {

// The photo: a complete JPEG file, or decoded samples.
struct ExtractedImage {
    std::variant<Bytes, Bitmap> value;

    static ExtractedImage jpeg(Bytes data) { return ExtractedImage{std::move(data)}; }
    static ExtractedImage bitmap(Bitmap bitmap) { return ExtractedImage{std::move(bitmap)}; }

    const Bytes* jpegData() const { return std::get_if<Bytes>(&value); }
    const Bitmap* bitmapValue() const { return std::get_if<Bitmap>(&value); }
};

struct ExtractedPhoto {
    ExtractedImage image;
    // The image dictionary's Width and Height (0 when absent or not a number); for a bitmap the stored size,
    // even when the bitmap was turned upright.
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    // The EXIF orientation 1...8 under which the page showed the stored image.
    int orientation = 1;
    // The matrix that placed the image on the page.
    PDFMatrix placement{1, 0, 0, 1, 0, 0};
    // For a bitmap, the ICC profile its colours are in (its ICC-based colour space's, decoded), which a file
    // made of it carries; a JPEG carries it inside already.
    std::optional<Bytes> iccProfile;
};

namespace PhotoExtractor {

// An image qualifies as a photo when at least one side has this many pixels.
inline constexpr int64_t minimumSide = 64;
// Images decoded to samples are refused beyond these sizes, before anything is allocated.
inline constexpr int64_t kMaxSide = 100'000;
inline constexpr int64_t kMaxPixels = 200'000'000;

// The single photo of a one-page PDF whose page draws exactly one image XObject (at least minimumSide pixels
// on one side) and no text, inline image or shading; nothing otherwise. An encrypted PDF that opens without a
// password (an owner password only) is read decrypted. Never throws: a document that cannot be read (one that
// needs a password among them) or an image that cannot be decoded gives nothing, and the caller treats the PDF
// as any other. Reads the document where it is.
std::optional<ExtractedPhoto> singlePhoto(std::span<const uint8_t> pdf);

}  // namespace PhotoExtractor

}  // namespace tarnix
