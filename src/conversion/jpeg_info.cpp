/*
 * Walks the marker segments at the head of a JPEG to collect its facts, and makes changed copies
 * by overwriting two bytes or inserting segments, with the picture data copied as it is. read() is
 * the gate: the functions that change a JPEG call it first and hand back a plain copy when it
 * finds nothing usable. settingOrientation() then either patches the tag found by
 * orientationTagLocation() or falls back to addingOrientation(). Lengths and offsets come from the
 * input, so they are checked against the data or the segment before they are followed.
 */
#include "conversion/jpeg_info.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarnix {

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint8_t kExifSignature[6] = {'E', 'x', 'i', 'f', 0, 0};

// The length is passed separately because the signatures contain zero bytes, at which a string
// comparison would stop. The size test comes first so that memcmp never reads past the data.
bool startsWith(std::span<const uint8_t> data, const void* prefix, size_t length) {
    return data.size() >= length && std::memcmp(data.data(), prefix, length) == 0;
}

// Neither this nor read32 checks bounds; callers make sure that the two or four bytes at `at`
// exist.
uint16_t read16(std::span<const uint8_t> data, size_t at, bool littleEndian) {
    return littleEndian ? static_cast<uint16_t>(data[at] | (data[at + 1] << 8))
                        : static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}

uint32_t read32(std::span<const uint8_t> data, size_t at, bool littleEndian) {
    // Widened to 32 unsigned bits first, as shifting a promoted byte of 0x80 or more left by 24
    // would not fit a signed int.
    uint32_t b0 = data[at], b1 = data[at + 1], b2 = data[at + 2], b3 = data[at + 3];
    return littleEndian ? (b0 | (b1 << 8) | (b2 << 16) | (b3 << 24)) : ((b0 << 24) | (b1 << 16) | (b2 << 8) | b3);
}

