// PDFs made from Ghostscript's raster and JPEG output pass qpdf's check, have the expected page sizes in
// pdfinfo, and render with pdftoppm to the pixels the raster decoded to, or to a picture turned upright.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "conversion/conversion.h"
#include "conversion/jpeg_info.h"
#include "conversion/raster_decoder.h"
#include "raster/peer_support.h"

namespace tarnix {
namespace {

using testing::TempDir;

// Every page size pdfinfo reports, as "W x H" in points.
std::vector<std::string> pageSizes(const std::string& pdf) {
    std::vector<std::string> sizes;
    const auto info = testing::output("pdfinfo -f 1 -l 9999 '" + pdf + "' 2>/dev/null");
    if (!info) return sizes;
    const std::regex line(R"(Page +\d+ size: +([0-9.]+ x [0-9.]+) pts)");
    for (auto it = std::sregex_iterator(info->begin(), info->end(), line); it != std::sregex_iterator(); ++it) {
        sizes.push_back((*it)[1].str());
    }
    return sizes;
}

void expectQpdfAccepts(const std::string& pdf) {
    const auto report = testing::output("qpdf --check '" + pdf + "' 2>&1");
    ASSERT_TRUE(report.has_value()) << "qpdf --check failed";
    EXPECT_NE(report->find("No syntax or stream encoding errors found"), std::string::npos) << *report;
}

std::optional<testing::PNM> render(const TempDir& dir, const std::string& pdf, int page, int dpi, bool gray) {
    const std::string prefix = dir.file("render-" + std::to_string(page));
    const std::string command = "pdftoppm -r " + std::to_string(dpi) + " -f " + std::to_string(page) + " -l " +
                                std::to_string(page) + (gray ? " -gray" : "") + " -singlefile '" + pdf + "' '" +
                                prefix + "'";
    if (testing::run(command) != 0) return std::nullopt;
    return testing::readPNM(prefix + (gray ? ".pgm" : ".ppm"));
}

struct RasterCase {
    std::string device;
    int colorSpace;
    int bitsPerColor;
    int dpi;
};

void PrintTo(const RasterCase& c, std::ostream* out) {
    *out << c.device << " colour space " << c.colorSpace << ", " << c.bitsPerColor << " bits, " << c.dpi << " dpi";
}

class RasterToPDFPeerTest : public ::testing::TestWithParam<RasterCase> {};

TEST_P(RasterToPDFPeerTest, CheckedAndRenderedAsDecoded) {
    const RasterCase& c = GetParam();
    TempDir dir;
    const Bytes raster = testing::readFile(testing::makeRaster(dir, c.device, c.colorSpace, c.bitsPerColor, c.dpi));
    const std::vector<Bitmap> pages = RasterDecoder::decodeAll(raster);
    ASSERT_GE(pages.size(), 2u);

    const std::string pdf = dir.file("out.pdf");
    testing::writeFile(pdf, Conversion::rasterToPDF(raster, std::string("Raster test")));
    expectQpdfAccepts(pdf);
    EXPECT_EQ(pageSizes(pdf), std::vector<std::string>(pages.size(), "612 x 792"));

    // Rendered at the raster's own resolution each image pixel lands on about one device pixel. pdftoppm
    // resamples edges by up to a pixel, so the pictures are compared by the mean of 8 × 8 pixel blocks: a
    // flipped, shifted, stretched or channel-swapped page differs by tens of levels, this one by about one.
    for (int page : {1, 2}) {
        SCOPED_TRACE("page " + std::to_string(page));
        const Bitmap& bitmap = pages[static_cast<size_t>(page - 1)];
        const auto rendered = render(dir, pdf, page, c.dpi, bitmap.channels == 1);
        ASSERT_TRUE(rendered.has_value()) << "pdftoppm failed";
        ASSERT_EQ(rendered->width, bitmap.width);
        ASSERT_EQ(rendered->height, bitmap.height);
        ASSERT_EQ(rendered->samples.size(), bitmap.pixels.size());
        constexpr int64_t block = 8;
        const int64_t channels = bitmap.channels;
        double worst = 0;
        double total = 0;
        int64_t blocks = 0;
        for (int64_t by = 0; by + block <= bitmap.height; by += block) {
            for (int64_t bx = 0; bx + block <= bitmap.width; bx += block) {
                for (int64_t k = 0; k < channels; ++k) {
                    int64_t ours = 0, theirs = 0;
                    for (int64_t y = by; y < by + block; ++y) {
                        for (int64_t x = bx; x < bx + block; ++x) {
                            const size_t i = static_cast<size_t>((y * bitmap.width + x) * channels + k);
                            ours += bitmap.pixels[i];
                            theirs += rendered->samples[i];
                        }
                    }
                    const double difference = std::abs(double(ours - theirs)) / (block * block);
                    worst = std::max(worst, difference);
                    total += difference;
                    ++blocks;
                }
            }
        }
        EXPECT_LT(total / static_cast<double>(blocks), 2.0);
        EXPECT_LT(worst, 64.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ghostscript, RasterToPDFPeerTest,
                         ::testing::Values(RasterCase{"pwgraster", 19, 8, 300},  // srgb_8, Letter at 300 dpi
                                           RasterCase{"pwgraster", 18, 8, 72},   // sgray_8
                                           RasterCase{"pwgraster", 3, 1, 100},   // black_1
                                           RasterCase{"pwgraster", 6, 8, 72},    // cmyk_8
                                           RasterCase{"urf", 19, 8, 100}));      // SRGB24

// A JPEG of a landscape picture, red left and blue right, fitted onto Letter under three EXIF orientations.
TEST(JPEGToPDFPeerTest, PictureIsShownUpright) {
    TempDir dir;
    const std::string jpegPath = dir.file("two-colours.jpg");
    ASSERT_EQ(testing::run("gs -q -dSAFER -dBATCH -dNOPAUSE -r36 -sDEVICE=jpeg -o '" + jpegPath + "' '" +
                           std::string(TARNIX_FIXTURES) + "/raster/two-colours.ps' 2>/dev/null"),
              0);
    const Bytes jpeg = testing::readFile(jpegPath);
    const auto letter = Conversion::pageSize("na_letter_8.5x11in");
    ASSERT_TRUE(letter);

    struct Case {
        int orientation;
        std::string size;
        // Two points (x, y from the top left, in points) and whether each should be red (else blue).
        int x1, y1;
        bool red1;
        int x2, y2;
        bool red2;
    };
    const std::vector<Case> cases = {
        {1, "792 x 612", 200, 306, true, 600, 306, false},  // landscape: the page is turned
        {6, "612 x 792", 306, 200, true, 306, 600, false},  // turned clockwise: left half on top
        {8, "612 x 792", 306, 200, false, 306, 600, true},  // turned counter-clockwise: right half on top
        {3, "792 x 612", 200, 306, false, 600, 306, true},  // upside down
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        const Bytes oriented = JPEGInfo::settingOrientation(c.orientation, jpeg);
        const std::string pdf = dir.file("jpeg-" + std::to_string(c.orientation) + ".pdf");
        testing::writeFile(pdf, Conversion::jpegToPDF(oriented, letter, 18));
        expectQpdfAccepts(pdf);
        EXPECT_EQ(pageSizes(pdf), std::vector<std::string>{c.size});
        const auto image = render(dir, pdf, 1, 72, false);
        ASSERT_TRUE(image.has_value());
        const auto isRed = [&](int x, int y) {
            const uint8_t* p = image->samples.data() + (static_cast<size_t>(y) * image->width + x) * 3;
            EXPECT_TRUE((p[0] > 200 && p[2] < 60) || (p[2] > 200 && p[0] < 60))
                << "neither red nor blue at " << x << "," << y;
            return p[0] > p[2];
        };
        EXPECT_EQ(isRed(c.x1, c.y1), c.red1);
        EXPECT_EQ(isRed(c.x2, c.y2), c.red2);
    }

    // Without a page: the picture's own size by its density (36 dpi: 200 × 100 pixels are 400 × 200 points).
    const std::string own = dir.file("own-size.pdf");
    testing::writeFile(own, Conversion::jpegToPDF(jpeg, std::nullopt, 18));
    expectQpdfAccepts(own);
    EXPECT_EQ(pageSizes(own), std::vector<std::string>{"400 x 200"});
}

}  // namespace
}  // namespace tarnix
