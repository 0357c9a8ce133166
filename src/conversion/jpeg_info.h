// The header facts of a JPEG (size, components, precision, resolution, EXIF orientation, Adobe inversion) and
// the setting of its EXIF orientation. JPEG pixels are never decoded here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.h"

namespace tarnix {

struct JPEGInfo {
    // Dots per inch across (x) and down (y), from the JFIF header.
    struct DPI {
        int64_t x = 0;
        int64_t y = 0;
        bool operator==(const DPI&) const = default;
    };

    struct Size {
        int64_t width = 0;
        int64_t height = 0;
        bool operator==(const Size&) const = default;
    };

    // Where the value of an existing EXIF orientation tag lies, counted from the start of the JPEG.
    struct TagLocation {
        size_t offset = 0;
        bool littleEndian = false;
        bool operator==(const TagLocation&) const = default;
    };

    int64_t width = 0;             // samples per line (frame header)
    int64_t height = 0;            // lines (frame header)
    int64_t components = 0;        // 1, 3 or 4
    int64_t bitsPerComponent = 8;  // the frame header's sample precision
    int orientation = 1;           // EXIF orientation 1...8; 1 when there is none
    bool adobeInverted = false;    // 4 components and an Adobe APP14 segment: CMYK stored inverted
    bool progressive = false;      // a progressive frame (SOF2, SOF6, SOF10, SOF14): decoders hold every coefficient
    std::optional<DPI> dpi;
    bool hasEXIF = false;          // an APP1 segment beginning "Exif\0\0" is present
    bool hasICCProfile = false;    // an APP2 segment beginning "ICC_PROFILE\0" is present

    bool operator==(const JPEGInfo&) const = default;

    // The picture's size once turned upright: width and height exchanged for orientations 5...8.
    Size displaySize() const;

    // Absent when the data is not a JPEG whose headers can be read.
    static std::optional<JPEGInfo> read(std::span<const uint8_t> data);

    // The orientation (1...8) in a TIFF block (the APP1 payload after "Exif\0\0").
    static std::optional<int> exifOrientation(std::span<const uint8_t> tiff);

    // The JPEG with a new minimal EXIF segment carrying the orientation; unchanged when the orientation is
    // outside 2...8, the data is not a readable JPEG or it already has EXIF.
    static Bytes addingOrientation(int orientation, std::span<const uint8_t> jpeg);

    // The existing orientation tag's value in the first EXIF segment, looked for only inside that segment.
    static std::optional<TagLocation> orientationTagLocation(std::span<const uint8_t> jpeg);

    // An ICC profile fits in at most 255 APP2 segments of this many bytes each.
    static constexpr size_t kICCChunkBytes = 65519;
    static constexpr size_t kMaxICCProfileBytes = 255 * kICCChunkBytes;

    // The JPEG with `profile` embedded as APP2 "ICC_PROFILE" segments after its leading APP0 and APP1
    // segments; unchanged when the JPEG cannot be read or already carries a profile, or the profile is empty
    // or larger than kMaxICCProfileBytes.
    static Bytes addingICCProfile(std::span<const uint8_t> profile, std::span<const uint8_t> jpeg);

    // The JPEG with the given EXIF orientation: the existing tag is overwritten in place, or a segment is
    // added when there is no EXIF. Unchanged when the orientation is outside 1...8 or nothing qualifies.
    static Bytes settingOrientation(int orientation, std::span<const uint8_t> jpeg);
};

}  // namespace tarnix
