// What a page draws: placed images with their matrices, text, inline images, shadings, forms, and the EXIF
// orientation of a placement.
#include "conversion/page_analysis.h"

#include <gtest/gtest.h>

#include <string>

#include "conversion/analysis_pdf_builder.h"
#include "conversion/pdf_test_tools.h"

namespace tarnix {
namespace {

using analysis_testing::TestPDF;

// An image XObject as object 4 and a page whose resources name it Im1.
struct ImagePage {
    TestPDF pdf;
    int image = pdf.addImage(2, 2, "/DeviceGray", 8, Bytes(4, 0x80));
    std::string resources = "<< /XObject << /Im1 " + std::to_string(image) + " 0 R >> >>";
};

std::optional<PageAnalysis> analyzeFirstPage(const Bytes& data) {
    PDFFile file(data);
    if (file.pages().empty()) return std::nullopt;
    return PageAnalysis::analyze(file, file.pages()[0]);
}

void expectMatrix(const PDFMatrix& actual, const PDFMatrix& expected) {
    for (size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(actual[i], expected[i]) << "element " << i;
}

struct ContentCase {
    const char* content;
    size_t images;
    PDFMatrix firstMatrix;
    bool text;
    bool inlineImages;
    bool shadings;
};

TEST(PageAnalysisTest, ContentOperators) {
    const PDFMatrix identity{1, 0, 0, 1, 0, 0};
    const ContentCase cases[] = {
        {"q 200 0 0 100 50 50 cm /Im1 Do Q", 1, {200, 0, 0, 100, 50, 50}, false, false, false},
        {"BT /F1 12 Tf (Hi) Tj ET", 0, identity, true, false, false},
        {"BT ET", 0, identity, false, false, false},
        {"BT [(a) -20 (b)] TJ ET", 0, identity, true, false, false},
        {"BT (next line) ' ET", 0, identity, true, false, false},
        {"BT 1 2 (spaced) \" ET", 0, identity, true, false, false},
        {"/Sh1 sh", 0, identity, false, false, true},
        // RG takes three numbers: "0 0 RG" must not be read as a reference.
        {"1 0 0 RG 2 0 0 2 10 20 cm /Im1 Do", 1, {2, 0, 0, 2, 10, 20}, false, false, false},
        // A name among the last six operands of cm leaves the matrix unchanged.
        {"1 0 0 1 /X 5 cm /Im1 Do", 1, identity, false, false, false},
        // Fewer than six numbers: unchanged.
        {"2 0 0 2 cm /Im1 Do", 1, identity, false, false, false},
        // Two cm in a row: the second goes in front of the first.
        {"1 0 0 1 100 0 cm 2 0 0 2 0 0 cm /Im1 Do", 1, {2, 0, 0, 2, 100, 0}, false, false, false},
        // Q restores; an unbalanced Q is ignored.
        {"q 3 0 0 3 0 0 cm Q Q /Im1 Do", 1, identity, false, false, false},
        // Do needs a name that the XObject map holds.
        {"/Missing Do 5 Do (Im1) Do", 0, identity, false, false, false},
        {"/Im1 Do /Im1 Do", 2, identity, false, false, false},
        // A parse error ends the walk and keeps what was found.
        {"/Im1 Do [1 2 /Sh1 sh", 1, identity, false, false, false},
        {"% a comment with Tj and sh\n/Im1 Do", 1, identity, false, false, false},
    };
    for (const ContentCase& c : cases) {
        SCOPED_TRACE(c.content);
        ImagePage page;
        std::optional<PageAnalysis> analysis = analyzeFirstPage(page.pdf.onePage(c.content, page.resources));
        ASSERT_TRUE(analysis.has_value());
        ASSERT_EQ(analysis->images.size(), c.images);
        if (c.images > 0) expectMatrix(analysis->images[0].ctm, c.firstMatrix);
        EXPECT_EQ(analysis->hasText, c.text);
        EXPECT_EQ(analysis->hasInlineImages, c.inlineImages);
        EXPECT_EQ(analysis->hasShadings, c.shadings);
    }
}

TEST(PageAnalysisTest, InlineImageIsSkippedUpToItsEnd) {
    // The data contains "EI" inside a word; only an EI with whitespace around it ends the image.
    const std::string content = "BI /W 4 /H 4 /BPC 8 /CS /G ID xxxxEIxxxxx Tj xx EI Q";
    const Bytes bytes = bytesOf(content);
    PDFParser parser(bytes, static_cast<int64_t>(content.find("BI") + 2));
    PageAnalysis::skipInlineImage(parser);
    EXPECT_EQ(parser.position, static_cast<int64_t>(content.rfind("EI") + 2));

    ImagePage page;
    std::optional<PageAnalysis> analysis = analyzeFirstPage(page.pdf.onePage(content + " /Im1 Do", page.resources));
    ASSERT_TRUE(analysis.has_value());
    EXPECT_TRUE(analysis->hasInlineImages);
    EXPECT_FALSE(analysis->hasText);  // the Tj inside the image data is not an operator
    EXPECT_EQ(analysis->images.size(), 1u);
}

TEST(PageAnalysisTest, InlineImageWithoutEndRunsToTheEnd) {
    for (const std::string content : {"BI /W 4 ID abc", "BI /W 4 /H", "BI /W [1 2", "BI ID"}) {
        SCOPED_TRACE(content);
        const Bytes bytes = bytesOf(content);
        PDFParser parser(bytes, 2);
        PageAnalysis::skipInlineImage(parser);
        EXPECT_EQ(parser.position, static_cast<int64_t>(bytes.size()));
    }
}

TEST(PageAnalysisTest, FormsPassOnTheirMatrixAndResources) {
    TestPDF pdf;
    const int image = pdf.addImage(2, 2, "/DeviceGray", 8, Bytes(4, 0x80));
    // A scaled form with its own resources, and one without that finds the page's images.
    const int scaled = pdf.addStream("/Type /XObject /Subtype /Form /Matrix [0.5 0 0 0.5 0 0] /Resources << "
                                     "/XObject << /Own " + std::to_string(image) + " 0 R >> >>",
                                     "q 100 0 0 100 0 0 cm /Own Do Q");
    const int bare = pdf.addFlateStream("/Subtype /Form /Matrix [1 0 0 1 7 9]", bytesOf("/Im1 Do 5 0 0 5 0 0 cm"));
    const std::string resources = "<< /XObject << /Im1 " + std::to_string(image) + " 0 R /Scaled " +
                                  std::to_string(scaled) + " 0 R /Bare " + std::to_string(bare) + " 0 R >> >>";
    std::optional<PageAnalysis> analysis =
        analyzeFirstPage(pdf.onePage("/Scaled Do 1 0 0 1 10 10 cm /Bare Do /Im1 Do", resources));
    ASSERT_TRUE(analysis.has_value());
    ASSERT_EQ(analysis->images.size(), 3u);
    expectMatrix(analysis->images[0].ctm, {50, 0, 0, 50, 0, 0});
    expectMatrix(analysis->images[1].ctm, {1, 0, 0, 1, 17, 19});
    // The form's own cm does not change the matrix of the page that drew it.
    expectMatrix(analysis->images[2].ctm, {1, 0, 0, 1, 10, 10});
}

TEST(PageAnalysisTest, FormThatDrawsItselfStopsAtTheDepthLimit) {
    TestPDF pdf;
    const int image = pdf.addImage(2, 2, "/DeviceGray", 8, Bytes(4, 0x80));
    // Object numbers are known in advance: the form is the next object.
    const int self = image + 1;
    pdf.addStream("/Subtype /Form /Resources << /XObject << /Im1 " + std::to_string(image) + " 0 R /F " +
                      std::to_string(self) + " 0 R >> >>",
                  "/Im1 Do /F Do");
    std::optional<PageAnalysis> analysis =
        analyzeFirstPage(pdf.onePage("/F Do", "<< /XObject << /F " + std::to_string(self) + " 0 R >> >>"));
    ASSERT_TRUE(analysis.has_value());
    EXPECT_EQ(analysis->images.size(), static_cast<size_t>(PageAnalysis::kMaxFormDepth));
}

TEST(PageAnalysisTest, WorkEndsAtTheContentBudget) {
    // Every draw of a form reads its content again and costs a fixed amount besides, so forms that draw each
    // other many times over, or inflate far, end at the budget; a page whose analysis does not fit it has
    // none, since what was found would be incomplete (a photo could hide text behind the budget).
    TestPDF selfDrawing;
    const int image = selfDrawing.addImage(2, 2, "/DeviceGray", 8, Bytes(4, 0x80));
    const int self = image + 1;
    std::string drawsItself = "/Im1 Do";
    for (int i = 0; i < 10; ++i) drawsItself += " /F Do";  // 10^7 walks within the depth limit
    selfDrawing.addFlateStream("/Subtype /Form /Resources << /XObject << /Im1 " + std::to_string(image) +
                                   " 0 R /F " + std::to_string(self) + " 0 R >> >>",
                               bytesOf(drawsItself));

    // Forms that do not fit what is left of the budget, drawn a thousand times: inflating them each time
    // would take minutes.
    std::string thousandDraws;
    for (int i = 0; i < 1000; ++i) thousandDraws += "/F Do ";
    TestPDF largeForm;
    const int large = largeForm.addFlateStream(
        "/Subtype /Form", Bytes(static_cast<size_t>(PageAnalysis::kMaxContentBytes + 1024), ' '));
    TestPDF bombForm;
    const int bomb =
        bombForm.addFlateStream("/Subtype /Form", Bytes(static_cast<size_t>(PDFFile::maxStreamBytes + 1024), ' '));

    TestPDF largePage;
    struct Case {
        const char* what;
        Bytes pdf;
    };
    const auto formF = [](int number) { return "<< /XObject << /F " + std::to_string(number) + " 0 R >> >>"; };
    const std::vector<Case> cases = {
        {"a form that draws itself ten times", selfDrawing.onePage("/F Do", formF(self))},
        {"forms found by fuzzing that draw each other", pdftest::fixture("forms-drawing-each-other.pdf")},
        {"a form larger than the budget", largeForm.onePage(thousandDraws, formF(large))},
        {"a form past the stream limit", bombForm.onePage(thousandDraws, formF(bomb))},
        {"page content larger than the budget",
         largePage.onePage(std::string(static_cast<size_t>(PageAnalysis::kMaxContentBytes), ' '), "<< >>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PDFFile file(c.pdf);
        ASSERT_FALSE(file.pages().empty());
        EXPECT_FALSE(PageAnalysis::analyze(file, file.pages()[0]).has_value());
    }

    // Within the budget, every draw counts: a small form drawn 100 times places its image 100 times.
    ImagePage fits;
    const int form = fits.pdf.addStream("/Subtype /Form", "/Im1 Do");
    std::string page;
    for (int i = 0; i < 100; ++i) page += "/G Do ";
    std::optional<PageAnalysis> analysis = analyzeFirstPage(fits.pdf.onePage(
        page, "<< /XObject << /Im1 " + std::to_string(fits.image) + " 0 R /G " + std::to_string(form) + " 0 R >> >>"));
    ASSERT_TRUE(analysis.has_value());
    EXPECT_EQ(analysis->images.size(), 100u);
}

TEST(PageAnalysisTest, ImageSizesGivenByReferenceAreResolved) {
    TestPDF pdf;
    const int width = pdf.add("300");
    const int image = pdf.addStream("/Subtype /Image /Width " + std::to_string(width) +
                                        " 0 R /Height 200.7 /BitsPerComponent 8 /ColorSpace /DeviceGray",
                                    "x");
    std::optional<PageAnalysis> analysis =
        analyzeFirstPage(pdf.onePage("/Im1 Do", "<< /XObject << /Im1 " + std::to_string(image) + " 0 R >> >>"));
    ASSERT_TRUE(analysis.has_value());
    ASSERT_EQ(analysis->images.size(), 1u);
    EXPECT_EQ(analysis->images[0].pixelWidth(), 300);
    EXPECT_EQ(analysis->images[0].pixelHeight(), 200);
    EXPECT_EQ(analysis->images[0].dict->at("Width"), PDFObject::integer(300));
}

TEST(PageAnalysisTest, UndecodableContentsGiveNoAnalysis) {
    TestPDF pdf;
    const int content = pdf.addStream("/Filter /CCITTFaxDecode", "/Im1 Do");
    const Bytes data = pdf.onePage("", "<< >>", "/Contents " + std::to_string(content) + " 0 R");
    PDFFile file(data);
    ASSERT_EQ(file.pages().size(), 1u);
    EXPECT_FALSE(PageAnalysis::analyze(file, file.pages()[0]).has_value());
}

TEST(PageAnalysisTest, UndecodableFormIsSkipped) {
    ImagePage page;
    const int form = page.pdf.addStream("/Subtype /Form /Filter /CCITTFaxDecode", "(x) Tj");
    std::optional<PageAnalysis> analysis = analyzeFirstPage(page.pdf.onePage(
        "/Bad Do /Im1 Do", "<< /XObject << /Im1 " + std::to_string(page.image) + " 0 R /Bad " +
                               std::to_string(form) + " 0 R >> >>"));
    ASSERT_TRUE(analysis.has_value());
    EXPECT_FALSE(analysis->hasText);
    EXPECT_EQ(analysis->images.size(), 1u);
}

TEST(PageAnalysisTest, MultiplyPutsTheFirstInFront) {
    expectMatrix(PageAnalysis::multiply({0.5, 0, 0, 0.5, 0, 0}, {100, 0, 0, 100, 10, 20}), {50, 0, 0, 50, 10, 20});
    expectMatrix(PageAnalysis::multiply({1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}),
                 {25, 28, 57, 64, 100, 112});
}

TEST(OrientationTest, FromPlacementAndRotation) {
    struct Case {
        PDFMatrix ctm;
        int rotate;
        int expected;
    };
    const Case cases[] = {
        {{100, 0, 0, 100, 0, 0}, 0, 1},   {{100, 0, 0, 100, 0, 0}, 90, 6},  {{100, 0, 0, 100, 0, 0}, 180, 3},
        {{100, 0, 0, 100, 0, 0}, 270, 8}, {{100, 0, 0, 100, 0, 0}, 89, 1},  {{100, 0, 0, 100, 0, 0}, 359, 8},
        {{-100, 0, 0, 100, 0, 0}, 0, 2},  {{100, 0, 0, -100, 0, 0}, 0, 4},  {{-100, 0, 0, -100, 0, 0}, 0, 3},
        {{0, 100, -100, 0, 0, 0}, 0, 8},  {{0, -100, 100, 0, 0, 0}, 0, 6},  {{0, 100, 100, 0, 0, 0}, 0, 7},
        {{0, -100, -100, 0, 0, 0}, 0, 5}, {{100, 5, 5, 100, 0, 0}, 270, 8}, {{0, 0, 0, 0, 0, 0}, 0, 1},
        {{100, 0, 0, -100, 0, 0}, 90, 5}, {{0, 100, 100, 0, 0, 0}, 180, 5}, {{0, -100, 100, 0, 0, 0}, 270, 1},
        // Ties of |a| + |d| against |b| + |c| go to a and d.
        {{1, 1, 1, -1, 0, 0}, 0, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Orientation::from(c.ctm, c.rotate), c.expected)
            << c.ctm[0] << " " << c.ctm[1] << " " << c.ctm[2] << " " << c.ctm[3] << " rotate " << c.rotate;
    }
}

TEST(OrientationTest, WriterPlacementsComeBackAsTheirOrientation) {
    // The image-page writer places stored pixels under each orientation; reading the placement back must
    // give the same orientation, whatever the frame.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const std::array<double, 6> m = PDFWriter::matrix(PDFRect{18, 36, 200, 100}, orientation);
        EXPECT_EQ(Orientation::from(m, 0), orientation);
    }
}

}  // namespace
}  // namespace tarnix
