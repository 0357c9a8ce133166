// Fuzzes the JPEG thumbnail decoder: any bytes, at a thumbnail size taken from the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "conversion/jpeg_thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    // Sizes 1 to 64 from the last byte: small enough that every input stays quick, and both the scaled and the
    // unscaled paths are taken.
    const int64_t pixels = size > 0 ? 1 + data[size - 1] % 64 : 16;
    try {
        const tarnix::Bitmap thumbnail = tarnix::JPEGThumbnail::make(input, pixels);
        if (thumbnail.channels != 3 || thumbnail.width < 1 || thumbnail.height < 1) __builtin_trap();
        if (thumbnail.width > pixels || thumbnail.height > pixels) __builtin_trap();
        if (thumbnail.pixels.size() != static_cast<size_t>(thumbnail.width * thumbnail.height * 3)) __builtin_trap();
    } catch (const tarnix::JPEGThumbnailError&) {
    }
    return 0;
}
