// Bytes from the kernel's generator: the whole span is filled, and two draws differ.
#include "common/random_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace tarnix {
namespace {

TEST(RandomBytes, FillsWhatIsAskedAndDrawsDiffer) {
    EXPECT_TRUE(randomBytes(0).empty());
    const Bytes first = randomBytes(4096);
    const Bytes second = randomBytes(4096);
    ASSERT_EQ(first.size(), 4096u);
    EXPECT_NE(first, second);
    // 4096 bytes all zero from a working generator would be a broken fill.
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](uint8_t b) { return b != 0; }));

    // Only the span is written: the bytes around it keep their value.
    std::array<uint8_t, 48> buffer{};
    fillRandom(std::span<uint8_t>(buffer).subspan(8, 32));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 8, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(buffer.begin() + 40, buffer.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::any_of(buffer.begin() + 8, buffer.begin() + 40, [](uint8_t b) { return b != 0; }));
}

}  // namespace
}  // namespace tarnix
