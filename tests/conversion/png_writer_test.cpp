/*
 * Encodes small bitmaps with PNGWriter and checks the bytes that come back, first with helpers
 * local to the test and then with external decoders. chunksOf cuts the output into chunks, find
 * picks one by type, and scanlines inflates the image data so that filter bytes and samples can be
 * compared directly. The CRC is recomputed without zlib, so a mistake shared with the writer
 * cannot hide. The later tests run pngcheck, ImageMagick and exiftool on files in a temporary
 * folder, so those tools must be installed for them to pass.
 */
#include "conversion/png_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "conversion/checking_tools.h"
#include "conversion/zlib.h"

namespace tarnix {
namespace {

using testing::shellQuoted;
using testing::runTool;
using testing::TemporaryFolder;

struct Chunk {
    std::string type;
    Bytes data;
    uint32_t crc = 0;
};

// Splits a PNG into its chunks, checking the framing on the way.
std::vector<Chunk> chunksOf(const Bytes& png) {
    const Bytes signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_TRUE(png.size() >= 8 && std::equal(signature.begin(), signature.end(), png.begin()));
    std::vector<Chunk> chunks;
    size_t at = 8;
    // A chunk takes 12 bytes besides its data: length, type and CRC, four bytes apiece. The loop
    // stops at the first chunk that would run past the end, leaving `at` short of the size, and
    // the check after the loop reports it.
    while (at + 12 <= png.size()) {
        const uint32_t length = readBE32(&png[at]);
        if (at + 12 + length > png.size()) break;
        Chunk chunk;
        chunk.type.assign(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8));
        chunk.data.assign(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                          png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        chunk.crc = readBE32(&png[at + 8 + length]);
        chunks.push_back(chunk);
        at += 12 + length;
    }
    EXPECT_EQ(at, png.size()) << "bytes after the last whole chunk";
    return chunks;
}

// A bit-by-bit CRC-32 (polynomial 0xEDB88320), independent of zlib.
uint32_t referenceCRC(const Bytes& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        // Shifts out the low bit and applies the polynomial if that bit was set: 0u - 1u is a mask
        // of all ones, 0u - 0u is zero.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Returns a copy of the first match, so callers may pass a temporary chunk list and keep the
// result.
std::optional<Chunk> find(const std::vector<Chunk>& chunks, const std::string& type) {
    for (const auto& chunk : chunks)
        if (chunk.type == type) return chunk;
    return std::nullopt;
}

Bytes scanlines(const Bytes& png) {
    const auto chunks = chunksOf(png);
    const auto data = find(chunks, "IDAT");
    // A missing IDAT and an IDAT that inflates to nothing both give empty bytes here, so a test
    // that cares about the difference must look for the chunk itself.
    return data ? Zlib::inflate(data->data, 1 << 24) : Bytes{};
}

TEST(PNGWriterTest, OneGrayPixelByteForByte) {
    const Bytes png = PNGWriter::encode(Bitmap(1, 1, 1, Bytes{0x80}));
    const auto chunks = chunksOf(png);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    // Width 1 and height 1 as big-endian 32-bit numbers, bit depth 8, colour type 0 for gray, then
    // zero for compression, filter method and interlacing.
    EXPECT_EQ(chunks[0].data, (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}));
    EXPECT_EQ(chunks[1].type, "IDAT");
    // The row is its filter byte, 0 for none, followed by the one sample.
    EXPECT_EQ(Zlib::inflate(chunks[1].data, 100), (Bytes{0x00, 0x80}));
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_TRUE(chunks[2].data.empty());
    // IEND has no data, so its CRC is a constant. The loop below computes it again, which also
    // ties referenceCRC to a known value.
    EXPECT_EQ(chunks[2].crc, 0xAE426082u);
    for (const auto& chunk : chunks) {
        // The CRC covers the type and the data but not the length field.
        Bytes covered = bytesOf(chunk.type);
        append(covered, chunk.data);
        EXPECT_EQ(chunk.crc, referenceCRC(covered)) << chunk.type;
    }
}

TEST(PNGWriterTest, FirstRowUnfilteredLaterRowsUp) {
    // The second row minus the first is 11-10, 22-20, 33-30 and so on, giving 1 to 6 behind filter
    // byte 2.
    Bitmap rgb(2, 2, 3, Bytes{10, 20, 30, 40, 50, 60, 11, 22, 33, 44, 55, 66});
    EXPECT_EQ(scanlines(PNGWriter::encode(rgb)),
              (Bytes{0, 10, 20, 30, 40, 50, 60, 2, 1, 2, 3, 4, 5, 6}));
    // Differences wrap modulo 256: 5 under 250 filters to 11.
    Bitmap wrap(1, 2, 1, Bytes{250, 5});
    EXPECT_EQ(scanlines(PNGWriter::encode(wrap)), (Bytes{0, 250, 2, 11}));
    // No rows: an IDAT whose zlib stream holds nothing.
    EXPECT_TRUE(scanlines(PNGWriter::encode(Bitmap(0, 0, 3, Bytes{}))).empty());
    EXPECT_TRUE(find(chunksOf(PNGWriter::encode(Bitmap(0, 0, 3, Bytes{}))), "IDAT"));
}

TEST(PNGWriterTest, ColourTypeFollowsChannels) {
    const std::map<int64_t, uint8_t> expected{{1, 0}, {2, 4}, {3, 2}, {4, 6}};
    for (auto [channels, type] : expected) {
        const auto chunks = chunksOf(PNGWriter::encode(Bitmap(1, 1, channels, Bytes(static_cast<size_t>(channels), 7))));
        ASSERT_FALSE(chunks.empty());
        // Byte 9 of IHDR is the colour type, after two 4-byte sides and the bit depth.
        EXPECT_EQ(chunks[0].data[9], type) << channels;
    }
}

TEST(PNGWriterTest, PhysicalDimensions) {
    struct Case { int64_t dpi; uint32_t perMetre; };
    // The expected value is dpi / 0.0254 rounded to nearest: 72 gives 2834.6, so 2835. The last
    // case is the largest dpi whose result still fits 32 bits, since one more adds about 39 and
    // passes 4294967295.
    for (auto c : {Case{72, 2835}, Case{96, 3780}, Case{150, 5906}, Case{300, 11811}, Case{600, 23622},
                   Case{109092169, 4294967283u}}) {
        const Bytes png = PNGWriter::encode(Bitmap(1, 1, 1, Bytes{0}, Bitmap::Resolution{c.dpi, c.dpi}));
        const auto phys = find(chunksOf(png), "pHYs");
        ASSERT_TRUE(phys) << c.dpi;
        ASSERT_EQ(phys->data.size(), 9u);
        EXPECT_EQ(readBE32(&phys->data[0]), c.perMetre) << c.dpi;
        EXPECT_EQ(readBE32(&phys->data[4]), c.perMetre) << c.dpi;
        // Unit 1 means the two numbers are pixels per metre.
        EXPECT_EQ(phys->data[8], 1);
    }
    const Bytes png = PNGWriter::encode(Bitmap(1, 1, 1, Bytes{0}, Bitmap::Resolution{300, 600}));
    // Unequal axes show that x is written before y: 0x2E23 is 11811 and 0x5C46 is 23622.
    EXPECT_EQ(find(chunksOf(png), "pHYs")->data, (Bytes{0, 0, 0x2E, 0x23, 0, 0, 0x5C, 0x46, 1}));
    // pHYs comes between IHDR and IDAT.
    const auto chunks = chunksOf(png);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[1].type, "pHYs");

