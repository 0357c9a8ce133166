#include "conversion/text_layer_pdf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "conversion/pdf_file.h"
#include "conversion/pdf_text.h"
#include "conversion/stream_encoders.h"
#include "conversion/zlib.h"
#include "testkit/pdf_builder.h"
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

// Page content as reportlab writes it by default: ASCII85 over Flate.
std::string reportlabStream(const std::string& data, const std::string& dict = "") {
    const Bytes flate = Zlib::deflate(bytesOf(data), 6);
    return test::streamBody(test::ascii85Encoded(flate), dict + " /Filter [/ASCII85Decode /FlateDecode]");
}

// A scanned page and a page of text, each written as reportlab writes them (content and picture in ASCII85
// over Flate), on the A4 page cairo writes, whose size has six decimals: the scan gets its text, the text page
// is seen to have text of its own, and both keep their size to the last digit.
TEST(TextLayerPDFTest, PagesInEveryStandardEncodingAreCopiedAtTheirExactSize) {
    test::TempDir dir("tarnix-textlayerpdf");
    std::string scan;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) scan += static_cast<char>((x / 4 + y / 4) % 2 != 0 ? 40 : 230);
    }
    const Bytes source = test::buildPDF({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595.275591 841.889764] >>",
        "<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Resources << /XObject << /FormXob.1 6 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /Contents 7 0 R /Resources << /Font << /F1 8 0 R >> >> >>",
        reportlabStream("q\n595.275591 0 0 841.889764 0 0 cm\n/FormXob.1 Do\nQ\n"),
        reportlabStream(scan, "/Type /XObject /Subtype /Image /Width 32 /Height 32 /ColorSpace /DeviceGray "
                              "/BitsPerComponent 8"),
        reportlabStream("BT /F1 24 Tf 72 700 Td (Minutes of the meeting) Tj ET"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    });
    PDFFile file(source);
    ASSERT_EQ(file.pages().size(), 2u);
    EXPECT_FALSE(PDFText::hasText(file, file.pages()[0]));
    EXPECT_TRUE(PDFText::hasText(file, file.pages()[1]));
    TextLayerPDF writer(file);
    const PDFRect a4{0, 0, 595.275591, 841.889764};
    writer.addPage(0, a4, 0, {{"Scanned invoice 4711", {72, 600, 300, 20}}});
    writer.addPage(1, a4, 0, {});
    const fs::path input = dir.write("in.pdf", source);
    const fs::path output = dir.write("out.pdf", writer.finish());

    const auto check = test::runTool("qpdf --check " + quoted(output), test::ErrorOutput::merged);
    EXPECT_EQ(check.status, 0) << check.output;
    const std::string text = tool("pdftotext " + quoted(output) + " -");
    EXPECT_NE(text.find("Scanned invoice 4711"), std::string::npos) << text;
    EXPECT_NE(text.find("Minutes of the meeting"), std::string::npos) << text;
    PDFFile copy(test::readBytes(output));
    ASSERT_EQ(copy.pages().size(), 2u);
    for (const PDFFile::Page& page : copy.pages()) {
        EXPECT_EQ(page.mediaBox, a4);
        EXPECT_EQ(page.mediaBoxArray, PDFObject::array({PDFObject::integer(0), PDFObject::integer(0),
                                                        PDFObject::real(595.275591), PDFObject::real(841.889764)}));
    }
    for (const auto& [name, file] : {std::pair{"before", input}, std::pair{"after", output}}) {
        ASSERT_EQ(test::runTool("pdftoppm -r 50 -png " + quoted(file) + " " + quoted(dir / name),
                                test::ErrorOutput::merged).status, 0);
    }
    // The page's last column of pixels is only partly inside the box; the clip of the redrawn page shades it
    // where the page edge cut it off, which is all that differs.
    for (const char* page : {"-1.png", "-2.png"}) {
        EXPECT_LT(test::imageDifference(dir / (std::string("before") + page), dir / (std::string("after") + page)),
                  0.025)
            << page;
    }
}

