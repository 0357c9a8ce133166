/*
 * Checks a bitmap record of packed 8-bit samples: which sizes and buffers it accepts, the values
 * derived from its channel count, the eight orientations, splitting off alpha, and equality.
 * Inputs are either a few hand-written bytes or a numbered ramp, so a misplaced sample shows up as
 * a wrong value. Orientation is tested three ways: literal results, a formula for each pixel, and
 * round trips that need no expected pixels.
 */
#include "conversion/bitmap.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarnix {
namespace {

// A bitmap whose every pixel is distinct: sample k of pixel i is i * channels + k.
Bitmap numbered(int64_t width, int64_t height, int64_t channels,
                std::optional<Bitmap::Resolution> resolution = std::nullopt) {
    Bytes pixels(static_cast<size_t>(width * height * channels));
    // The cast wraps after 255, so pixels are sure to be distinct only up to 256 samples; the
    // largest bitmap made here has 5 * 2 * 4 = 40.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i);
    return Bitmap(width, height, channels, pixels, resolution);
}

TEST(BitmapTest, ConstructorRefusesInconsistentRecords) {
    EXPECT_THROW(Bitmap(1, 1, 0, Bytes{}), std::logic_error);
    // The buffer length matches 1 x 1 x 5, so only the channel count can cause the refusal.
    EXPECT_THROW(Bitmap(1, 1, 5, Bytes(5)), std::logic_error);
    EXPECT_THROW(Bitmap(2, 2, 3, Bytes(11)), std::logic_error);
    // -1 x -1 x 1 is 1, which equals the buffer length, so the signs have to be checked apart from
    // the product.
    EXPECT_THROW(Bitmap(-1, -1, 1, Bytes(1)), std::logic_error);
    // width x height x channels overflows 64 bits: refused, not wrapped to a matching length.
    EXPECT_THROW(Bitmap(INT64_C(1) << 32, INT64_C(1) << 32, 1, Bytes{}), std::logic_error);
    EXPECT_NO_THROW(Bitmap(0, 0, 4, Bytes{}));

    // The fields are settable: operations check them again instead of indexing past the buffer.
    Bitmap changed(2, 2, 1, Bytes(4));
    changed.width = 3;
    EXPECT_THROW(changed.oriented(6), std::logic_error);
    // Again the product hides the signs: -2 x -2 x 1 is 4, exactly the bytes held.
    changed.width = -2;
    changed.height = -2;
    EXPECT_THROW(changed.splitAlpha(), std::logic_error);
}

TEST(BitmapTest, DerivedValues) {
    struct Case { int64_t channels; bool alpha; int64_t color; };
    for (auto c : {Case{1, false, 1}, Case{2, true, 1}, Case{3, false, 3}, Case{4, true, 3}}) {
        Bitmap b = numbered(5, 2, c.channels);
        EXPECT_EQ(b.hasAlpha(), c.alpha) << c.channels;
        EXPECT_EQ(b.colorChannels(), c.color) << c.channels;
        EXPECT_EQ(b.bytesPerRow(), 5 * c.channels) << c.channels;
    }
}

TEST(BitmapTest, OrientsSmallGrayRows) {
    Bitmap b(2, 1, 1, Bytes{10, 20});
    EXPECT_EQ(b.oriented(2), Bitmap(2, 1, 1, Bytes{20, 10}));
    EXPECT_EQ(b.oriented(6), Bitmap(1, 2, 1, Bytes{10, 20}));
    EXPECT_EQ(b.oriented(8), Bitmap(1, 2, 1, Bytes{20, 10}));
}

// Each orientation against the destination formula written out per pixel, on a 3 x 2 RGB bitmap.
TEST(BitmapTest, EveryOrientationMovesWholePixels) {
    const Bitmap source = numbered(3, 2, 3, Bitmap::Resolution{300, 150});
    const int64_t W = 3, H = 2;
    // Orientation 1 moves nothing and is covered with the no-ops below.
    for (int o = 2; o <= 8; ++o) {
        Bitmap result = source.oriented(o);
        // Orientations 5 to 8 exchange rows and columns, so the size and the two resolution values
        // must swap together.
        const bool swaps = o >= 5;
        EXPECT_EQ(result.width, swaps ? H : W) << o;
        EXPECT_EQ(result.height, swaps ? W : H) << o;
        EXPECT_EQ(result.channels, 3);
        ASSERT_TRUE(result.resolution);
        EXPECT_EQ(*result.resolution, swaps ? (Bitmap::Resolution{150, 300}) : (Bitmap::Resolution{300, 150})) << o;
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t x = 0; x < W; ++x) {
                int64_t col = 0, row = 0;
                // Maps source pixel (x, y) to its place in the result. For orientation 6, the top
                // left pixel (0, 0) goes to column 2 - 1 - 0 = 1 of row 0, the top right corner.
                switch (o) {
                    case 2: col = W - 1 - x; row = y; break;
                    case 3: col = W - 1 - x; row = H - 1 - y; break;
                    case 4: col = x; row = H - 1 - y; break;
                    case 5: col = y; row = x; break;
                    case 6: col = H - 1 - y; row = x; break;
                    case 7: col = H - 1 - y; row = W - 1 - x; break;
                    case 8: col = y; row = W - 1 - x; break;
                }
                for (int64_t k = 0; k < 3; ++k) {
                    // The row stride is the result's own width, which is 2 rather than 3 once the
                    // sides are swapped.
                    EXPECT_EQ(result.pixels[static_cast<size_t>((row * result.width + col) * 3 + k)],
                              source.pixels[static_cast<size_t>((y * W + x) * 3 + k)])
                        << "orientation " << o << " pixel " << x << "," << y;
                }
            }
        }
    }
}