    // A resolution that does not fit the 32-bit fields is left out rather than written wrapped;
    // so is one that is not positive.
    for (auto resolution : {Bitmap::Resolution{109092170, 300}, Bitmap::Resolution{300, 4294967295},
                            Bitmap::Resolution{0, 300}, Bitmap::Resolution{-72, -72}}) {
        // One bad axis is enough to drop the whole chunk, as 109092170 beside a good 300 shows.
        const Bytes odd = PNGWriter::encode(Bitmap(1, 1, 1, Bytes{0}, resolution));
        EXPECT_FALSE(find(chunksOf(odd), "pHYs")) << resolution.x << "x" << resolution.y;
    }
    EXPECT_FALSE(find(chunksOf(PNGWriter::encode(Bitmap(1, 1, 1, Bytes{0}))), "pHYs"));
}

TEST(PNGWriterTest, RefusesSidesBeyondTheFormat) {
    Bitmap wide;
    // One past the largest side PNG allows, 2^31 - 1. The fields are set directly and the other
    // side is zero, so no pixels are needed to reach the check.
    wide.width = INT64_C(1) << 31;
    wide.height = 0;
    EXPECT_THROW(PNGWriter::encode(wide), PNGWriter::TooLarge);
    Bitmap tall;
    tall.width = 0;
    // Cut to 32 bits this height would become 0, so the check has to look at the full 64-bit
    // value.
    tall.height = INT64_C(1) << 32;
    EXPECT_THROW(PNGWriter::encode(tall), PNGWriter::TooLarge);
}

// Real decoders read back every pixel and the resolution for each channel layout.
TEST(PNGWriterTest, DecodersReadWhatWasWritten) {
    TemporaryFolder folder;
    const std::string convert = std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
    const int64_t width = 7, height = 5;
    for (int64_t channels = 1; channels <= 4; ++channels) {
        Bytes pixels(static_cast<size_t>(width * height * channels));
        // 37 is odd, so the values do not repeat within 256 bytes. The largest picture has 140, so
        // a swapped or shifted sample shows up.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 + 11);
        const Bitmap bitmap(width, height, channels, pixels, Bitmap::Resolution{300, 150});
        const auto path = folder.write("image-" + std::to_string(channels) + ".png", PNGWriter::encode(bitmap));

        auto check = runTool("pngcheck -v " + shellQuoted(path));
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_NE(check.output.find("No errors detected"), std::string::npos) << check.output;
        EXPECT_NE(check.output.find("11811x5906 pixels/meter"), std::string::npos) << check.output;

        // ImageMagick decodes to RGBA; expand our samples the same way.
        const auto raw = folder.file("pixels-" + std::to_string(channels) + ".rgba");
        auto decoded = runTool(convert + " " + shellQuoted(path) + " -depth 8 rgba:" + shellQuoted(raw));
        // Must stop the test here, because without a successful conversion there may be no raw
        // file to read.
        ASSERT_EQ(decoded.status, 0) << decoded.output;
        Bytes expected;
        for (int64_t p = 0; p < width * height; ++p) {
            const uint8_t* s = &pixels[static_cast<size_t>(p * channels)];
            const bool gray = channels <= 2;
            expected.push_back(s[0]);
            expected.push_back(gray ? s[0] : s[1]);
            expected.push_back(gray ? s[0] : s[2]);
            // Alpha is the last sample of the two- and four-channel layouts; the others are
            // opaque.
            expected.push_back(channels == 2 ? s[1] : channels == 4 ? s[3] : 255);
        }
        EXPECT_EQ(testing::readFile(raw), expected) << channels << " channels";
    }
}

// A profile that fits the picture goes into an iCCP chunk before the image data: a valid name, compression
// method 0 and the profile deflated, which pngcheck accepts and exiftool reads back byte for byte. A profile of
// another colour space (RGB for gray, gray for RGB) is left out.
TEST(PNGWriterTest, AColourProfileThatFitsIsCarried) {
    TemporaryFolder folder;
    const Bytes rgb = testing::readFile(std::string(TARNIX_FIXTURES) + "/photo/rgb.icc");
    const Bytes gray = testing::readFile(std::string(TARNIX_FIXTURES) + "/photo/gray.icc");
    struct Case {
        int64_t channels;
        const Bytes* profile;
        bool carried;
    };
    for (const Case& c : {Case{3, &rgb, true}, Case{4, &rgb, true}, Case{1, &gray, true}, Case{2, &gray, true},
                          Case{1, &rgb, false}, Case{3, &gray, false}}) {
        const Bitmap bitmap(4, 3, c.channels, Bytes(static_cast<size_t>(12 * c.channels), 90));
        const Bytes png = PNGWriter::encode(bitmap, *c.profile);
        const auto chunks = chunksOf(png);
        const auto iccp = find(chunks, "iCCP");
        // Checks presence and absence alike; the cases that expect no chunk end here.
        ASSERT_EQ(iccp.has_value(), c.carried) << c.channels;
        if (!c.carried) continue;
        EXPECT_EQ(chunks.at(1).type, "iCCP") << "before the image data";
        const std::string name = "ICC profile";
        // Guards the iterator arithmetic below: the 11-character name, its zero terminator and the
        // method byte put the deflated profile at offset 13.
        ASSERT_GT(iccp->data.size(), name.size() + 2);
        EXPECT_EQ(std::string(iccp->data.begin(), iccp->data.begin() + static_cast<std::ptrdiff_t>(name.size())), name);
        EXPECT_EQ(iccp->data[name.size()], 0);
        EXPECT_EQ(iccp->data[name.size() + 1], 0) << "zlib";
        EXPECT_EQ(Zlib::inflate(Bytes(iccp->data.begin() + static_cast<std::ptrdiff_t>(name.size() + 2), iccp->data.end()),
                                1 << 20),
                  *c.profile);
        const auto path = folder.write("profile.png", png);
        const auto check = runTool("pngcheck -v " + shellQuoted(path));
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_NE(check.output.find("iCCP"), std::string::npos) << check.output;
        const auto extracted = folder.file("extracted.icc");
        ASSERT_EQ(runTool("exiftool -q -b -ICC_Profile " + shellQuoted(path) + " > " + shellQuoted(extracted)).status, 0);
        EXPECT_EQ(testing::readFile(extracted), *c.profile) << c.channels;
    }
    // An ICC header alone takes 128 bytes, so 100 cannot hold a profile.
    EXPECT_FALSE(find(chunksOf(PNGWriter::encode(Bitmap(1, 1, 3, Bytes(3, 0)), Bytes(100, 0))), "iCCP"))
        << "too short for a profile";
}

}  // namespace
}  // namespace tarnix