// How a document reads comes along with its pages: page labels, what opens first (on the new page), page
// mode and layout, viewer preferences, its language, its tagging (the structure tree naming the new page,
// whose content keeps its marked sequences) and its output intents. A claim of PDF/A conformance is taken out of its metadata, since the copy adds a
// font it does not embed; the rest of the metadata stays.
TEST(TextLayerPDFTest, HowTheDocumentReadsComesAlongWithoutAFalseClaim) {
    test::TempDir dir("tarnix-textlayerpdf");
    const std::string xmp =
        "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
        "xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\" pdfaid:part=\"2\" pdfaid:conformance=\"B\"/><rdf:Description "
        "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt><rdf:li "
        "xml:lang=\"x-default\">Tagged sample</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta>"
        "<?xpacket end=\"w\"?>";
    const Bytes source = test::buildPDF({
        "<< /Type /Catalog /Pages 2 0 R /PageLabels << /Nums [0 << /S /r /St 3 >>] >> /OpenAction [3 0 R /FitH 700] "
        "/PageMode /UseThumbs /PageLayout /OneColumn /ViewerPreferences << /DisplayDocTitle true >> /Lang (de-CH) "
        "/MarkInfo << /Marked true >> /StructTreeRoot 6 0 R /OutputIntents [8 0 R] /Metadata 10 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> "
        "/StructParents 0 >>",
        test::streamBody("/P << /MCID 0 >> BDC BT /F1 24 Tf 72 700 Td (Tagged words) Tj ET EMC"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /StructTreeRoot /K 7 0 R /ParentTree << /Nums [0 [7 0 R]] >> >>",
        "<< /Type /StructElem /S /P /P 6 0 R /Pg 3 0 R /K 0 >>",
        "<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier (sRGB IEC61966-2.1) /DestOutputProfile 9 0 R "
        ">>",
        test::streamBody("a profile's bytes", "/N 3"),
        test::streamBody(xmp, "/Type /Metadata /Subtype /XML"),
    });
    PDFFile file(source);
    TextLayerPDF writer(file);
    writer.addPage(0, {0, 0, 612, 792}, 0, {{"Tagged words", {72, 700, 160, 24}}});
    const fs::path input = dir.write("in.pdf", source);
    const fs::path output = dir.write("out.pdf", writer.finish());
    const auto check = test::runTool("qpdf --check " + quoted(output), test::ErrorOutput::merged);
    ASSERT_EQ(check.status, 0) << check.output;

    PDFFile copy(test::readBytes(output));
    ASSERT_EQ(copy.pages().size(), 1u);
    const int64_t page = *copy.pages()[0].number;
    std::shared_ptr<const PDFObject::Dict> catalog;
    for (const auto& trailer : copy.trailers()) catalog = copy.dict(copy.resolve(*trailer, "Root"));
    ASSERT_TRUE(catalog);
    EXPECT_EQ(test::destinationPage(copy, copy.resolve(*catalog, "OpenAction")), 1);
    EXPECT_EQ(copy.resolve(*catalog, "PageMode"), PDFObject::name("UseThumbs"));
    EXPECT_EQ(copy.resolve(*catalog, "PageLayout"), PDFObject::name("OneColumn"));
    EXPECT_EQ(copy.resolve(*catalog, "Lang"), PDFObject::string(bytesOf("de-CH")));
    EXPECT_EQ(copy.resolve(*copy.dict(copy.resolve(*catalog, "ViewerPreferences")), "DisplayDocTitle"),
              PDFObject::boolean(true));
    EXPECT_EQ(copy.resolve(*copy.dict(copy.resolve(*catalog, "MarkInfo")), "Marked"), PDFObject::boolean(true));
    const auto labels = copy.resolve(*copy.dict(copy.resolve(*catalog, "PageLabels")), "Nums");
    ASSERT_TRUE(labels && labels->array() && labels->array()->size() == 2);
    const auto element = copy.dict(copy.resolve(*copy.dict(copy.resolve(*catalog, "StructTreeRoot")), "K"));
    ASSERT_TRUE(element);
    EXPECT_EQ(element->at("Pg").ref()->number, page);
    EXPECT_EQ(copy.resolve(*copy.pages()[0].dict, "StructParents"), PDFObject::integer(0));
    const auto intents = copy.resolve(*catalog, "OutputIntents");
    ASSERT_TRUE(intents && intents->array() && intents->array()->size() == 1);
    const auto profile = copy.resolve(*copy.dict(intents->array()->at(0)), "DestOutputProfile");
    ASSERT_TRUE(profile && profile->stream());
    EXPECT_EQ(copy.decodedData(profile->stream()->dict, profile->stream()->data), bytesOf("a profile's bytes"));

    EXPECT_NE(tool("exiftool -XMP-pdfaid:all " + quoted(input)).find("Conformance"), std::string::npos);
    EXPECT_EQ(tool("exiftool -XMP-pdfaid:all " + quoted(output)), "");
    EXPECT_NE(tool("exiftool -XMP-dc:Title " + quoted(output)).find("Tagged sample"), std::string::npos);
    // The page looks as it did; readers that follow the tags find its words in its structure element.
    for (const auto& [name, file] : {std::pair{"before", input}, std::pair{"after", output}}) {
        ASSERT_EQ(test::runTool("pdftoppm -r 36 -png " + quoted(file) + " " + quoted(dir / name),
                                test::ErrorOutput::merged).status, 0);
    }
    EXPECT_LT(test::imageDifference(dir / "before-1.png", dir / "after-1.png"), 0.01);
    EXPECT_EQ(tool("pdfinfo -struct-text " + quoted(output)), tool("pdfinfo -struct-text " + quoted(input)));
    EXPECT_NE(tool("pdfinfo -struct-text " + quoted(output)).find("\"Tagged words\""), std::string::npos);
    // The recognised text is an artifact of the tagged page, read once by readers that follow the tags.
    const Bytes content = *copy.contents(copy.pages()[0]);
    EXPECT_NE(std::string(content.begin(), content.end()).find("/Artifact BMC"), std::string::npos);
}

// The copy keeps every page box a print shop reads (trim, bleed and art, as written on a page that stays where
// it was, moved and turned with a page that does not), the document information, and the optional content:
// a layer the document hides stays hidden, in the text and in the picture.
TEST(TextLayerPDFTest, BoxesInformationAndHiddenLayersComeAlong) {
    test::TempDir dir("tarnix-textlayerpdf");
    const Bytes source = test::buildPDF(
        {"<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [7 0 R] /D << /OFF [7 0 R] /Order [7 0 R] >> >> >>",
         "<< /Type /Pages /Kids [3 0 R 8 0 R] /Count 2 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /TrimBox [20 20 592 772] /BleedBox [10 10 602 782] "
         "/ArtBox [30.25 30 582 762.125] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> /Properties << /oc1 7 0 "
         "R >> >> >>",
         test::streamBody("/OC /oc1 BDC 1 0 0 rg 100 100 300 200 re f BT /F1 24 Tf 110 350 Td (HIDDEN DRAFT LAYER) "
                          "Tj ET EMC 0 g BT /F1 24 Tf 72 700 Td (Visible words) Tj ET"),
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
         "<< /Title (Quarterly report) /Author (Jane Doe) /Producer (Someone else) >>",
         "<< /Type /OCG /Name (Draft) >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /CropBox [100 100 500 700] /Rotate 90 "
         "/TrimBox [120 120 480 680] /Contents 9 0 R /Resources << >> >>",
         test::streamBody("0 0 1 rg 150 150 100 100 re f")},
        " /Info 6 0 R");
    PDFFile file(source);
    TextLayerPDF writer(file);
    writer.addPage(0, {0, 0, 612, 792}, 0, {{"Visible words", {72, 700, 160, 24}}});
    writer.addPage(1, {100, 100, 400, 600}, 90, {});
    const fs::path input = dir.write("in.pdf", source);
    const fs::path output = dir.write("out.pdf", writer.finish());
    const auto check = test::runTool("qpdf --check " + quoted(output), test::ErrorOutput::merged);
    ASSERT_EQ(check.status, 0) << check.output;

    const std::string info = test::squeezedBlanks(tool("pdfinfo -box -f 1 -l 2 " + quoted(output)));
    for (const char* line : {"Title: Quarterly report", "Author: Jane Doe", "Producer: Tarnix",
                             "Page 1 TrimBox: 20.00 20.00 592.00 772.00", "Page 1 BleedBox: 10.00 10.00 602.00 782.00",
                             "Page 1 ArtBox: 30.25 30.00 582.00 762.12",
                             // Moved by the crop box's corner, then turned a quarter as the page is shown.
                             "Page 2 MediaBox: 0.00 0.00 600.00 400.00", "Page 2 TrimBox: 20.00 20.00 580.00 380.00"}) {
        EXPECT_NE(info.find(line), std::string::npos) << line << " in\n" << info;
    }
    PDFFile copy(test::readBytes(output));
    const auto art = copy.resolve(*copy.pages()[0].dict, "ArtBox");
    ASSERT_TRUE(art && art->array());
    EXPECT_EQ(art->array()->at(0), PDFObject::real(30.25)) << "written as the source wrote it";
    EXPECT_EQ(art->array()->at(1), PDFObject::integer(30));

    const std::string text = tool("pdftotext -f 1 -l 1 " + quoted(output) + " -");
    EXPECT_NE(text.find("Visible words"), std::string::npos) << text;
    EXPECT_EQ(text.find("HIDDEN"), std::string::npos) << text;
    for (const auto& [name, file] : {std::pair{"before", input}, std::pair{"after", output}}) {
        ASSERT_EQ(test::runTool("pdftoppm -r 100 -f 1 -l 1 -singlefile -gray " + quoted(file) + " " + quoted(dir / name),
                                test::ErrorOutput::merged).status, 0);
    }
    EXPECT_EQ(test::readBytes(dir / "before.pgm"), test::readBytes(dir / "after.pgm")) << "the same pixels";
}

// A tagged page's drawing shares the page's content with the recognised text; content that leaves saved
// states open, or restores more than it saved, still has the text land where it was recognised.
TEST(TextLayerPDFTest, UnbalancedTaggedContentLeavesTheTextInPlace) {
    test::TempDir dir("tarnix-textlayerpdf");
    for (const std::string drawing : {"q 1 0 0 1 300 0 cm q 2 0 0 2 0 0 cm", "Q Q 1 0 0 1 300 0 cm",
                                      "Q q q 1 0 0 1 300 0 cm", "BI /W 2 /H 1 /CS /G /BPC 8 ID q\x07 EI q 3 0 0 3 0 0 cm"}) {
        SCOPED_TRACE(drawing);
        const Bytes source = test::buildPDF({
            "<< /Type /Catalog /Pages 2 0 R /MarkInfo << /Marked true >> /StructTreeRoot << /Type /StructTreeRoot >> >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
            test::streamBody("0 0 1 rg 10 10 50 50 re f " + drawing),
        });
        PDFFile file(source);
        TextLayerPDF writer(file);
        writer.addPage(0, {0, 0, 612, 792}, 0, {{"Placed", {72, 200, 100, 20}}});
        const fs::path output = dir.write("out.pdf", writer.finish());
        const std::string boxes = tool("pdftotext -bbox " + quoted(output) + " -");
        const std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\"[^>]*>Placed</word>");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(boxes, match, word)) << boxes;
        EXPECT_NEAR(std::stod(match[1].str()), 72, 1) << boxes;
        EXPECT_NEAR(std::stod(match[2].str()), 576, 4) << boxes;  // the line's top, 792 - 200 less its height
    }
}

