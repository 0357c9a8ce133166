// Fuzzes the JPEG header reader and the orientation writer on the same input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "conversion/jpeg_info.h"

using tarnix::JPEGInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    const auto info = JPEGInfo::read(input);
    if (info) {
        if (info->width < 1 || info->height < 1) __builtin_trap();
        if (info->orientation < 1 || info->orientation > 8) __builtin_trap();
        if (info->adobeInverted && info->components != 4) __builtin_trap();
    }
    if (size >= 8) (void)JPEGInfo::exifOrientation(input.subspan(8));

    const auto location = JPEGInfo::orientationTagLocation(input);
    if (location && location->offset + 2 > size) __builtin_trap();

    // The orientation to write comes from the last byte, so every value, valid or not, is tried.
    const int orientation = size > 0 ? static_cast<int>(data[size - 1] % 11) - 1 : 6;
    const auto set = JPEGInfo::settingOrientation(orientation, input);
    if (info && info->hasEXIF) {
        // An existing tag is overwritten in place: the length never changes, and at most the two value
        // bytes of the tag differ.
        if (set.size() != size) __builtin_trap();
        for (size_t i = 0; i < size; ++i) {
            const bool valueByte = location && (i == location->offset || i == location->offset + 1);
            if (set[i] != data[i] && !valueByte) __builtin_trap();
        }
    }
    const auto added = JPEGInfo::addingOrientation(orientation, input);
    if (added.size() != size && added.size() != size + 36) __builtin_trap();
    if (added.size() == size + 36) {
        const auto again = JPEGInfo::read(added);
        if (!again || !again->hasEXIF || again->orientation != orientation) __builtin_trap();
    }
    return 0;
}