// C0 to CF are frame headers except three: C4 defines Huffman tables, C8 is reserved and CC sets
// arithmetic coding conditions.
bool isFrameHeader(uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

// Stored 4000 x 3000 with orientation 6 is shown as 3000 x 4000.
JPEGInfo::Size JPEGInfo::displaySize() const {
    return orientation >= 5 ? Size{height, width} : Size{width, height};
}

std::optional<JPEGInfo> JPEGInfo::read(std::span<const uint8_t> data) {
    if (data.size() < 6 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
    JPEGInfo info;
    bool adobe = false;
    size_t pos = 2;
    // The subtraction is unsigned and would wrap if `pos` passed the end. The short steps below
    // stay within the four bytes tested here, and the jump over a segment has its own check.
    while (data.size() - pos >= 4) {
        // Stray bytes between segments are skipped until the next 0xFF instead of ending the
        // search.
        if (data[pos] != 0xFF) {
            pos += 1;
            continue;
        }
        const uint8_t marker = data[pos + 1];
        // A marker may be preceded by any number of 0xFF fill bytes; moving on by one lets the
        // last of them pair with the marker code.
        if (marker == 0xFF) {
            pos += 1;
            continue;
        }
        // These markers stand alone, with no length after them; reading one would take the
        // following marker for a size.
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        // Compressed picture data begins after the start of scan, and the frame header comes
        // before it, so nothing sought here lies beyond.
        if (marker == 0xD9 || marker == 0xDA) break;
        // The length counts its own two bytes but not the marker, so a value below 2 is impossible
        // in a proper segment.
        const size_t length = readBE16(&data[pos + 2]);
        if (length < 2) break;
        const size_t payloadStart = pos + 4;
        // A segment cut off by the end of the data is still examined as far as it goes; the size
        // tests below decide what can be read from it.
        const size_t payloadLength = std::min(length - 2, data.size() - payloadStart);
        const auto payload = data.subspan(payloadStart, payloadLength);

        if (isFrameHeader(marker)) {
            // The payload holds precision (1 byte), height (2), width (2) and component count (1),
            // with height before width.
            if (payload.size() >= 6) {
                info.bitsPerComponent = payload[0];
                info.height = readBE16(&payload[1]);
                info.width = readBE16(&payload[3]);
                info.components = payload[5];
            }
            info.progressive = (marker & 0x03) == 0x02;
        } else if (marker == 0xEE) {
            if (startsWith(payload, "Adobe", 5)) adobe = true;
        } else if (marker == 0xE1) {
            if (startsWith(payload, kExifSignature, 6)) {
                info.hasEXIF = true;
                if (auto value = exifOrientation(payload.subspan(6))) info.orientation = *value;
            }
        } else if (marker == 0xE2) {
            if (startsWith(payload, "ICC_PROFILE\0", 12)) info.hasICCProfile = true;
        } else if (marker == 0xE0) {
            // After the five signature bytes come two of version, the unit at index 7 and the two
            // densities at 8 and 10.
            if (payload.size() >= 12 && startsWith(payload, "JFIF\0", 5)) {
                const uint8_t units = payload[7];
                const int64_t xDensity = readBE16(&payload[8]);
                const int64_t yDensity = readBE16(&payload[10]);
                // A density of 0 or 1 is not taken as a resolution; files that state only a pixel
                // aspect ratio commonly carry 1 x 1.
                if (xDensity >= 2 && yDensity >= 2) {
                    if (units == 1) {
                        info.dpi = DPI{xDensity, yDensity};
                    } else if (units == 2) {
                        // Unit 2 is dots per centimetre: 118 gives 299.72, rounded to 300 dpi.
                        info.dpi = DPI{std::lround(static_cast<double>(xDensity) * 2.54),
                                       std::lround(static_cast<double>(yDensity) * 2.54)};
                    }
                }
            }
        }
        pos += 2 + length;
        if (pos > data.size()) break;
    }
    // Width and height start at 0, so this also rejects data in which no frame header was found.
    if (info.width < 1 || info.height < 1) return std::nullopt;
    if (info.components != 1 && info.components != 3 && info.components != 4) return std::nullopt;
    // Decided after the walk, because the Adobe segment and the frame header may come in either
    // order.
    info.adobeInverted = info.components == 4 && adobe;
    return info;
}

// Follows the TIFF header to its first directory and searches the 12-byte entries there: tag (2
// bytes), type (2), count (4), value (4). A value outside 1 to 8 is passed over and the search
// goes on.
std::optional<int> JPEGInfo::exifOrientation(std::span<const uint8_t> tiff) {
    if (tiff.size() < 8) return std::nullopt;
    const bool littleEndian = tiff[0] == 0x49;
    // Held in 64 bits so that adding to an offset near 0xFFFFFFFF cannot wrap and slip past the
    // size tests.
    const uint64_t ifd = read32(tiff, 4, littleEndian);
    if (ifd + 2 > tiff.size()) return std::nullopt;
    const uint16_t count = read16(tiff, static_cast<size_t>(ifd), littleEndian);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry = ifd + 2 + i * 12;
        if (entry + 2 > tiff.size()) return std::nullopt;
        if (read16(tiff, static_cast<size_t>(entry), littleEndian) != kOrientationTag) continue;
        if (entry + 10 > tiff.size()) continue;
        // A 16-bit value occupies the first two bytes of the four-byte value field in either byte
        // order.
        const uint16_t value = read16(tiff, static_cast<size_t>(entry + 8), littleEndian);
        if (value >= 1 && value <= 8) return value;
    }
    return std::nullopt;
}

Bytes JPEGInfo::addingOrientation(int orientation, std::span<const uint8_t> jpeg) {
    Bytes unchanged(jpeg.begin(), jpeg.end());
    if (orientation < 2 || orientation > 8) return unchanged;
    auto info = read(jpeg);
    if (!info || info->hasEXIF) return unchanged;

    size_t at = 2;
    // The length at index 4 counts itself, so the segment ends at 4 + length: a usual JFIF header
    // of length 16 puts the insertion at 20. JFIF requires its segment to come directly after the
    // start marker, so the new one goes behind it.
    if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + readBE16(&jpeg[4]);
    if (jpeg.size() < at) return unchanged;

    const uint8_t o = static_cast<uint8_t>(orientation);
    const uint8_t segment[36] = {
        0xFF, 0xE1, 0x00, 0x22,                    // APP1, length 34
        'E', 'x', 'i', 'f', 0x00, 0x00,            // EXIF signature
        'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,  // big-endian TIFF header, IFD0 at 8
        0x00, 0x01,                                // one entry
        0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,  // orientation, SHORT, count 1
        0x00, o, 0x00, 0x00,                       // the value, left-justified
        0x00, 0x00, 0x00, 0x00,                    // no further IFD
    };
    Bytes result;
    result.reserve(jpeg.size() + sizeof segment);
    result.insert(result.end(), jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
    result.insert(result.end(), segment, segment + sizeof segment);
    result.insert(result.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return result;
}

// Unlike read(), this walk stops at the first byte that is not a marker, and it looks into the
// first EXIF segment only, whether or not the tag is there.
std::optional<JPEGInfo::TagLocation> JPEGInfo::orientationTagLocation(std::span<const uint8_t> jpeg) {
    size_t pos = 2;
    while (jpeg.size() >= 4 && pos <= jpeg.size() - 4) {
        if (jpeg[pos] != 0xFF) return std::nullopt;
        const uint8_t marker = jpeg[pos + 1];
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
        const size_t length = readBE16(&jpeg[pos + 2]);
        // Everything below is looked for inside this segment only: an IFD offset or entry count that points
        // past it would otherwise let the caller overwrite bytes of another segment or of the picture.
        const size_t segmentEnd = std::min(pos + 2 + length, jpeg.size());
        // Ten bytes are the marker (2), the length (2) and the signature (6); the eight of the
        // TIFF header are tested next.
        if (marker == 0xE1 && pos + 10 <= segmentEnd &&
            std::memcmp(&jpeg[pos + 4], kExifSignature, sizeof kExifSignature) == 0) {
            if (pos + 18 > segmentEnd) return std::nullopt;
            const size_t block = pos + 10;
            const bool littleEndian = jpeg[block] == 0x49;
            // The stored offset counts from the TIFF block, not from the JPEG. For a segment made
            // by addingOrientation() at 2, the block is at 12, the directory at 20, its entry at
            // 22 and the value at 30.
            const uint64_t ifd = block + static_cast<uint64_t>(read32(jpeg, block + 4, littleEndian));
            if (ifd + 2 > segmentEnd) return std::nullopt;
            const uint16_t count = read16(jpeg, static_cast<size_t>(ifd), littleEndian);
            if (count == 0) return std::nullopt;
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t entry = ifd + 2 + i * 12;
                // The whole entry must lie in the segment, since the caller writes to two bytes of
                // its value.
                if (entry + 12 > segmentEnd) return std::nullopt;
                if (read16(jpeg, static_cast<size_t>(entry), littleEndian) == kOrientationTag)
                    return TagLocation{static_cast<size_t>(entry + 8), littleEndian};
            }
            return std::nullopt;
        }
        pos += 2 + length;
    }
    return std::nullopt;
}

Bytes JPEGInfo::addingICCProfile(std::span<const uint8_t> profile, std::span<const uint8_t> jpeg) {
    const std::optional<JPEGInfo> info = read(jpeg);
    if (!info || info->hasICCProfile || profile.empty() || profile.size() > kMaxICCProfileBytes) {
        return Bytes(jpeg.begin(), jpeg.end());
    }
    // After the JFIF and EXIF segments, which readers expect first.
    size_t at = 2;
    while (jpeg.size() >= at + 4 && jpeg[at] == 0xFF && (jpeg[at + 1] == 0xE0 || jpeg[at + 1] == 0xE1)) {
        const size_t next = at + 2 + readBE16(&jpeg[at + 2]);
        // A segment that claims to reach past the end is not stepped over, which keeps the
        // insertion point within the data.
        if (next > jpeg.size()) break;
        at = next;
    }
    // Rounded up: a profile of 100000 bytes takes two segments, of 65519 and 34481 bytes. The size
    // limit tested above keeps the count at 255 or less, so it fits its single byte.
    const size_t chunks = (profile.size() + kICCChunkBytes - 1) / kICCChunkBytes;
    Bytes result;
    result.reserve(jpeg.size() + profile.size() + chunks * 18);
    result.insert(result.end(), jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
    for (size_t k = 0; k < chunks; ++k) {
        const size_t offset = k * kICCChunkBytes;
        const size_t size = std::min(kICCChunkBytes, profile.size() - offset);
        // Length field, signature, two numbering bytes and data. A full chunk gives 16 + 65519 =
        // 65535, the most a 16-bit length can state.
        const size_t length = 2 + 12 + 2 + size;
        const uint8_t header[] = {0xFF, 0xE2, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
        result.insert(result.end(), std::begin(header), std::end(header));
        static constexpr char kSignature[] = "ICC_PROFILE";  // with its terminating zero byte
        result.insert(result.end(), kSignature, kSignature + sizeof kSignature);
        // Segments are numbered from 1, and each also carries the total, so that a reader can put
        // the profile together again.
        result.push_back(static_cast<uint8_t>(k + 1));
        result.push_back(static_cast<uint8_t>(chunks));
        result.insert(result.end(), profile.begin() + static_cast<std::ptrdiff_t>(offset),
                      profile.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
    result.insert(result.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return result;
}

Bytes JPEGInfo::settingOrientation(int orientation, std::span<const uint8_t> jpeg) {
    if (orientation < 1 || orientation > 8) return Bytes(jpeg.begin(), jpeg.end());
    auto info = read(jpeg);
    if (!info) return Bytes(jpeg.begin(), jpeg.end());
    if (info->hasEXIF) {
        Bytes result(jpeg.begin(), jpeg.end());
        // EXIF without an orientation entry that can be located leaves the copy unchanged; no
        // second EXIF segment is added.
        if (auto location = orientationTagLocation(jpeg)) {
            const uint8_t o = static_cast<uint8_t>(orientation);
            // Both bytes of the 16-bit value are written, in the block's own byte order, so
            // nothing of the old value remains and the size of the file stays the same.
            result[location->offset] = location->littleEndian ? o : 0;
            result[location->offset + 1] = location->littleEndian ? 0 : o;
        }
        return result;
    }
    // A JPEG without EXIF already counts as orientation 1, so no segment is needed to say so.
    if (orientation == 1) return Bytes(jpeg.begin(), jpeg.end());
    return addingOrientation(orientation, jpeg);
}

}  // namespace tarnix
