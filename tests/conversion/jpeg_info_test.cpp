#include "conversion/jpeg_info.h"

#include <gtest/gtest.h>

#include <string>

#include "conversion/checking_tools.h"

namespace tarnix {
namespace {

using testing::shellQuoted;
using testing::runTool;
using testing::TemporaryFolder;

Bytes fixture(const std::string& name) {
    Bytes data = testing::conversionFixture(name);
    EXPECT_FALSE(data.empty()) << name;
    return data;
}

// The plain fixture without its JFIF segment, so that it starts FF D8 FF DB.
Bytes withoutJFIF() {
    Bytes plain = fixture("rgb-plain.jpg");
    Bytes out(plain.begin(), plain.begin() + 2);
    out.insert(out.end(), plain.begin() + 20, plain.end());
    return out;
}

Bytes inserted(const Bytes& jpeg, size_t at, const Bytes& segment) {
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
    append(out, segment);
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return out;
}

// The positions where two equally long buffers differ.
std::vector<size_t> differences(const Bytes& a, const Bytes& b) {
    std::vector<size_t> at;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) at.push_back(i);
    return at;
}

TEST(JPEGInfoTest, ReadsHeaderFacts) {
    struct Case {
        std::string file;
        int64_t components;
        std::optional<JPEGInfo::DPI> dpi;
        int orientation;
        bool adobeInverted;
        bool hasEXIF;
    };
    const Case cases[] = {
        {"gray-300dpi.jpg", 1, JPEGInfo::DPI{300, 300}, 1, false, false},
        {"rgb-118dpcm.jpg", 3, JPEGInfo::DPI{300, 300}, 1, false, false},  // dots per centimetre
        {"rgb-plain.jpg", 3, std::nullopt, 1, false, false},                 // units 0, density 1:1
        {"cmyk-adobe.jpg", 4, std::nullopt, 1, true, false},
        {"exif-be-6.jpg", 3, std::nullopt, 6, false, true},
        {"exif-le-6.jpg", 3, std::nullopt, 6, false, true},
    };
    for (const auto& c : cases) {
        auto info = JPEGInfo::read(fixture(c.file));
        ASSERT_TRUE(info) << c.file;
        EXPECT_EQ(info->width, 16) << c.file;
        EXPECT_EQ(info->height, 8) << c.file;
        EXPECT_EQ(info->components, c.components) << c.file;
        EXPECT_EQ(info->bitsPerComponent, 8) << c.file;
        EXPECT_EQ(info->dpi, c.dpi) << c.file;
        EXPECT_EQ(info->orientation, c.orientation) << c.file;
        EXPECT_EQ(info->adobeInverted, c.adobeInverted) << c.file;
        EXPECT_EQ(info->hasEXIF, c.hasEXIF) << c.file;
        const auto shown = info->displaySize();
        EXPECT_EQ(shown, c.orientation >= 5 ? (JPEGInfo::Size{8, 16}) : (JPEGInfo::Size{16, 8})) << c.file;
    }
}

TEST(JPEGInfoTest, RefusesWhatIsNotAReadableJPEG) {
    EXPECT_FALSE(JPEGInfo::read(Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0x00}));
    EXPECT_FALSE(JPEGInfo::read(Bytes{0xFF, 0xD9, 0xFF, 0xD8, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(JPEGInfo::read(Bytes{}));
    EXPECT_FALSE(JPEGInfo::read(bytesOf("%PDF-1.4 not a picture")));

    // A segment that claims to run past the end hides the frame header behind it.
    Bytes plain = fixture("rgb-plain.jpg");
    Bytes overrun = inserted(plain, 2, Bytes{0xFF, 0xE2, 0xFF, 0xF0, 'x'});
    EXPECT_FALSE(JPEGInfo::read(overrun));

    // A length below 2 ends the scan before the frame header.
    EXPECT_FALSE(JPEGInfo::read(inserted(plain, 2, Bytes{0xFF, 0xE3, 0x00, 0x01})));

    // Frame header with zero width, and with 2 components.
    Bytes sof = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0x00, 0x08, 0x00, 0x00, 3, 1, 0x11, 0};
    EXPECT_FALSE(JPEGInfo::read(sof));
    sof[10] = 0x10;
    sof[11] = 2;
    EXPECT_FALSE(JPEGInfo::read(sof));
    sof[11] = 3;
    auto bare = JPEGInfo::read(sof);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->width, 16);
    EXPECT_EQ(bare->height, 8);
}

TEST(JPEGInfoTest, AdobeSegmentMattersOnlyForFourComponents) {
    const Bytes adobe = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1};
    auto info = JPEGInfo::read(inserted(fixture("rgb-plain.jpg"), 2, adobe));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->adobeInverted);
}

