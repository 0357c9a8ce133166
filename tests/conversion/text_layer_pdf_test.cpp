#include "conversion/text_layer_pdf.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "conversion/pdf_file.h"
#include "conversion/pdf_text.h"
#include "testkit/annotated_pdf.h"
#include "testkit/file_contents.h"
#include "testkit/run_tool.h"
#include "testkit/sample_pdf.h"
#include "testkit/structured_pdf.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using test::SamplePage;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string tool(const std::string& command) { return test::runTool(command, test::ErrorOutput::discarded).output; }

// The layer over pages of every rotation and a crop box away from the origin: each page comes out upright on
// a media box at the origin and looks exactly as pdftoppm shows the source page; the invisible text paints
// nothing and pdftotext reads it back, German and Greek as well as English.
TEST(TextLayerPDFTest, PagesKeepTheirLookUprightAndCarryTheirTextInvisibly) {
    test::TempDir dir("tarnix-textlayerpdf");
    const std::vector<SamplePage> pages{
        {612, 792, std::nullopt, 0},
        {612, 792, std::nullopt, 90},
        {612, 792, std::vector<double>{100, 200, 300, 250}, 180},
        {595, 842, std::vector<double>{50, 60, 400, 500}, 270},
    };
    const Bytes source = test::samplePDF(pages);
    PDFFile file(source);
    TextLayerPDF writer(file);
    const std::vector<std::vector<TextLine>> lines{
        {{"Invoice 2025-117", {72, 700, 200, 12}}},
        {{"Grüße aus Köln – 5 €", {72, 500, 220, 14}}},
        {{"Καλημέρα κόσμε", {10, 100, 150, 10}}, {"  ", {10, 80, 150, 10}}},
        {{"mixed Straße and Ωmega", {20, 20, 200, 12}}, {"tiny", {20, 5, 10, 1}}},
    };
    const std::vector<PDFRect> boxes{{0, 0, 612, 792}, {0, 0, 612, 792}, {100, 200, 300, 250}, {50, 60, 400, 500}};
    for (size_t i = 0; i < pages.size(); ++i) writer.addPage(i, boxes[i], pages[i].rotate, lines[i]);
    const fs::path input = dir.write("in.pdf", source);
    const fs::path output = dir.write("out.pdf", writer.finish());

    EXPECT_EQ(test::runTool("qpdf --check " + quoted(output), test::ErrorOutput::merged).status, 0);
    const std::vector<std::string> sizes{"612 x 792", "792 x 612", "300 x 250", "500 x 400"};
    for (size_t i = 0; i < pages.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        const std::string info =
            test::squeezedBlanks(tool("pdfinfo -f " + n + " -l " + n + " -box " + quoted(output)));
        EXPECT_NE(info.find("Page " + n + " size: " + sizes[i] + " pts"), std::string::npos) << info;
        EXPECT_NE(info.find("Page " + n + " rot: 0\n"), std::string::npos) << info;
        EXPECT_NE(info.find("Page " + n + " MediaBox: 0.00 0.00 "), std::string::npos) << info;
    }

    ASSERT_EQ(test::runTool("pdftoppm -cropbox -r 36 -png " + quoted(input) + " " + quoted(dir / "before"),
                            test::ErrorOutput::merged).status, 0);
    ASSERT_EQ(test::runTool("pdftoppm -r 36 -png " + quoted(output) + " " + quoted(dir / "after"),
                            test::ErrorOutput::merged).status, 0);
    for (size_t i = 1; i <= pages.size(); ++i) {
        const std::string name = "-" + std::to_string(i) + ".png";
        EXPECT_LT(test::imageDifference(dir / ("before" + name), dir / ("after" + name)), 0.01) << "page " << i;
    }

    const std::string text = tool("pdftotext -enc UTF-8 " + quoted(output) + " -");
    for (const char* words : {"Invoice 2025-117", "Grüße aus Köln – 5 €", "Καλημέρα κόσμε", "mixed Straße and Ωmega"}) {
        EXPECT_NE(text.find(words), std::string::npos) << words << " in\n" << text;
    }
    const std::string fonts = tool("pdffonts " + quoted(output));
    EXPECT_NE(fonts.find("Helvetica"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("CID TrueType"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("Identity-H"), std::string::npos) << fonts;

    // The size and baseline rules: a 12-point box gets 10.2 points, a 1-point box the 1-point minimum, and
    // the new pages show text to our own reader, so they are never recognised a second time.
    PDFFile result(test::readBytes(output));
    ASSERT_EQ(result.pages().size(), pages.size());
    const auto first = result.contents(result.pages()[0]);
    ASSERT_TRUE(first);
    const std::string content(first->begin(), first->end());
    EXPECT_NE(content.find("/TxH 10.2 Tf"), std::string::npos) << content;
    EXPECT_NE(content.find(" 72 702.4 Tm"), std::string::npos) << content;
    const auto last = result.contents(result.pages()[3]);
    ASSERT_TRUE(last);
    EXPECT_NE(std::string(last->begin(), last->end()).find("/TxH 1 Tf"), std::string::npos);
    for (const auto& page : result.pages()) EXPECT_TRUE(PDFText::hasText(result, page));
}

// The subtype of each annotation of the first page, in order, and the object number of each.
std::vector<std::pair<std::string, int64_t>> annotationsOf(PDFFile& file) {
    std::vector<std::pair<std::string, int64_t>> out;
    const auto annots = file.resolve(*file.pages().at(0).dict, "Annots");
    if (!annots || !annots->array()) return out;
    for (const PDFObject& element : *annots->array()) {
        const auto annotation = file.dict(file.resolve(&element));
        const auto subtype = annotation ? file.resolve(*annotation, "Subtype") : std::nullopt;
        out.emplace_back(subtype && subtype->name() ? *subtype->name() : "?",
                         element.ref() ? element.ref()->number : -1);
    }
    return out;
}

// Stamps, links and filled-in fields are not part of a page's content; the new page carries them, drawn by
// their own appearance streams, and the catalog keeps the form whose fields are the very same widgets.
TEST(TextLayerPDFTest, AnnotationsAndTheFormComeAlong) {
    test::TempDir dir("tarnix-textlayerpdf");
    const Bytes source = test::annotatedPDF();
    PDFFile file(source);
    TextLayerPDF writer(file);
    writer.addPage(0, {0, 0, 612, 792}, 0, {{"Quarterly report", {72, 200, 200, 14}}});
    const fs::path input = dir.write("in.pdf", source);
    const fs::path output = dir.write("out.pdf", writer.finish());
    EXPECT_EQ(test::runTool("qpdf --check " + quoted(output), test::ErrorOutput::merged).status, 0);

    PDFFile result(test::readBytes(output));
    const auto annotations = annotationsOf(result);
    ASSERT_EQ(annotations.size(), 3u);
    EXPECT_EQ(annotations[0].first, "Stamp");
    EXPECT_EQ(annotations[1].first, "Link");
    EXPECT_EQ(annotations[2].first, "Widget");
    const auto link = result.dict(result.object(annotations[1].second));
    ASSERT_TRUE(link);
    const auto action = result.dict(result.resolve(*link, "A"));
    ASSERT_TRUE(action);
    const auto uri = result.resolve(*action, "URI");
    ASSERT_TRUE(uri && uri->stringBytes());
    EXPECT_EQ(std::string(uri->stringBytes()->begin(), uri->stringBytes()->end()), "https://example.com/terms");

    std::shared_ptr<const PDFObject::Dict> catalog;
    for (const auto& trailer : result.trailers()) catalog = result.dict(result.resolve(*trailer, "Root"));
    ASSERT_TRUE(catalog);
    const auto form = result.dict(result.resolve(*catalog, "AcroForm"));
    ASSERT_TRUE(form);
    const auto fields = result.resolve(*form, "Fields");
    ASSERT_TRUE(fields && fields->array() && fields->array()->size() == 1);
    ASSERT_TRUE(fields->array()->at(0).ref());
    EXPECT_EQ(fields->array()->at(0).ref()->number, annotations[2].second) << "one widget, not a copy";

    // The stamp's red and the field's value show as they did; pdftotext finds the layer's text and the value.
    ASSERT_EQ(test::runTool("pdftoppm -r 36 -png " + quoted(input) + " " + quoted(dir / "before"),
                            test::ErrorOutput::merged).status, 0);
    ASSERT_EQ(test::runTool("pdftoppm -r 36 -png " + quoted(output) + " " + quoted(dir / "after"),
                            test::ErrorOutput::merged).status, 0);
    EXPECT_LT(test::imageDifference(dir / "before-1.png", dir / "after-1.png"), 0.01);
    const std::string fieldValues = tool("qpdf --json --json-key=acroform " + quoted(output));
    EXPECT_NE(fieldValues.find("Alice Example"), std::string::npos) << fieldValues;
}

// An annotation's rectangle is in the source page's space; on a page that is turned or whose box is moved it
// would land elsewhere, so such a page is refused rather than given annotations in the wrong place.
TEST(TextLayerPDFTest, AnnotatedPagesThatWouldMoveAreRefused) {
    struct Case {
        std::string pageExtra;
        PDFRect box;
        int rotation;
    };
    const Case cases[] = {{"/Rotate 90", {0, 0, 612, 792}, 90}, {"/CropBox [10 20 500 700]", {10, 20, 490, 680}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pageExtra);
        const Bytes source = test::annotatedPDF(c.pageExtra);
        PDFFile file(source);
        TextLayerPDF writer(file);
        const std::string expected = c.rotation != 0
                                         ? "page 1 has annotations and is turned, so they would not stay in place"
                                         : "page 1 has annotations and is shifted from the origin, so they would "
                                           "not stay in place";
        try {
            writer.addPage(0, c.box, c.rotation, {});
            ADD_FAILURE() << "added";
        } catch (const PDFError& error) {
            ADD_FAILURE() << "refused as a fault of the PDF: " << error.what();
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), expected);
        }
    }
}

