// Differential test: raster made by Ghostscript, decoded by our decoder and by libcups, gives the same
// pages, sizes, resolutions and pixels.
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <cstring>
#include <string>
#include <vector>

#include "conversion/raster_decoder.h"
#include "raster/peer_support.h"

namespace tarnix {
namespace {

using testing::TempDir;

// libcups's pixels for one line, turned into our output samples by the plain rules of each colour space:
// an independent reading of the same samples.
void referenceLine(const cups_page_header2_t& header, const uint8_t* line, uint8_t* out) {
    const unsigned width = header.cupsWidth;
    const unsigned bpc = header.cupsBitsPerColor;
    // Samples per pixel as stored in the line. CMYK keeps its four here although the output has
    // three, and a colour space not named counts as one sample per pixel.
    const unsigned colors = header.cupsColorSpace == CUPS_CSPACE_CMYK ? 4
                            : (header.cupsColorSpace == CUPS_CSPACE_SRGB || header.cupsColorSpace == CUPS_CSPACE_RGB ||
                               header.cupsColorSpace == CUPS_CSPACE_ADOBERGB)
                                ? 3
                                : 1;
    // Gives sample k of a pixel as 0 to 255 whatever its stored depth. The samples of a pixel lie
    // side by side, so with three colours pixel 2, k 1 is index 7.
    const auto sample = [&](unsigned pixel, unsigned k) -> int {
        const unsigned index = pixel * colors + k;
        // The first pixel sits in the highest bit: index 10 is in byte 1, shifted down by 5. A set
        // bit becomes 255 so that the rules below work on one scale.
        if (bpc == 1) return ((line[index / 8] >> (7 - index % 8)) & 1) ? 255 : 0;
        if (bpc == 8) return line[index];
        // libcups hands 16-bit samples over in the host's byte order.
        uint16_t value;
        // Copied rather than read through a cast pointer, which would break the aliasing rules and
        // could be misaligned.
        std::memcpy(&value, line + index * 2, 2);
        // Keeps the high byte without rounding: 0x12FF gives 0x12.
        return value >> 8;
    };
    for (unsigned x = 0; x < width; ++x) {
        switch (header.cupsColorSpace) {
            // K counts ink while the output counts light, so full ink (255) becomes 0.
            case CUPS_CSPACE_K: out[x] = static_cast<uint8_t>(255 - sample(x, 0)); break;
            case CUPS_CSPACE_CMYK: {
                // Black is taken off each of the three colours. The sum is done in int and clamped
                // before the cast: ink 100 with black 50 gives 105, while 200 with 100 would be
                // -45 and gives 0.
                const int k = sample(x, 3);
                for (unsigned c = 0; c < 3; ++c) {
                    out[x * 3 + c] = static_cast<uint8_t>(std::max(0, 255 - sample(x, c) - k));
                }
                break;
            }
            default:
                for (unsigned c = 0; c < colors; ++c) out[x * colors + c] = static_cast<uint8_t>(sample(x, c));
        }
    }
}

std::vector<Bitmap> decodeWithLibcups(const std::string& path) {
    std::vector<Bitmap> pages;
    const int fd = open(path.c_str(), O_RDONLY);
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value;
    // the return below does the stopping.
    EXPECT_GE(fd, 0);
    if (fd < 0) return pages;
    cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
    cups_page_header2_t header;
    while (raster && cupsRasterReadHeader2(raster, &header)) {
        // Samples per pixel of the output, which must match what referenceLine writes: CMYK counts
        // as 3 here, not 4, or the lines would land at the wrong offsets.
        const int64_t channels =
            (header.cupsColorSpace == CUPS_CSPACE_K || header.cupsColorSpace == CUPS_CSPACE_SW ||
             header.cupsColorSpace == CUPS_CSPACE_W)
                ? 1
                : 3;
        Bytes pixels(static_cast<size_t>(header.cupsWidth) * header.cupsHeight * static_cast<size_t>(channels));
        // Holds the line as stored, so its size comes from the header and not from the output's
        // width and channels.
        Bytes line(header.cupsBytesPerLine);
        for (unsigned y = 0; y < header.cupsHeight; ++y) {
            // A short read ends this page only; the page is still added, and the failure is
            // already recorded.
            if (cupsRasterReadPixels(raster, line.data(), header.cupsBytesPerLine) != header.cupsBytesPerLine) {
                ADD_FAILURE() << "libcups could not read line " << y << " of page " << pages.size() + 1;
                break;
            }
            referenceLine(header, line.data(), pixels.data() + static_cast<size_t>(y) * header.cupsWidth * channels);
        }
        pages.emplace_back(header.cupsWidth, header.cupsHeight, channels, std::move(pixels),
                           Bitmap::Resolution{header.HWResolution[0], header.HWResolution[1]});
    }
    // Closing the raster stream leaves the descriptor open, so it is closed separately.
    if (raster) cupsRasterClose(raster);
    close(fd);
    return pages;
}

// One Ghostscript setting and the channels expected after decoding, which for CMYK are 3.
struct Case {
    std::string device;
    int colorSpace;
    int bitsPerColor;
    int dpi;
    int64_t channels;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.device << " colour space " << c.colorSpace << ", " << c.bitsPerColor << " bits, " << c.dpi << " dpi";
}

// GoogleTest accepts only letters, digits and underscores here, and names must be unique:
// "pwgraster_cs18_8bit_72dpi".
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    return c.device + "_cs" + std::to_string(c.colorSpace) + "_" + std::to_string(c.bitsPerColor) + "bit_" +
           std::to_string(c.dpi) + "dpi";
}

class RasterDecoderPeerTest : public ::testing::TestWithParam<Case> {};

TEST_P(RasterDecoderPeerTest, SamePixelsAsLibcups) {
    const Case& c = GetParam();
    // Must outlive both decodings, since the raster file is read once into memory and once more by
    // libcups.
    TempDir dir;
    const std::string path = testing::makeRaster(dir, c.device, c.colorSpace, c.bitsPerColor, c.dpi);
    const Bytes data = testing::readFile(path);

    const std::vector<Bitmap> ours = RasterDecoder::decodeAll(data);
    const std::vector<Bitmap> theirs = decodeWithLibcups(path);
    // These stop the test on failure because the code below indexes both lists by the same i and
    // reads ours[0].
    ASSERT_GE(ours.size(), 2u);
    ASSERT_EQ(ours.size(), theirs.size());
    // Letter at the requested resolution, as Ghostscript sizes it.
    const int64_t width = (85 * c.dpi + 5) / 10;
    const int64_t height = 11 * c.dpi;
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        EXPECT_EQ(ours[i].width, width);
        EXPECT_EQ(ours[i].height, height);
        EXPECT_EQ(ours[i].channels, c.channels);
        EXPECT_EQ(ours[i].resolution, (Bitmap::Resolution{c.dpi, c.dpi}));
        EXPECT_EQ(ours[i].width, theirs[i].width);
        EXPECT_EQ(ours[i].height, theirs[i].height);
        EXPECT_EQ(ours[i].resolution, theirs[i].resolution);
        // The comparison below has no end for the second range, so unequal sizes must stop the
        // test first.
        ASSERT_EQ(ours[i].pixels.size(), theirs[i].pixels.size());
        const auto mismatch = std::mismatch(ours[i].pixels.begin(), ours[i].pixels.end(), theirs[i].pixels.begin());
        EXPECT_TRUE(mismatch.first == ours[i].pixels.end())
            << "first different sample at byte " << (mismatch.first - ours[i].pixels.begin());
    }
    // The document is not blank: the pages carry ink, so equal pixels mean something.
    EXPECT_TRUE(std::any_of(ours[0].pixels.begin(), ours[0].pixels.end(), [](uint8_t v) { return v < 128; }));
}

INSTANTIATE_TEST_SUITE_P(Ghostscript, RasterDecoderPeerTest,
                         ::testing::Values(Case{"pwgraster", 18, 8, 72, 1},    // sgray_8
                                           Case{"pwgraster", 19, 8, 300, 3},   // srgb_8 at full resolution
                                           Case{"pwgraster", 19, 16, 50, 3},   // srgb_16
                                           Case{"pwgraster", 3, 1, 150, 1},    // black_1
                                           Case{"pwgraster", 6, 8, 72, 3},     // cmyk_8
                                           Case{"urf", 18, 8, 72, 1},          // W8
                                           Case{"urf", 19, 8, 100, 3},         // SRGB24
                                           Case{"urf", 6, 8, 72, 3}),          // CMYK32
                         caseName);

}  // namespace
}  // namespace tarnix