TEST(JPEGInfoTest, JFIFDensities) {
    struct Case { uint8_t units; uint16_t x, y; std::optional<JPEGInfo::DPI> dpi; };
    const Case cases[] = {
        {1, 300, 150, JPEGInfo::DPI{300, 150}}, {2, 118, 59, JPEGInfo::DPI{300, 150}},
        {0, 300, 300, std::nullopt}, {1, 1, 1, std::nullopt}, {1, 300, 1, std::nullopt}, {3, 300, 300, std::nullopt},
    };
    const Bytes base = withoutJFIF();
    for (const auto& c : cases) {
        const Bytes app0 = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, c.units,
                            static_cast<uint8_t>(c.x >> 8), static_cast<uint8_t>(c.x),
                            static_cast<uint8_t>(c.y >> 8), static_cast<uint8_t>(c.y), 0, 0};
        auto info = JPEGInfo::read(inserted(base, 2, app0));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->dpi, c.dpi) << int(c.units) << " " << c.x << "/" << c.y;
    }
}

TEST(JPEGInfoTest, ExifOrientationFromTIFFBlock) {
    // Little-endian block with two entries, the orientation second.
    const Bytes little = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 2, 0,
                          0x0F, 0x01, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                          0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0};
    EXPECT_EQ(JPEGInfo::exifOrientation(little), 6);
    Bytes nine = little;
    nine[30] = 9;
    EXPECT_EQ(JPEGInfo::exifOrientation(nine), std::nullopt);
    EXPECT_EQ(JPEGInfo::exifOrientation(Bytes(little.begin(), little.begin() + 7)), std::nullopt);
    Bytes farIFD = little;
    farIFD[4] = 0xF0;
    EXPECT_EQ(JPEGInfo::exifOrientation(farIFD), std::nullopt);
    Bytes hugeIFD = little;
    hugeIFD[4] = hugeIFD[5] = hugeIFD[6] = hugeIFD[7] = 0xFF;
    EXPECT_EQ(JPEGInfo::exifOrientation(hugeIFD), std::nullopt);
    // The entry count claims more entries than the block holds: the walk stops at the end.
    Bytes manyEntries = little;
    manyEntries[8] = 0xFF;
    manyEntries[9] = 0xFF;
    EXPECT_EQ(JPEGInfo::exifOrientation(manyEntries), 6);
    manyEntries[22] = 0;  // no orientation tag any more
    EXPECT_EQ(JPEGInfo::exifOrientation(manyEntries), std::nullopt);

    // In a file, a value of 9 leaves the orientation at 1 while EXIF is present.
    Bytes jpeg = JPEGInfo::addingOrientation(6, fixture("rgb-plain.jpg"));
    jpeg[20 + 29] = 9;
    auto info = JPEGInfo::read(jpeg);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->orientation, 1);
    EXPECT_TRUE(info->hasEXIF);
}

TEST(JPEGInfoTest, AddingOrientationInsertsAfterJFIFOrSOI) {
    const Bytes plain = fixture("rgb-plain.jpg");
    const Bytes segment = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0, 0, 8,
                           0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(JPEGInfo::addingOrientation(6, plain), inserted(plain, 20, segment));
    const Bytes bare = withoutJFIF();
    ASSERT_EQ(bare[3], 0xDB);
    EXPECT_EQ(JPEGInfo::addingOrientation(6, bare), inserted(bare, 2, segment));
    for (const Bytes& source : {plain, bare}) {
        auto info = JPEGInfo::read(JPEGInfo::addingOrientation(6, source));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->orientation, 6);
        EXPECT_TRUE(info->hasEXIF);
    }
    // Unchanged: orientation outside 2...8, not a JPEG, already EXIF.
    for (int o : {1, 0, 9, -1}) EXPECT_EQ(JPEGInfo::addingOrientation(o, plain), plain) << o;
    EXPECT_EQ(JPEGInfo::addingOrientation(6, bytesOf("not a jpeg")), bytesOf("not a jpeg"));
    const Bytes exif = fixture("exif-be-6.jpg");
    EXPECT_EQ(JPEGInfo::addingOrientation(3, exif), exif);
}

