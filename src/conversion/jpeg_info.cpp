#include "conversion/jpeg_info.h"

namespace tarnix {

JPEGInfo::Size JPEGInfo::displaySize() const {
    return orientation >= 5 ? Size{height, width} : Size{width, height};
}

std::optional<JPEGInfo> JPEGInfo::read(std::span<const uint8_t>) { return std::nullopt; }
std::optional<int> JPEGInfo::exifOrientation(std::span<const uint8_t>) { return std::nullopt; }
Bytes JPEGInfo::addingOrientation(int, std::span<const uint8_t> jpeg) { return Bytes(jpeg.begin(), jpeg.end()); }
std::optional<JPEGInfo::TagLocation> JPEGInfo::orientationTagLocation(std::span<const uint8_t>) { return std::nullopt; }
Bytes JPEGInfo::settingOrientation(int, std::span<const uint8_t> jpeg) { return Bytes(jpeg.begin(), jpeg.end()); }

}  // namespace tarnix