TEST(BitmapTest, OrientationRoundTripsAndNoOps) {
    const Bitmap source = numbered(4, 3, 2, Bitmap::Resolution{300, 150});
    EXPECT_EQ(source.oriented(3).oriented(3), source);
    // 6 and 8 are opposite quarter turns, so each undoes the other; the remaining orientations
    // tested here undo themselves.
    EXPECT_EQ(source.oriented(6).oriented(8), source);
    EXPECT_EQ(source.oriented(2).oriented(2), source);
    EXPECT_EQ(source.oriented(5).oriented(5), source);
    EXPECT_EQ(source.oriented(7).oriented(7), source);
    // Values outside 2 to 8 return the bitmap unchanged instead of throwing.
    for (int o : {1, 0, 9, -6, 1000}) EXPECT_EQ(source.oriented(o), source) << o;
    const Bitmap unknown = numbered(3, 1, 1);
    EXPECT_FALSE(unknown.oriented(6).resolution);
}

TEST(BitmapTest, SplitAlpha) {
    // Opaque RGBA: colour only.
    Bitmap opaque(2, 1, 4, Bytes{1, 2, 3, 255, 4, 5, 6, 255});
    auto split = opaque.splitAlpha();
    EXPECT_EQ(split.color, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(split.alpha);

    // One alpha sample below 255 keeps the whole alpha plane.
    Bitmap translucent(2, 1, 4, Bytes{1, 2, 3, 255, 4, 5, 6, 254});
    split = translucent.splitAlpha();
    EXPECT_EQ(split.color, (Bytes{1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(split.alpha);
    EXPECT_EQ(*split.alpha, (Bytes{255, 254}));

    Bitmap grayAlpha(3, 1, 2, Bytes{9, 0, 8, 128, 7, 255});
    split = grayAlpha.splitAlpha();
    EXPECT_EQ(split.color, (Bytes{9, 8, 7}));
    // Comparing the optional directly also fails when it is empty, so no separate presence check
    // is needed.
    EXPECT_EQ(split.alpha, (Bytes{0, 128, 255}));

    Bitmap rgb(1, 1, 3, Bytes{1, 2, 3});
    split = rgb.splitAlpha();
    EXPECT_EQ(split.color, (Bytes{1, 2, 3}));
    EXPECT_FALSE(split.alpha);

    // With no pixels there is no alpha sample below 255, so the result counts as opaque.
    split = Bitmap(0, 0, 4, Bytes{}).splitAlpha();
    EXPECT_TRUE(split.color.empty());
    EXPECT_FALSE(split.alpha);
}

TEST(BitmapTest, EqualityCoversResolution) {
    Bitmap a(1, 1, 1, Bytes{5});
    Bitmap b(1, 1, 1, Bytes{5}, Bitmap::Resolution{72, 72});
    // The pixels are equal, but a missing resolution differs from a known one.
    EXPECT_NE(a, b);
    EXPECT_EQ(b, Bitmap(1, 1, 1, Bytes{5}, Bitmap::Resolution{72, 72}));
    EXPECT_NE(b, Bitmap(1, 1, 1, Bytes{5}, Bitmap::Resolution{72, 73}));
    EXPECT_NE(a, Bitmap(1, 1, 1, Bytes{6}));
}

}  // namespace
}  // namespace tarnix