// Bookmarks, links to pages (directly and through a named destination), attached files and XMP metadata come
// along, and every reference to an old page names its new page.
TEST(TextLayerPDFTest, TheDocumentsStructureComesAlong) {
    test::TempDir dir("tarnix-textlayerpdf");
    const Bytes source =
        test::structuredPDF("<< /Font << /F1 16 0 R >> >>", "BT /F1 24 Tf 72 700 Td (One) Tj ET",
                            "BT /F1 24 Tf 72 700 Td (Two) Tj ET",
                            {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
    PDFFile file(source);
    TextLayerPDF writer(file);
    writer.addPage(0, {0, 0, 612, 792}, 0, {{"Quarterly report", {72, 200, 200, 14}}});
    writer.addPage(1, {0, 0, 612, 792}, 0, {{"Thursday printer", {72, 200, 200, 14}}});
    const fs::path output = dir.write("out.pdf", writer.finish());
    test::expectStructureKept(output);

    // A page the renderer does not give is left out; what named it then names nothing, and the file is sound.
    PDFFile again(source);
    TextLayerPDF partial(again);
    partial.addPage(1, {0, 0, 612, 792}, 0, {{"Thursday printer", {72, 200, 200, 14}}});
    const fs::path second = dir.write("partial.pdf", partial.finish());
    const auto check = test::runTool("qpdf --check " + quoted(second), test::ErrorOutput::merged);
    EXPECT_EQ(check.status, 0) << check.output;
    PDFFile result(test::readBytes(second));
    ASSERT_EQ(result.pages().size(), 1u);
    const auto annots = result.resolve(*result.pages()[0].dict, "Annots");
    ASSERT_TRUE(annots && annots->array() && annots->array()->size() == 1);
}

TEST(TextLayerPDFTest, WinAnsiAndHelveticaWidths) {
    struct Case {
        const char* text;
        std::optional<std::string> winAnsi;
        int64_t width;
    };
    const std::vector<Case> cases{
        {"Hello", "Hello", 722 + 556 + 222 + 222 + 556},
        {"a\tb", "a b", 556 + 278 + 556},
        {"Grüße", "Gr\xFC\xDF" "e", 778 + 333 + 556 + 611 + 556},
        {"5 €", "5 \x80", 556 + 278 + 556},
        {"„quoted“ – ok", "\x84quoted\x93 \x96 ok", -1},
        {"Ωmega", std::nullopt, 0},
        {"bell\x07", std::nullopt, 0},
        {"\xFF\xFE", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextLayerPDF::winAnsi(c.text), c.winAnsi) << c.text;
        if (c.winAnsi && c.width >= 0) {
            EXPECT_EQ(TextLayerPDF::helveticaWidth(*c.winAnsi), c.width) << c.text;
        }
    }
}

}  // namespace
}  // namespace tarnix