TEST(JPEGInfoTest, SettingOrientationOverwritesTheTagInPlace) {
    struct Case { std::string file; Bytes written; };
    for (const auto& c : {Case{"exif-be-6.jpg", Bytes{0, 3}}, Case{"exif-le-6.jpg", Bytes{3, 0}}}) {
        const Bytes original = fixture(c.file);
        const auto location = JPEGInfo::orientationTagLocation(original);
        ASSERT_TRUE(location) << c.file;
        EXPECT_EQ(location->littleEndian, c.file == "exif-le-6.jpg");
        const Bytes changed = JPEGInfo::settingOrientation(3, original);
        ASSERT_EQ(changed.size(), original.size());
        const auto at = differences(original, changed);
        ASSERT_EQ(at.size(), 1u) << c.file;  // 6 -> 3 changes the one non-zero byte
        EXPECT_EQ(Bytes(changed.begin() + static_cast<std::ptrdiff_t>(location->offset),
                        changed.begin() + static_cast<std::ptrdiff_t>(location->offset + 2)),
                  c.written);
        EXPECT_EQ(JPEGInfo::read(changed)->orientation, 3);
    }
    const Bytes plain = fixture("rgb-plain.jpg");
    EXPECT_EQ(JPEGInfo::settingOrientation(1, plain), plain);
    EXPECT_EQ(JPEGInfo::settingOrientation(0, fixture("exif-be-6.jpg")), fixture("exif-be-6.jpg"));
    EXPECT_EQ(JPEGInfo::settingOrientation(9, plain), plain);
    EXPECT_EQ(JPEGInfo::settingOrientation(5, plain), JPEGInfo::addingOrientation(5, plain));
}

// EXIF segments whose IFD or entries point past the segment: nothing outside the segment is ever taken
// for the tag, so the picture and the other segments are never overwritten.
TEST(JPEGInfoTest, OrientationWalkStaysInsideTheExifSegment) {
    for (std::string name : {"exif-ifd-outside-segment.jpg", "exif-entries-outside-segment.jpg"}) {
        const Bytes original = fixture(name);
        auto info = JPEGInfo::read(original);
        ASSERT_TRUE(info) << name;
        EXPECT_TRUE(info->hasEXIF);
        EXPECT_EQ(info->orientation, 1) << name;
        EXPECT_FALSE(JPEGInfo::orientationTagLocation(original)) << name;
        for (int o = 1; o <= 8; ++o) EXPECT_EQ(JPEGInfo::settingOrientation(o, original), original) << name << " " << o;
    }

    // A segment too short for its TIFF header, and a zero entry count.
    const Bytes plain = fixture("rgb-plain.jpg");
    const Bytes shortSegment = {0xFF, 0xE1, 0x00, 0x0A, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M'};
    EXPECT_FALSE(JPEGInfo::orientationTagLocation(inserted(plain, 20, shortSegment)));
    const Bytes noEntries = {0xFF, 0xE1, 0x00, 0x12, 'E', 'x', 'i', 'f', 0, 0,
                             'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 0};
    EXPECT_FALSE(JPEGInfo::orientationTagLocation(inserted(plain, 20, noEntries)));
    // The tag found inside the segment still works when the segment is exactly big enough.
    const Bytes added = JPEGInfo::addingOrientation(4, plain);
    const auto location = JPEGInfo::orientationTagLocation(added);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->offset, 20u + 28u);
    EXPECT_FALSE(location->littleEndian);
}

// exiftool, an independent reader, agrees with every orientation we write, and the picture still decodes.
TEST(JPEGInfoTest, ExiftoolReadsTheWrittenOrientation) {
    TemporaryFolder folder;
    for (std::string name : {"rgb-plain.jpg", "exif-be-6.jpg", "exif-le-6.jpg", "gray-300dpi.jpg"}) {
        const bool hadEXIF = JPEGInfo::read(fixture(name))->hasEXIF;
        std::string paths;
        std::string expectedOrientations;
        std::string expectedSizes;
        for (int o = 1; o <= 8; ++o) {
            const Bytes written = JPEGInfo::settingOrientation(o, fixture(name));
            EXPECT_EQ(JPEGInfo::read(written)->orientation, o) << name;
            paths += " " + shellQuoted(folder.write(std::to_string(o) + "-" + name, written));
            // Orientation 1 on a JPEG without EXIF leaves it without EXIF ("-" in exiftool's table).
            expectedOrientations += (o == 1 && !hadEXIF ? "-" : std::to_string(o)) + "\n";
            expectedSizes += "16 8\n";
        }
        auto result = runTool("exiftool -T -n -Orientation" + paths);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output, expectedOrientations) << name;
        auto decoded = runTool("identify -format '%w %h\\n'" + paths);
        EXPECT_EQ(decoded.status, 0) << decoded.output;
        EXPECT_EQ(decoded.output, expectedSizes) << name;
    }
}

