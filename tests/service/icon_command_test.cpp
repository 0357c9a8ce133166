// tarnixd icon: the PNG it writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/subcommand_test_support.h"
#include "testkit/temp_dir.h"

namespace tarnix::test {
namespace {

// The bounds are probed from just outside, 15 and 2049, and a size that is no number gets the same
// message as one out of range. Each refusal ends with status 2.
TEST(IconSubcommandTest, ArgumentsItCannotUseEndItBeforeAnythingIsSent) {
    expectRefusals({
        {"icon", 2, "tarnixd: icon needs --output FILE.png"},
        {"icon --output", 2, "tarnixd: --output needs a path"},
        {"icon --size 15 --output x.png", 2, "tarnixd: --size must be 16 to 2048"},
        {"icon --size 2049 --output x.png", 2, "tarnixd: --size must be 16 to 2048"},
        {"icon --size big --output x.png", 2, "tarnixd: --size must be 16 to 2048"},
    });
}

TEST(IconSubcommandTest, DrawsPNGsOfTheSizeAskedFor) {
    const TempDir dir("tarnix-icon");
    // 16 and 2048 are the smallest and largest sizes accepted, so both ends of the range are
    // drawn.
    for (const int size : {16, 512, 2048}) {
        const std::filesystem::path file = dir / ("icon-" + std::to_string(size) + ".png");
        const auto result = tarnixd("icon --size " + std::to_string(size) + " --inset --output " + file.string());
        ASSERT_EQ(result.status, 0) << result.output;
        std::ifstream in(file, std::ios::binary);
        // Width and height are the first fields of a PNG's IHDR chunk, at bytes 16 and 20, so 24
        // bytes reach just past both. A file that cannot be read leaves the zeros, which fail the
        // signature check.
        std::string header(24, '\0');
        in.read(header.data(), 24);
        ASSERT_EQ(header.substr(1, 3), "PNG");
        // Each byte goes through uint8_t first, because a signed char of 0x80 or more would spread
        // its sign over the higher bytes. For 512 the bytes are 00 00 02 00, giving 2 << 8.
        auto bigEndian = [&](size_t at) {
            return (static_cast<uint32_t>(static_cast<uint8_t>(header[at])) << 24) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(header[at + 1])) << 16) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(header[at + 2])) << 8) |
                   static_cast<uint32_t>(static_cast<uint8_t>(header[at + 3]));
        };
        EXPECT_EQ(bigEndian(16), static_cast<uint32_t>(size));
        EXPECT_EQ(bigEndian(20), static_cast<uint32_t>(size));
    }
}

}  // namespace
}  // namespace tarnix::test
