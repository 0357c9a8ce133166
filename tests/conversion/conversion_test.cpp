// Conversion to PDF: page sizes from media names, raster page sizes, JPEG placement, and refusals.
#include "conversion/conversion.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <system_error>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "conversion/jpeg_info.h"
#include "conversion/raster_decoder.h"
#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

bool contains(const Bytes& data, const std::string& text) {
    return stringOf(data).find(text) != std::string::npos;
}

// A PWG job of white gray pages, each width × height at the
// given resolution.
struct Page {
    uint32_t width;
    uint32_t height;
    uint32_t xResolution;
    uint32_t yResolution;
};

Bytes pwgJob(const std::vector<Page>& pages) {
    Bytes out = bytesOf("RaS2");
    for (const Page& page : pages) {
        Bytes header(1796, 0);
        const auto put = [&](size_t offset, uint32_t value) {
            Bytes be;
            appendBE32(be, value);
            std::copy(be.begin(), be.end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
        };
        put(276, page.xResolution);
        put(280, page.yResolution);
        put(372, page.width);
        put(376, page.height);
        put(384, 8);
        put(388, 8);
        put(400, 18);
        append(out, header);
        // Blank lines, each repeated 256 times, for every row of the page.
        for (uint32_t row = 0; row < page.height; row += 256) append(out, Bytes{0xFF, 0x80});
    }
    return out;
}

// The header segments of a baseline JPEG (no scan data: the conversion reads headers only): optional
// JFIF density in dots per inch, a frame of width × height with three components, and an EXIF
// orientation when it is not 1.
Bytes jpegHeaders(int width, int height, int orientation = 1, std::optional<std::pair<int, int>> dpi = {}) {
    Bytes out = {0xFF, 0xD8};
    if (dpi) {
        append(out, Bytes{0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x02, 0x01});
        appendBE16(out, static_cast<uint16_t>(dpi->first));
        appendBE16(out, static_cast<uint16_t>(dpi->second));
        append(out, Bytes{0x00, 0x00});
    }
    append(out, Bytes{0xFF, 0xC0, 0x00, 0x11, 0x08});
    appendBE16(out, static_cast<uint16_t>(height));
    appendBE16(out, static_cast<uint16_t>(width));
    append(out, Bytes{0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
    append(out, Bytes{0xFF, 0xD9});
    if (orientation != 1) out = JPEGInfo::addingOrientation(orientation, out);
    return out;
}

TEST(ConversionTest, PageSizeFromMediaNames) {
    struct Case {
        std::string name;
        std::optional<PDFRect> size;
    };
    const std::vector<Case> cases = {
        {"na_letter_8.5x11in", PDFRect{0, 0, 612, 792}},
        {"iso_a4_210x297mm", PDFRect{0, 0, 210 * (72 / 25.4), 297 * (72 / 25.4)}},
        {"8.5x11in", PDFRect{0, 0, 612, 792}},
        {"na_index-4x6_4x6in", PDFRect{0, 0, 288, 432}},
        {"__na_letter__8.5x11in__", PDFRect{0, 0, 612, 792}},
        {"custom_8.5xx11in", PDFRect{0, 0, 612, 792}},
        {"na_letter", std::nullopt},
        {"iso_a4_210x297", std::nullopt},
        {"iso_a4_0x297mm", std::nullopt},
        {"na_letter_8.5x11IN", std::nullopt},
        {"na_10x20cm", std::nullopt},
        {"na_1x2x3mm", std::nullopt},
        {"na_8.5in", std::nullopt},
        {"na_ax11in", std::nullopt},
        {"na_8.5ax11in", std::nullopt},
        {"na_-8.5x11in", std::nullopt},
        {"", std::nullopt},
        {"___", std::nullopt},
        {"in", std::nullopt},
        // Limits: sides from 1 to 14,400 points only.
        {"custom_200x200in", PDFRect{0, 0, 14400, 14400}},
        {"custom_5080x5080mm", PDFRect{0, 0, 14400, 14400}},  // the same size in millimetres
        {"custom_5081x100mm", std::nullopt},
        {"custom_200.01x11in", std::nullopt},
        {"custom_1x1mm", PDFRect{0, 0, 72 / 25.4, 72 / 25.4}},
        {"custom_0.3x10mm", std::nullopt},
        {"custom_0.01x11in", std::nullopt},
        // A client's name must never bring infinities or non-numbers into a PDF.
        {"custom_infx11in", std::nullopt},
        {"custom_8.5xinfin", std::nullopt},
        {"custom_nanx11in", std::nullopt},
        {"custom_1e999x11in", std::nullopt},
        {"custom_8.5x1e999mm", std::nullopt},
        {"custom_1e308x1e308in", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Conversion::pageSize(c.name), c.size);
    }
    // The A4 size as a PDF writes it.
    const auto a4 = Conversion::pageSize("iso_a4_210x297mm");
    ASSERT_TRUE(a4);
    EXPECT_EQ(PDFWriter::number(a4->width), "595.2756");
    EXPECT_EQ(PDFWriter::number(a4->height), "841.8898");
}

TEST(ConversionTest, RasterPagesAreSizedByTheirResolution) {
    const Bytes pdf = Conversion::rasterToPDF(pwgJob({
        {2550, 3300, 300, 300},  // US Letter
        {2550, 3300, 600, 600},
        {300, 300, 300, 150},
        {600, 300, 0, 0},  // no resolution: 300 dpi
    }), std::string("Job 7"));
    EXPECT_TRUE(contains(pdf, "/MediaBox [0 0 612 792]"));
    EXPECT_TRUE(contains(pdf, "/MediaBox [0 0 306 396]"));
    EXPECT_TRUE(contains(pdf, "/MediaBox [0 0 72 144]"));
    EXPECT_TRUE(contains(pdf, "/MediaBox [0 0 144 72]"));
    EXPECT_TRUE(contains(pdf, "q 612 0 0 792 0 0 cm /Im0 Do Q"));
    EXPECT_TRUE(contains(pdf, "/Count 4"));
    EXPECT_TRUE(contains(pdf, "/Title <FEFF004A006F006200200037>"));
    EXPECT_TRUE(contains(pdf, "/Width 2550 /Height 3300 /ColorSpace /DeviceGray"));
}

// The file written as it is made is the same file as the one made in memory, page for page; the caller is told
// how far into the raster each finished page reached, so a mapped input can be let go of behind it.
TEST(ConversionTest, RasterToAFileIsTheSameFileWrittenAsItIsMade) {
    // 2550 x 3300 gray: 8 MiB of samples a page, so each page's stream is compressed in pieces.
    const Bytes raster = pwgJob({{2550, 3300, 300, 300}, {300, 300, 300, 300}, {2550, 3300, 300, 300}});
    const Bytes inMemory = Conversion::rasterToPDF(raster, std::string("Scan"));

    const test::TempDir folder("tarnix-conversion");
    const std::filesystem::path path = folder.path() / "out.pdf";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<size_t> reached;
    Conversion::rasterToPDF(raster, fd, std::string("Scan"), [&](size_t read) { reached.push_back(read); });
    ::close(fd);
    EXPECT_EQ(test::readBytes(path), inMemory);
    ASSERT_EQ(reached.size(), 3u);
    EXPECT_LT(reached[0], reached[1]);
    EXPECT_LT(reached[1], reached[2]);
    EXPECT_EQ(reached[2], raster.size());

    // A file that cannot be written to fails the conversion rather than leaving a short PDF unsaid.
    const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_THROW(Conversion::rasterToPDF(raster, readOnly), std::system_error);
    ::close(readOnly);
}

TEST(ConversionTest, RefusesWhatIsNotRasterOrJPEG) {
    const auto rasterError = [](const Bytes& data) -> std::string {
        try {
            Conversion::rasterToPDF(data);
        } catch (const RasterError& error) {
            return error.what();
        }
        return "no error";
    };
    EXPECT_EQ(rasterError(bytesOf("RaS2")), "not Apple or PWG raster data");
    EXPECT_EQ(rasterError(bytesOf("%PDF-1.4\n")), "not Apple or PWG raster data");
    Bytes twoPages = pwgJob({{10, 10, 72, 72}});
    twoPages.push_back(1);  // a second header cut short after page 1: no PDF at all
    EXPECT_EQ(rasterError(twoPages), "page 2 header is cut short");

    try {
        Conversion::jpegToPDF(bytesOf("RaS2 and more bytes"), std::nullopt, 18);
        ADD_FAILURE() << "no error";
    } catch (const RasterError& error) {
        EXPECT_EQ(error, RasterError::unsupported("JPEG headers could not be read"));
        EXPECT_STREQ(error.what(), "unsupported raster: JPEG headers could not be read");
    }
}

TEST(ConversionTest, PagesOutsideThePageSizeBoundsAreRefused) {
    // A raster page is sized by its resolution and a JPEG by its density, both from the file: a hostile
    // header gives sides of 0 or millions of points, which PDF readers refuse to open.
    const auto rasterError = [](const Bytes& data) -> std::string {
        try {
            Conversion::rasterToPDF(data);
        } catch (const RasterError& error) {
            EXPECT_EQ(error.kind, RasterError::Kind::unsupported);
            return error.what();
        }
        return "converted";
    };
    const auto fixture = [](const char* name) {
        return test::readBytes(std::filesystem::path(TARNIX_FIXTURES) / "raster" / name);
    };
    EXPECT_EQ(rasterError(fixture("page-7200000-points-wide.pwg")),
              "unsupported raster: page size 7200000x720 points");
    EXPECT_EQ(rasterError(fixture("page-of-zero-points.pwg")), "unsupported raster: page size 0x0 points");
    EXPECT_EQ(rasterError(pwgJob({{14400, 72, 72, 72}})), "converted");  // 200 inches: the largest side
    EXPECT_EQ(rasterError(pwgJob({{14401, 72, 72, 72}})), "unsupported raster: page size 14401x72 points");
    EXPECT_EQ(rasterError(pwgJob({{300, 1, 300, 300}})), "unsupported raster: page size 72x0.24 points");
    // A later page out of bounds refuses the whole job, as any page that cannot be converted does.
    EXPECT_EQ(rasterError(pwgJob({{10, 10, 72, 72}, {10, 10, 1, 100000}})),
              "unsupported raster: page size 720x0.0072 points");

    const auto jpegError = [](const Bytes& jpeg, const std::optional<PDFRect>& page) -> std::string {
        try {
            Conversion::jpegToPDF(jpeg, page, 18);
        } catch (const RasterError& error) {
            return error.what();
        }
        return "converted";
    };
    EXPECT_EQ(jpegError(jpegHeaders(60000, 100, 1, std::pair{2, 2}), std::nullopt),
              "unsupported raster: page size 2160000x3600 points");
    EXPECT_EQ(jpegError(jpegHeaders(400, 200, 1, std::pair{2, 2}), std::nullopt), "converted");
    EXPECT_EQ(jpegError(jpegHeaders(14401, 100), std::nullopt), "unsupported raster: page size 14401x100 points");
    EXPECT_EQ(jpegError(jpegHeaders(200, 100), PDFRect{0, 0, 0, 0}), "unsupported raster: page size 0x0 points");
    EXPECT_EQ(jpegError(jpegHeaders(200, 100), PDFRect{0, 0, 612, 1e9}),
              "unsupported raster: page size 1000000000x612 points");
}

TEST(ConversionTest, JPEGPlacement) {
    const PDFRect letter{0, 0, 612, 792};
    struct Case {
        std::string name;
        Bytes jpeg;
        std::optional<PDFRect> page;
        std::string mediaBox;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"landscape picture turns a portrait page", jpegHeaders(1600, 1200), letter, "[0 0 792 612]",
         "q 756 0 0 567 18 22.5 cm /Im0 Do Q"},
        {"stored landscape, shown portrait by EXIF 6", jpegHeaders(1600, 1200, 6), letter, "[0 0 612 792]",
         "q 0 -756 567 0 22.5 774 cm /Im0 Do Q"},
        {"square picture never turns the page", jpegHeaders(1000, 1000), PDFRect{0, 0, 792, 612}, "[0 0 792 612]",
         "q 576 0 0 576 108 18 cm /Im0 Do Q"},
        {"small picture is enlarged to fit", jpegHeaders(10, 20), letter, "[0 0 612 792]",
         "q 378 0 0 756 117 18 cm /Im0 Do Q"},
        {"page origin kept, frame from the corner", jpegHeaders(10, 20), PDFRect{10, 20, 612, 792},
         "[10 20 622 812]", "q 378 0 0 756 117 18 cm /Im0 Do Q"},
        {"own size by horizontal dpi", jpegHeaders(600, 300, 1, std::pair{300, 150}), std::nullopt, "[0 0 144 72]",
         "q 144 0 0 72 0 0 cm /Im0 Do Q"},
        {"own size without density: a pixel a point", jpegHeaders(600, 300), std::nullopt, "[0 0 600 300]",
         "q 600 0 0 300 0 0 cm /Im0 Do Q"},
        {"own size turned upright", jpegHeaders(600, 300, 8), std::nullopt, "[0 0 300 600]",
         "q 0 600 -300 0 300 0 cm /Im0 Do Q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pdf = Conversion::jpegToPDF(c.jpeg, c.page, 18);
        EXPECT_TRUE(contains(pdf, "/MediaBox " + c.mediaBox)) << stringOf(pdf);
        EXPECT_TRUE(contains(pdf, c.content)) << stringOf(pdf);
        // The JPEG is embedded byte for byte.
        EXPECT_TRUE(contains(pdf, stringOf(c.jpeg)));
        EXPECT_TRUE(contains(pdf, "/Filter /DCTDecode"));
    }
}

}  // namespace
}  // namespace tarnix
