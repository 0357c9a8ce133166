// The icon drawn in code: its known pixels, its margins and its PNG files.
#include "conversion/icon_art.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "conversion/zlib.h"

namespace tarnix {
namespace {

std::array<int, 4> pixelAt(const Bitmap& bitmap, int64_t column, int64_t row) {
    const size_t i = static_cast<size_t>((row * bitmap.width + column) * 4);
    return {bitmap.pixels[i], bitmap.pixels[i + 1], bitmap.pixels[i + 2], bitmap.pixels[i + 3]};
}

using Pixel = std::array<int, 4>;

TEST(IconArtTest, KnownPixelsAt512) {
    const Bitmap icon = IconArt::render(512, false);
    ASSERT_EQ(icon.width, 512);
    ASSERT_EQ(icon.height, 512);
    ASSERT_EQ(icon.channels, 4);
    EXPECT_FALSE(icon.resolution.has_value());
    EXPECT_EQ(pixelAt(icon, 0, 0), (Pixel{0, 0, 0, 0}));          // outside the corner radius
    EXPECT_EQ(pixelAt(icon, 256, 0), (Pixel{3, 16, 19, 255}));    // top edge of the rounded square
    EXPECT_EQ(pixelAt(icon, 256, 100), (Pixel{247, 245, 242, 255}));  // paper card above the strokes
    EXPECT_EQ(pixelAt(icon, 256, 130), (Pixel{238, 138, 60, 255}));   // upper stroke of the letter mark
    EXPECT_EQ(pixelAt(icon, 100, 340), (Pixel{238, 138, 60, 255}));   // printer bar left of the paper
    EXPECT_EQ(pixelAt(icon, 371, 371), (Pixel{247, 245, 242, 255}));  // the dot
    EXPECT_EQ(pixelAt(icon, 256, 480), (Pixel{3, 16, 19, 255}));      // field below the bar
}

TEST(IconArtTest, SlotLineBlendsIntoTheBar) {
    const Bitmap icon = IconArt::render(512, false);
    // On the slot line (y 0.605), which lies on the printer bar.
    const Pixel slot = pixelAt(icon, 256, 309);
    EXPECT_EQ(slot[3], 255);
    const double expected[3] = {0.55 * 3 + 0.45 * 238, 0.55 * 16 + 0.45 * 138, 0.55 * 19 + 0.45 * 60};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(slot[static_cast<size_t>(k)], expected[k], 1.0) << k;
}

TEST(IconArtTest, EdgePixelsAreNotPremultiplied) {
    const Bitmap icon = IconArt::render(512, false);
    int edges = 0;
    // Along the left edge (column 0) and the top edge (row 0) away from the corners only the field shows.
    for (int64_t i = 130; i < 380; ++i) {
        for (const Pixel& p : {pixelAt(icon, 0, i), pixelAt(icon, i, 0)}) {
            EXPECT_EQ(p[0], 3);
            EXPECT_EQ(p[1], 16);
            EXPECT_EQ(p[2], 19);
        }
    }
    // Along the diagonal through the rounded corner the coverage is partial.
    for (int64_t i = 0; i < 60; ++i) {
        const Pixel p = pixelAt(icon, i, i);
        if (p[3] > 0 && p[3] < 255) {
            ++edges;
            EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{3, 16, 19}));
        }
    }
    EXPECT_GT(edges, 0);
}

TEST(IconArtTest, InsetLeavesATransparentMargin) {
    const Bitmap icon = IconArt::render(1024, true);
    bool marginClear = true;
    for (int64_t row = 0; row < 1024; ++row) {
        for (int64_t column = 0; column < 1024; ++column) {
            const bool inMargin = row < 100 || row >= 924 || column < 100 || column >= 924;
            if (inMargin && pixelAt(icon, column, row)[3] != 0) marginClear = false;
        }
    }
    EXPECT_TRUE(marginClear);
    EXPECT_EQ(pixelAt(icon, 512, 100), (Pixel{3, 16, 19, 255}));  // the drawing starts right at the margin
    EXPECT_EQ(pixelAt(icon, 512, 512), pixelAt(IconArt::render(1024, false), 512, 512));
}

TEST(IconArtTest, TinySizesBlend) {
    for (int64_t size : {1, 2, 3}) {
        const Bitmap icon = IconArt::render(size, false);
        EXPECT_EQ(icon.pixels.size(), static_cast<size_t>(size * size * 4));
    }
    const Pixel single = pixelAt(IconArt::render(1, false), 0, 0);
    EXPECT_GT(single[3], 0);
    EXPECT_EQ(IconArt::render(0, false).pixels.size(), 0u);
    EXPECT_EQ(IconArt::render(-5, true).width, 0);
}

// Reads width, height and colour type from IHDR and inflates the single IDAT chunk.
struct DecodedPNG {
    uint32_t width = 0;
    uint32_t height = 0;
    int colorType = -1;
    Bytes scanlines;
};

DecodedPNG readPNG(const Bytes& png) {
    DecodedPNG result;
    const Bytes signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
    size_t pos = 8;
    while (pos + 12 <= png.size()) {
        const uint32_t length = readBE32(&png[pos]);
        const std::string type(png.begin() + static_cast<long>(pos) + 4, png.begin() + static_cast<long>(pos) + 8);
        const uint8_t* data = &png[pos + 8];
        if (type == "IHDR") {
            result.width = readBE32(data);
            result.height = readBE32(data + 4);
            result.colorType = data[9];
        } else if (type == "IDAT") {
            result.scanlines = Zlib::inflate(std::span<const uint8_t>(data, length), 1 << 26);
        }
        pos += 12 + length;
    }
    return result;
}

TEST(IconArtTest, WritesTheThreeServedSizesAsPNG) {
    const std::filesystem::path folder = std::filesystem::path(TARNIX_BINARY_DIR) / "icon-art";
    std::filesystem::create_directories(folder);
    for (int64_t size : {48, 128, 512}) {
        SCOPED_TRACE(size);
        const Bytes png = IconArt::png(size, false);
        std::ofstream(folder / ("tarnix-" + std::to_string(size) + ".png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

        const DecodedPNG decoded = readPNG(png);
        EXPECT_EQ(decoded.width, size);
        EXPECT_EQ(decoded.height, size);
        EXPECT_EQ(decoded.colorType, 6);
        ASSERT_EQ(decoded.scanlines.size(), static_cast<size_t>(size * (1 + size * 4)));

        // Not blank: opaque field, paper and accent colours all appear, and so do transparent corners.
        const Bitmap icon = IconArt::render(size, false);
        std::set<Pixel> colours;
        int transparent = 0;
        for (int64_t i = 0; i < size * size; ++i) {
            const Pixel p = pixelAt(icon, i % size, i / size);
            if (p[3] == 0) ++transparent;
            if (p[3] == 255) colours.insert(p);
        }
        EXPECT_TRUE(colours.count(Pixel{3, 16, 19, 255}));
        EXPECT_TRUE(colours.count(Pixel{247, 245, 242, 255}));
        EXPECT_TRUE(colours.count(Pixel{238, 138, 60, 255}));
        EXPECT_GT(transparent, 0);
        EXPECT_LT(transparent, size * size / 10);
    }
}

}  // namespace
}  // namespace tarnix
