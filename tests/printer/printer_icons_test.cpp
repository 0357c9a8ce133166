/*
 * Checks the printer icons: which sizes exist, which exact paths lead to them, what the PNG header
 * says, and that drawing is not repeated. The PNG test splits the bytes into chunks with a small
 * parser of its own and looks only at the chunks it gets back. The draw counter covers the whole
 * process, which is why the drawing test compares it with a value taken beforehand instead of a
 * fixed number.
 */
#include "printer/printer_icons.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnix {
namespace {

struct Chunk {
    std::string type;
    Bytes data;
};

// The chunks of a PNG file, checked for the signature and for lengths inside the file.
std::vector<Chunk> chunks(const Bytes& png) {
    static const Bytes signature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<Chunk> result;
    // The size is checked first, since std::equal would otherwise read past the end of a short
    // buffer.
    if (png.size() < 8 || !std::equal(signature.begin(), signature.end(), png.begin())) return result;
    size_t pos = 8;
    // A chunk is 12 bytes plus its data: length, type and checksum, 4 bytes each. The checksum is
    // stepped over, not verified. With the 13 data bytes of IHDR the second chunk starts at 8 + 12
    // + 13 = 33.
    while (pos + 12 <= png.size()) {
        uint32_t length = readBE32(png.data() + pos);
        // A length running past the end discards the chunks already read, so a cut-off file fails
        // the caller's check for an empty list.
        if (pos + 12 + length > png.size()) return {};
        result.push_back({std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                          Bytes(png.begin() + pos + 8, png.begin() + pos + 8 + length)});
        pos += 12 + length;
    }
    return result;
}

TEST(PrinterIconsTest, PathsAndSizes) {
    EXPECT_EQ(PrinterIcons::sizes(), (std::vector<int64_t>{48, 128, 512}));
    EXPECT_EQ(PrinterIcons::path(128), "icons/tarnix-128.png");

    struct Case {
        const char* path;
        std::optional<int64_t> size;
    };
    for (const Case& c : std::vector<Case>{{"icons/tarnix-48.png", 48},
                                           {"icons/tarnix-128.png", 128},
                                           {"icons/tarnix-512.png", 512},
                                           {"icons/tarnix-64.png", std::nullopt},
                                           {"/icons/tarnix-48.png", std::nullopt},
                                           {"icons/tarnix-48.png/", std::nullopt},
                                           {"icons/Tarnix-48.png", std::nullopt},
                                           {"icons/tarnix-48.PNG", std::nullopt},
                                           {"icons/tarnix-048.png", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(PrinterIcons::sizeForPath(c.path), c.size) << c.path;
    }
}

TEST(PrinterIconsTest, PngIsSquareRgbaWithoutResolution) {
    auto png = PrinterIcons::png(128);
    ASSERT_TRUE(png.has_value());
    auto parts = chunks(*png);
    ASSERT_FALSE(parts.empty());
    ASSERT_EQ(parts.front().type, "IHDR");
    const Bytes& header = parts.front().data;
    ASSERT_EQ(header.size(), 13u);
    EXPECT_EQ(readBE32(header.data()), 128u);
    EXPECT_EQ(readBE32(header.data() + 4), 128u);
    EXPECT_EQ(header[8], 8);  // bit depth
    EXPECT_EQ(header[9], 6);  // RGBA
    EXPECT_EQ(parts.back().type, "IEND");
    for (const Chunk& chunk : parts) EXPECT_NE(chunk.type, "pHYs");
}

TEST(PrinterIconsTest, EachSizeIsDrawnOnceEvenWhenAskedConcurrently) {
    const int64_t before = PrinterIcons::drawCount();
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<std::optional<Bytes>> results(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = PrinterIcons::png(512); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, *results.front());
    }
    // At most one drawing for 512 in this process, whether or not an earlier test drew it.
    EXPECT_LE(PrinterIcons::drawCount() - before, 1);
    const int64_t after = PrinterIcons::drawCount();
    EXPECT_EQ(PrinterIcons::png(512), results.front());
    EXPECT_EQ(PrinterIcons::drawCount(), after);
}

}  // namespace
}  // namespace tarnix