// The PDF/A claim comes out of a metadata packet however it is written (attributes or elements, any prefix, either
// quote); a packet without one is copied as it is; one whose claim cannot be taken out is left out.
TEST(TextLayerPDFTest, AConformanceClaimIsTakenOutOfTheMetadata) {
    const std::string head = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description rdf:about=\"\" ";
    const std::string tail = "</rdf:RDF></x:xmpmeta>";
    const struct {
        std::string packet;
        std::optional<std::string> expected;
    } cases[] = {
        {head + "xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\" pdfaid:part=\"1\" pdfaid:conformance=\"A\"/>" + tail,
         head.substr(0, head.size() - 1) + "/>" + tail},
        {head + "xmlns:a='http://www.aiim.org/pdfa/ns/id/' xmlns:dc=\"d\"><a:part>3</a:part><a:conformance>U"
                "</a:conformance><a:amd/><dc:format>x</dc:format></rdf:Description>" + tail,
         head + "xmlns:dc=\"d\"><dc:format>x</dc:format></rdf:Description>" + tail},
        {head + "xmlns:dc=\"d\"><dc:format>pdfaid:part</dc:format></rdf:Description>" + tail, std::nullopt},
        {head + "xmlns:pdfuaid=\"http://www.aiim.org/pdfua/ns/id/\"><pdfuaid:part>1</pdfuaid:part></rdf:Description>" +
             tail,
         std::nullopt},  // an accessibility claim, which the copy keeps
        {head + "pdfaid:part=\"1\" about=\"http://www.aiim.org/pdfa/ns/id/\"/>" + tail, ""},
    };
    for (const auto& c : cases) {
        const Bytes pdf = test::buildPDF({"<< /Type /Catalog >>", test::streamBody(c.packet)});
        PDFFile file(pdf);
        const auto stream = file.object(2);
        ASSERT_TRUE(stream && stream->stream());
        const std::optional<Bytes> result = TextLayerPDF::metadataWithoutConformance(file, *stream->stream());
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.packet;
        if (result) {
            EXPECT_EQ(std::string(result->begin(), result->end()), *c.expected) << c.packet;
        }
    }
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