// A profile larger than one segment holds is split over numbered APP2 segments, placed after the JFIF and EXIF
// segments, which exiftool joins back into the same bytes; ImageMagick still decodes the picture. A JPEG that
// has a profile, and a profile too large for any JPEG, leave the JPEG as it is.
TEST(JPEGInfoTest, ICCProfilesAreEmbeddedInNumberedSegments) {
    TemporaryFolder folder;
    Bytes profile(150'000);
    for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(i * 7 + i / 256);
    // The header's size and signature and an empty tag table, which readers check.
    for (size_t k = 0; k < 4; ++k) {
        profile[k] = static_cast<uint8_t>(profile.size() >> (24 - 8 * k));
        profile[36 + k] = static_cast<uint8_t>("acsp"[k]);
        profile[128 + k] = 0;
    }
    for (std::string name : {"rgb-plain.jpg", "exif-be-6.jpg"}) {
        const Bytes jpeg = fixture(name);
        const Bytes written = JPEGInfo::addingICCProfile(profile, jpeg);
        const auto info = JPEGInfo::read(written);
        ASSERT_TRUE(info) << name;
        EXPECT_TRUE(info->hasICCProfile);
        EXPECT_EQ(info->orientation, JPEGInfo::read(jpeg)->orientation);
        // The segments in order: APP0/APP1 as they were, then three APP2 numbered 1 to 3 of 3.
        std::vector<std::pair<uint8_t, std::string>> segments;
        for (size_t at = 2; at + 4 <= written.size() && written[at + 1] != 0xDA;) {
            const size_t length = readBE16(&written[at + 2]);
            std::string detail;
            if (written[at + 1] == 0xE2) detail = std::to_string(written[at + 16]) + "/" + std::to_string(written[at + 17]);
            segments.emplace_back(written[at + 1], detail);
            at += 2 + length;
        }
        size_t firstICC = 0;
        while (firstICC < segments.size() && segments[firstICC].first != 0xE2) ++firstICC;
        for (size_t k = 0; k < firstICC; ++k) EXPECT_TRUE(segments[k].first == 0xE0 || segments[k].first == 0xE1) << name;
        ASSERT_LE(firstICC + 3, segments.size());
        EXPECT_EQ(segments[firstICC].second, "1/3");
        EXPECT_EQ(segments[firstICC + 1].second, "2/3");
        EXPECT_EQ(segments[firstICC + 2].second, "3/3");

        const auto path = folder.write("icc-" + name, written);
        const auto joined = folder.write("joined-" + name + ".icc", Bytes{});
        ASSERT_EQ(runTool("exiftool -q -q -b -ICC_Profile " + shellQuoted(path) + " 2>/dev/null > " + shellQuoted(joined)).status, 0);
        EXPECT_EQ(testing::readFile(joined), profile) << name;
        EXPECT_EQ(runTool("identify -format '%w %h' " + shellQuoted(path)).output, "16 8") << name;

        EXPECT_EQ(JPEGInfo::addingICCProfile(Bytes(100, 1), written), written);
    }
    const Bytes jpeg = fixture("rgb-plain.jpg");
    EXPECT_EQ(JPEGInfo::addingICCProfile(Bytes(JPEGInfo::kMaxICCProfileBytes + 1, 1), jpeg), jpeg);
    EXPECT_EQ(JPEGInfo::addingICCProfile(Bytes{}, jpeg), jpeg);
}

}  // namespace
}  // namespace tarnix
