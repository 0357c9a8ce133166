/*
 * Checks the rules that printer configuration applies to its input: recognising a document format
 * from its first bytes, reading paper dimensions out of PWG media names, storing the resource
 * path, choosing the default media and parsing UUIDs. Most tests are tables of an input and an
 * optional result, where an empty optional means the input must be refused. They share no state;
 * readFixture() supplies real documents, and configuration() builds a printer from the three
 * settings that matter here.
 */
#include "printer/printer_configuration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tarnix {
namespace {

// Opens in binary mode so that no byte is translated. A missing file is recorded as a failure and
// gives empty bytes; a fatal assertion can't be used in a function that returns a value.
Bytes readFixture(const std::string& name) {
    std::ifstream in(std::string(TARNIX_FIXTURES) + "/printer/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fixes everything but the path, the media and the default name, which are taken by value and
// moved on.
PrinterConfiguration configuration(std::string path, std::vector<MediaSize> media, std::string defaultName) {
    return PrinterConfiguration("Office", UUID{}, "", "Tarnix", std::move(path), 8631, {"application/pdf"},
                                std::move(media), std::move(defaultName), {0, 635}, 635, true, 300);
}

TEST(DocumentFormat, DetectsRealDocumentsByTheirFirstBytes) {
    struct Case {
        const char* file;
        std::optional<std::string> format;
    };
    // The two PWG files start with different byte orders of the same signature, and both must be
    // recognised. The text file shows that unknown content gives no format rather than a default
    // one.
    const Case cases[] = {
        {"page.pdf", "application/pdf"},     {"page.jpg", "image/jpeg"},
        {"page.urf", "image/urf"},           {"page.pwg", "image/pwg-raster"},
        {"page-le.pwg", "image/pwg-raster"}, {"README.md", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DocumentFormat::detect(readFixture(c.file)), c.format) << c.file;
}

TEST(DocumentFormat, SignaturesMustBeCompleteAndAtTheStart) {
    struct Case {
        std::string bytes;
        std::optional<std::string> format;
    };
    // Pairs of cases mark the limits: UNIRAS is one byte short and UNIRAST is enough. A hex escape
    // takes in every hex digit that follows it, so the text after \xE0 has to begin with a letter
    // such as x.
    const Case cases[] = {
        {"", std::nullopt},
        {"%PD", std::nullopt},
        {"UNIRAS", std::nullopt},
        {"UNIRAST", "image/urf"},
        {std::string("UNIRAST\x01", 8), "image/urf"},
        {"\xFF\xD8\xFF\xE0xyz", "image/jpeg"},
        {"\xFF\xD8", std::nullopt},
        {"RaS2", "image/pwg-raster"},
        {"2SaRanything", "image/pwg-raster"},
        {"RaS3", std::nullopt},
        {" %PDF-1.7", std::nullopt},
        {"%PDF-1.7 and much more than eight bytes", "application/pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(DocumentFormat::detect(bytesOf(c.bytes)), c.format) << c.bytes;
}

TEST(DocumentFormat, FileExtensionMatchesExactly) {
    EXPECT_EQ(DocumentFormat::fileExtension("application/pdf"), "pdf");
    EXPECT_EQ(DocumentFormat::fileExtension("image/jpeg"), "jpg");
    EXPECT_EQ(DocumentFormat::fileExtension("image/urf"), "urf");
    EXPECT_EQ(DocumentFormat::fileExtension("image/pwg-raster"), "pwg");
    EXPECT_EQ(DocumentFormat::fileExtension("application/octet-stream"), "bin");
    // The comparison is case-sensitive, so this falls through to bin, the same extension as for
    // application/octet-stream.
    EXPECT_EQ(DocumentFormat::fileExtension("image/JPEG"), "bin");
}

TEST(MediaSize, DimensionsFromPWGNames) {
    struct Case {
        std::string name;
        std::optional<std::pair<double, double>> millimetres;
    };
    // The last non-empty part between underscores must be two numbers joined by x and ending in in
    // or mm. Inches are multiplied by 25.4, so 8.5x11in gives 215.9 by 279.4. The limits apply in
    // points: 200 in times 72 is exactly 14400 and passes, while 200.1 in is 14407.2 and is
    // refused.
    const Case cases[] = {
        {"na_letter_8.5x11in", std::make_pair(215.9, 279.4)},
        {"iso_a4_210x297mm", std::make_pair(210.0, 297.0)},
        {"na_index-4x6_4x6in", std::make_pair(101.6, 152.4)},
        {"8.5x11in", std::make_pair(215.9, 279.4)},
        {"__iso_a4__210x297mm_", std::make_pair(210.0, 297.0)},
        {"custom_4x6", std::nullopt},
        {"na_10x20cm", std::nullopt},
        {"na_1x2x3mm", std::nullopt},
        {"na_x11in", std::nullopt},
        {"na_8.5xin", std::nullopt},
        {"na_8.5x11.in", std::make_pair(215.9, 279.4)},
        {"na_8,5x11in", std::nullopt},
        {"", std::nullopt},
        {"___", std::nullopt},
        // Sizes from clients are bounded: finite, from 1 to 14400 points on each side.
        {"custom_infxinfin", std::nullopt},
        {"custom_nanx11in", std::nullopt},
        {"custom_1e999x11in", std::nullopt},
        {"custom_-8.5x11in", std::nullopt},
        {"custom_0x11in", std::nullopt},
        {"custom_0.3x100mm", std::nullopt},   // 0.85 pt
        {"custom_0.36x100mm", std::make_pair(0.36, 100.0)},  // 1.02 pt
        {"custom_200x200in", std::make_pair(5080.0, 5080.0)},  // exactly 14400 pt
        {"custom_5080x100mm", std::make_pair(5080.0, 100.0)},
        {"custom_200.1x10in", std::nullopt},
        {"custom_5081x100mm", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = MediaSize::dimensionsInMillimeters(c.name);
        // Fatal, because the comparisons below dereference both optionals. When both are empty,
        // the case is done.
        ASSERT_EQ(got.has_value(), c.millimetres.has_value()) << c.name;
        if (!got) continue;
        // The tolerance absorbs floating-point error from the conversion of inches.
        EXPECT_NEAR(got->first, c.millimetres->first, 1e-9) << c.name;
        EXPECT_NEAR(got->second, c.millimetres->second, 1e-9) << c.name;
    }
}

TEST(MediaSize, StandardSizesInAdvertisingOrder) {
    // Has to come before the indexing below, which doesn't check its range.
    ASSERT_EQ(MediaSize::standard.size(), 6u);
    EXPECT_EQ(MediaSize::standard[0], MediaSize::letter);
    EXPECT_EQ(MediaSize::standard[2], MediaSize("iso_a4_210x297mm", 21000, 29700, false));
    EXPECT_EQ(MediaSize::standard[5], MediaSize("na_5x7_5x7in", 12700, 17780, true));
    EXPECT_TRUE(MediaSize::photo4x6.isPhoto);
    // The photo flag takes part in equality, so two sizes with the same name and dimensions can
    // still differ.
    EXPECT_NE(MediaSize::a4, MediaSize("iso_a4_210x297mm", 21000, 29700, true));
}

TEST(PrinterConfiguration, ResourcePathIsStoredWithoutOuterSlashes) {
    // Any number of slashes is stripped at either end, so /// becomes empty, but a double slash
    // inside the path is kept.
    EXPECT_EQ(configuration("/ipp/print/", {}, "").resourcePath, "ipp/print");
    EXPECT_EQ(configuration("///", {}, "").resourcePath, "");
    EXPECT_EQ(configuration("ipp//print", {}, "").resourcePath, "ipp//print");
    EXPECT_FALSE(configuration("x", {}, "").requiresPassword);
}

TEST(PrinterConfiguration, DefaultMediaFallsBackToFirstThenLetter) {
    EXPECT_EQ(configuration("p", MediaSize::standard, "iso_a4_210x297mm").defaultMedia(), MediaSize::a4);
    // Names are compared with their case. This one isn't found, so the result is the first of the
    // standard sizes, which is letter.
    EXPECT_EQ(configuration("p", MediaSize::standard, "ISO_A4_210x297mm").defaultMedia(), MediaSize::letter);
    // The first of the configured media wins over letter, which is used only when the list is
    // empty.
    EXPECT_EQ(configuration("p", {MediaSize::a5, MediaSize::a4}, "nope").defaultMedia(), MediaSize::a5);
    EXPECT_EQ(configuration("p", {}, "iso_a4_210x297mm").defaultMedia(), MediaSize::letter);
}

TEST(UUID, ParsesAndPrintsTheHyphenatedForm) {
    auto uuid = UUID::parse("e621e1f8-c36c-495a-93fc-0C247A3E6E5F");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(uuid->lowercaseString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    // In order: empty, no hyphens, a digit that isn't hexadecimal, a hyphen one place too late,
    // and one digit too many.
    for (const char* bad : {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5g",
                            "e621e1f8-c36c-495a-93fc0-c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f0"}) {
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    }
    UUID a = UUID::random(), b = UUID::random();
    EXPECT_NE(a, b);
    // Index 14 is the version digit: eight digits, a hyphen, four digits and another hyphen come
    // before it. Random UUIDs are version 4.
    EXPECT_EQ(a.uuidString()[14], '4');
    EXPECT_EQ(UUID::parse(a.uuidString()), a);
}

}  // namespace
}  // namespace tarnix
