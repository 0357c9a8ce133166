// Fuzz target: raster decoding and conversion to PDF of arbitrary bytes, and page sizes of arbitrary
// media names. Only RasterError may come out; every page must be a consistent bitmap.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conversion/conversion.h"
#include "conversion/raster_decoder.h"

namespace {

// Pages the header allows go up to 400,000,000 pixels; that much memory per input would starve the
// fuzzer, so it decodes with a lower limit. Every path but the allocation size stays reachable.
constexpr int64_t kFuzzMaxPagePixels = 1'000'000;
// Conversion compresses every page; it runs only on jobs small enough to keep the fuzzer fast.
constexpr int64_t kFuzzMaxConvertedPixels = 200'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    const std::span<const uint8_t> input(data, size);
    int64_t totalPixels = 0;
    bool decoded = false;
    // Conversion refuses pages whose size in points, from their resolution, is outside the PDF page bounds.
    bool sizesFit = true;
    try {
        const int64_t pages = RasterDecoder::decode(
            input,
            [&](Bitmap page) {
                if (page.channels != 1 && page.channels != 3) std::abort();
                if (static_cast<int64_t>(page.pixels.size()) != page.width * page.height * page.channels) std::abort();
                totalPixels += page.width * page.height;
                const double xDPI = page.resolution ? static_cast<double>(page.resolution->x) : 300;
                const double yDPI = page.resolution ? static_cast<double>(page.resolution->y) : 300;
                for (const double side : {static_cast<double>(page.width) * 72 / xDPI,
                                          static_cast<double>(page.height) * 72 / yDPI}) {
                    if (!(side >= Conversion::kMinPageSide && side <= Conversion::kMaxPageSide)) sizesFit = false;
                }
            },
            kFuzzMaxPagePixels);
        decoded = pages > 0;
    } catch (const RasterError&) {
    }
    if (decoded && totalPixels <= kFuzzMaxConvertedPixels) {
        try {
            const Bytes pdf = Conversion::rasterToPDF(input, std::string("fuzz"));
            if (pdf.size() < 15 || !sizesFit) std::abort();
        } catch (const RasterError&) {
            if (sizesFit) std::abort();  // the same data decoded a moment ago
        }
    }
    const std::string_view name(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64));
    if (const auto page = Conversion::pageSize(name)) {
        const auto inRange = [](double side) {
            return side >= Conversion::kMinPageSide && side <= Conversion::kMaxPageSide;
        };
        if (!inRange(page->width) || !inRange(page->height)) std::abort();
    }
    return 0;
}
