/*
 * Checks PDFWriter at two levels: the exact bytes it writes, and how independent programs read
 * them. The byte tests add pages, call data(), split the result into numbered objects with parse
 * and compare whole dictionaries, so a change in object order or spacing fails them. Static
 * helpers for matrices, numbers and strings are also called directly. The last two tests write
 * files into a temporary folder and run qpdf, poppler and ImageMagick on them, so they need those
 * programs installed. Object numbers follow the order of addPage calls: 1 and 2 are the catalog
 * and page tree, page objects start at 3, and the info dictionary comes last.
 */
#include "conversion/image_pdf_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "conversion/checking_tools.h"
#include "conversion/zlib.h"

namespace tarnix {
namespace {

using testing::shellQuoted;
using testing::runTool;
using testing::TemporaryFolder;

Bytes fixture(const std::string& name) { return testing::conversionFixture(name); }

// The bodies of the numbered objects of a file this writer made, by object number, plus offsets.
struct ParsedPDF {
    // Text between the "N 0 obj" line and the newline before endobj, so a stream object keeps its
    // dictionary, data and endstream.
    std::map<int, std::string> bodies;
    // Byte position of the first digit of each object header, which is what a cross-reference
    // entry has to hold.
    std::map<int, size_t> offsets;
    // The whole file, kept for the parts outside any object: cross-reference table, trailer and
    // startxref.
    std::string text;
};

// Finds objects by their header lines alone and does not consult the cross-reference table, so the
// table can be tested against the offsets found here.
ParsedPDF parse(const Bytes& pdf) {
    ParsedPDF parsed;
    parsed.text = stringOf(pdf);
    const std::regex header(R"((\d+) 0 obj\n)");
    // The iterator refers to both the text and the regex without copying them, so both are named
    // objects that stay unchanged during the loop.
    for (auto it = std::sregex_iterator(parsed.text.begin(), parsed.text.end(), header); it != std::sregex_iterator(); ++it) {
        const int number = std::stoi((*it)[1]);
        const size_t start = static_cast<size_t>(it->position()) + static_cast<size_t>(it->length());
        // The search starts behind the header, and the first endobj line after it closes the
        // object.
        const size_t end = parsed.text.find("\nendobj\n", start);
        parsed.offsets[number] = static_cast<size_t>(it->position());
        parsed.bodies[number] = parsed.text.substr(start, end - start);
    }
    return parsed;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An opaque bitmap page takes three objects: image 3, contents 4 and page 5. The info dictionary
// then gets 6, and the trailer's Size is 7 because the free entry 0 counts too.
TEST(PDFWriterTest, OneBitmapPageObjectsInOrder) {
    PDFWriter writer;
    const PDFRect box{0, 0, 0.24, 0.24};
    writer.addPage(box, PDFWriter::Image::bitmap(Bitmap(1, 1, 3, Bytes{1, 2, 3})), box, 1);
    EXPECT_EQ(writer.pageCount(), 1);
    const Bytes pdf = writer.data();
    const auto parsed = parse(pdf);
    ASSERT_EQ(parsed.bodies.size(), 6u);
    EXPECT_EQ(parsed.bodies.at(1), "<< /Type /Catalog /Pages 2 0 R >>");
    EXPECT_EQ(parsed.bodies.at(2), "<< /Type /Pages /Kids [5 0 R] /Count 1 >>");
    EXPECT_TRUE(parsed.bodies.at(3).starts_with(
        "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
        "/Filter /FlateDecode /Length "));
    // Length counts "q 0.24 0 0 0.24 0 0 cm /Im0 Do Q", which is 32 bytes; the newline before
    // endstream is not included. The two spaces after the opening brackets are part of the
    // expected bytes.
    EXPECT_EQ(parsed.bodies.at(4), "<<  /Length 32 >>\nstream\nq 0.24 0 0 0.24 0 0 cm /Im0 Do Q\nendstream");
    EXPECT_EQ(parsed.bodies.at(5),
              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 0.24 0.24] /Resources << /XObject << /Im0 3 0 R >> >> "
              "/Contents 4 0 R >>");
    EXPECT_EQ(parsed.bodies.at(6), "<< /Producer (Tarnix) >>");
    EXPECT_TRUE(contains(parsed.text, "trailer\n<< /Size 7 /Root 1 0 R /Info 6 0 R >>\nstartxref\n"));

    // The image stream holds exactly the compressed samples.
    const std::string& image = parsed.bodies.at(3);
    // The searched text is 10 characters long, so adding 10 lands on the first data byte.
    const size_t dataAt = image.find(">>\nstream\n") + 10;
    // Skips the 8 characters of "/Length "; stoul then stops at the space after the digits.
    const size_t length = std::stoul(image.substr(image.find("/Length ") + 8));
    const Bytes samples(image.begin() + static_cast<std::ptrdiff_t>(dataAt),
                        image.begin() + static_cast<std::ptrdiff_t>(dataAt + length));
    EXPECT_EQ(Zlib::inflate(samples, 100), (Bytes{1, 2, 3}));
    // With nothing but the end marker left after Length bytes, the declared length is neither too
    // short nor too long.
    EXPECT_EQ(image.substr(dataAt + length), "\nendstream");
}

TEST(PDFWriterTest, HeaderCrossReferenceAndTrailerPointAtTheirTargets) {
    PDFWriter writer(std::string("Report"));
    writer.addPage({0, 0, 612, 792}, PDFWriter::Image::bitmap(Bitmap(2, 1, 1, Bytes{0, 255})), {0, 0, 612, 792}, 1);
    writer.addPage({0, 0, 100, 50}, PDFWriter::Image::bitmap(Bitmap(1, 1, 4, Bytes{1, 2, 3, 4})), {0, 0, 100, 50}, 1);
    const Bytes pdf = writer.data();
    ASSERT_GE(pdf.size(), 15u);
    // Nine bytes of version line, then a comment line with four bytes above 127, which by PDF
    // convention tells transfer tools that the file is binary.
    EXPECT_EQ(Bytes(pdf.begin(), pdf.begin() + 15),
              (Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', '%', 0xE2, 0xE3, 0xCF, 0xD3, '\n'}));
    const auto parsed = parse(pdf);
    const std::string& text = parsed.text;
    // The leading newline in the pattern keeps it from matching inside "startxref"; adding 1 steps
    // over it to the x of xref. Searching from the end avoids a chance match in stream data.
    const size_t xref = text.rfind("\nxref\n") + 1;
    const size_t startxref = text.rfind("startxref\n");
    EXPECT_EQ(std::stoul(text.substr(startxref + 10)), xref);
    EXPECT_TRUE(text.ends_with("\n%%EOF\n"));

    const int count = static_cast<int>(parsed.bodies.size());
    const std::string table = text.substr(xref, startxref - xref);
    // Entry 0 is the head of the free list, so the table has one entry more than there are
    // objects.
    EXPECT_TRUE(table.starts_with("xref\n0 " + std::to_string(count + 1) + "\n0000000000 65535 f \n"));
    // Moves past the free entry to the entry of object 1.
    size_t line = table.find("f \n") + 3;
    // Entries have a fixed width so that readers can seek to entry n directly: 10 digits, a space,
    // 5 digits, a space, the letter n, a space and a newline make 20 bytes.
    for (int n = 1; n <= count; ++n, line += 20) {
        const std::string entry = table.substr(line, 20);
        EXPECT_TRUE(entry.ends_with(" 00000 n \n")) << entry;
        EXPECT_EQ(std::stoul(entry.substr(0, 10)), parsed.offsets.at(n)) << "object " << n;
    }
    // The second page has alpha 4, so it needs four objects rather than three: mask 6, image 7,
    // contents 8 and page 9.
    EXPECT_EQ(parsed.bodies.at(2), "<< /Type /Pages /Kids [5 0 R 9 0 R] /Count 2 >>");
    // Calling data() again gives the same bytes: it does not change the writer.
    EXPECT_EQ(writer.data(), pdf);
}

// A mask takes the number before its image, which shifts image, contents, page and info up by one.
// With alpha 255 the mask is dropped and the file has the same 6 objects as one without alpha. The
// last case shows that gray with alpha follows the same rule.
TEST(PDFWriterTest, AlphaBecomesASoftMaskOnlyWhenNotOpaque) {
    {
        PDFWriter writer;
        writer.addPage({0, 0, 10, 10}, PDFWriter::Image::bitmap(Bitmap(1, 1, 4, Bytes{1, 2, 3, 128})), {0, 0, 10, 10}, 1);
        const auto parsed = parse(writer.data());
        EXPECT_TRUE(contains(parsed.bodies.at(3), "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /Length"));
        EXPECT_TRUE(contains(parsed.bodies.at(4), "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /SMask 3 0 R /Length"));
        EXPECT_TRUE(contains(parsed.bodies.at(6), "/XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>"));
        EXPECT_TRUE(contains(parsed.text, "/Info 7 0 R"));
    }
    {
        PDFWriter writer;
        writer.addPage({0, 0, 10, 10}, PDFWriter::Image::bitmap(Bitmap(1, 1, 4, Bytes{1, 2, 3, 255})), {0, 0, 10, 10}, 1);
        const auto parsed = parse(writer.data());
        EXPECT_TRUE(contains(parsed.bodies.at(3), "/ColorSpace /DeviceRGB"));
        EXPECT_FALSE(contains(parsed.text, "/SMask"));
        EXPECT_EQ(parsed.bodies.size(), 6u);
    }
    {
        PDFWriter writer;
        writer.addPage({0, 0, 10, 10}, PDFWriter::Image::bitmap(Bitmap(1, 1, 2, Bytes{9, 0})), {0, 0, 10, 10}, 1);
        const auto parsed = parse(writer.data());
        EXPECT_TRUE(contains(parsed.bodies.at(4), "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /SMask 3 0 R"));
    }
}

// Compares the whole image object, so the JPEG bytes must appear as they are, with Length equal to
// the file size. For the inverted CMYK file the Decode array swaps 0 and 1 for each of the four
// components, which turns the samples back when they are shown.
TEST(PDFWriterTest, JPEGEmbeddedUnchanged) {
    struct Case { std::string file; std::string space; bool decode; };
    for (const auto& c : {Case{"cmyk-adobe.jpg", "/DeviceCMYK", true}, Case{"rgb-plain.jpg", "/DeviceRGB", false},
                          Case{"gray-300dpi.jpg", "/DeviceGray", false}}) {
        const Bytes jpeg = fixture(c.file);
        auto info = JPEGInfo::read(jpeg);
        ASSERT_TRUE(info) << c.file;
        PDFWriter writer;
        writer.addPage({0, 0, 16, 8}, PDFWriter::Image::jpeg(jpeg, *info), {0, 0, 16, 8}, 1);
        const auto parsed = parse(writer.data());
        const std::string expected = "<< /Type /XObject /Subtype /Image /Width 16 /Height 8 /ColorSpace " + c.space +
                                     " /BitsPerComponent 8 /Filter /DCTDecode" +
                                     (c.decode ? " /Decode [1 0 1 0 1 0 1 0]" : "") + " /Length " +
                                     std::to_string(jpeg.size()) + " >>\nstream\n" + stringOf(jpeg) + "\nendstream";
        EXPECT_EQ(parsed.bodies.at(3), expected) << c.file;
    }
    // Inverted samples are a property of four-component images only.
    JPEGInfo three = *JPEGInfo::read(fixture("rgb-plain.jpg"));
    // Set by hand, because reading a three-component JPEG is expected to leave this flag false.
    three.adobeInverted = true;
    PDFWriter writer;
    writer.addPage({0, 0, 16, 8}, PDFWriter::Image::jpeg(fixture("rgb-plain.jpg"), three), {0, 0, 16, 8}, 1);
    EXPECT_FALSE(contains(stringOf(writer.data()), "/Decode"));
}

// The six numbers a b c d e f send a point (x, y) of the unit square, on which PDF draws every
// image, to (ax + cy + e, bx + dy + f). The frame's right edge is 18 + 200 = 218 and its top is 36
// + 100 = 136. For orientation 6 the stored top left corner (0, 1) goes to (218, 136), the top
// right, which is a quarter turn clockwise. Orientations 5 to 8 swap the axes, so a and d are 0.
// Values outside 1 to 8, here 0 and 9, are placed like 1.
TEST(PDFWriterTest, PlacementMatrix) {
    const PDFRect frame{18, 36, 200, 100};
    const std::map<int, std::array<double, 6>> expected{
        {1, {200, 0, 0, 100, 18, 36}},   {2, {-200, 0, 0, 100, 218, 36}}, {3, {-200, 0, 0, -100, 218, 136}},
        {4, {200, 0, 0, -100, 18, 136}}, {5, {0, -100, -200, 0, 218, 136}}, {6, {0, -100, 200, 0, 18, 136}},
        {7, {0, 100, 200, 0, 18, 36}},   {8, {0, 100, -200, 0, 218, 36}},  {0, {200, 0, 0, 100, 18, 36}},
        {9, {200, 0, 0, 100, 18, 36}},
    };
    for (const auto& [orientation, matrix] : expected)
        EXPECT_EQ(PDFWriter::matrix(frame, orientation), matrix) << orientation;

    // The same matrix as entry 6 above must reach the page's content stream through addPage.
    PDFWriter writer;
    writer.addPage({0, 0, 300, 300}, PDFWriter::Image::bitmap(Bitmap(1, 1, 1, Bytes{0})), frame, 6);
    EXPECT_TRUE(contains(stringOf(writer.data()), "stream\nq 0 -100 200 0 18 136 cm /Im0 Do Q\nendstream"));
}

// Numbers keep at most four decimals, lose trailing zeros and never use an exponent, which PDF
// syntax does not have. So 1.00004 rounds to 1.0000 and is written as 1, and negative zero loses
// its sign.
TEST(PDFWriterTest, NumbersAndStrings) {
    const std::pair<double, std::string> numbers[] = {
        {612.0, "612"}, {-0.0, "0"}, {595.2756, "595.2756"}, {841.89, "841.89"}, {0.5, "0.5"},
        {1e9, "1000000000"}, {2.5, "2.5"}, {1.00004, "1"}, {0.00001, "0"}, {-12.25, "-12.25"},
        {595.2755905511812, "595.2756"}, {841.8897637795276, "841.8898"}, {-3.0, "-3"},
    };
    for (const auto& [value, text] : numbers) EXPECT_EQ(PDFWriter::number(value), text) << value;

    // Strings are written as hexadecimal UTF-16, big-endian, behind the byte order mark FEFF, so
    // no character needs escaping.
    EXPECT_EQ(PDFWriter::pdfString("abc"), "<FEFF006100620063>");
    EXPECT_EQ(PDFWriter::pdfString(""), "<FEFF>");
    EXPECT_EQ(PDFWriter::pdfString("é€"), "<FEFF00E920AC>");
    // U+1F4C4 less 0x10000 is 0xF4C4; its upper bits 0x3D give D83D and its lower ten bits 0x0C4
    // give DCC4.
    EXPECT_EQ(PDFWriter::pdfString("\xF0\x9F\x93\x84"), "<FEFFD83DDCC4>");  // outside the BMP: a surrogate pair
    EXPECT_EQ(PDFWriter::pdfString("a\xFF"), "<FEFF0061FFFD>");              // bad UTF-8 becomes U+FFFD

    // A missing title and an empty one both leave out the Title entry.
    std::map<std::optional<std::string>, std::string> infos{
        {std::nullopt, "<< /Producer (Tarnix) >>"},
        {std::string(), "<< /Producer (Tarnix) >>"},
        {std::string("A"), "<< /Producer (Tarnix) /Title <FEFF0041> >>"},
    };
    for (const auto& [title, info] : infos) {
        PDFWriter writer(title);
        const auto parsed = parse(writer.data());
        // Without pages the info dictionary directly follows the page tree, so it is object 3.
        EXPECT_EQ(parsed.bodies.at(3), info);
        // No page: still a file with an empty page tree.
        EXPECT_EQ(parsed.bodies.at(2), "<< /Type /Pages /Kids [] /Count 0 >>");
    }
}

// qpdf finds the files sound and poppler renders them at the page size they declare.
TEST(PDFWriterTest, QpdfAndPopplerAcceptTheFile) {
    TemporaryFolder folder;
    PDFWriter writer(std::string("Tarnix check ü"));
    const PDFRect a4{0, 0, 595.2755905511812, 841.8897637795276};
    const PDFRect letter{0, 0, 612, 792};
    Bytes rgba(40 * 30 * 4);
    // Every fourth byte is alpha and stays below 200, so this image always needs a soft mask.
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i % 4 == 3 ? i % 200 : i);
    writer.addPage(a4, PDFWriter::Image::bitmap(Bitmap(40, 30, 4, rgba)), {18, 18, 400, 300}, 1);
    // Orientation 6 turns the picture inside its frame only; the page must still be reported as
    // 612 x 792.
    writer.addPage(letter, PDFWriter::Image::bitmap(Bitmap(3, 2, 1, Bytes{0, 50, 100, 150, 200, 250})), letter, 6);
    writer.addPage(letter, PDFWriter::Image::bitmap(Bitmap(2, 1, 2, Bytes{0, 10, 255, 255})), letter, 1);
    for (std::string name : {"cmyk-adobe.jpg", "exif-le-6.jpg", "gray-300dpi.jpg"}) {
        const Bytes jpeg = fixture(name);
        auto info = JPEGInfo::read(jpeg);
        ASSERT_TRUE(info);
        const auto shown = info->displaySize();
        // Uses the size as displayed, so page and frame fit the turned picture: 16 x 8 gives 72 x
        // 36 points, while the file with orientation 6 shows as 8 x 16 and gives 36 x 72.
        const PDFRect page{0, 0, static_cast<double>(shown.width) * 4.5, static_cast<double>(shown.height) * 4.5};
        writer.addPage(page, PDFWriter::Image::jpeg(jpeg, *info), page, info->orientation);
    }
    const auto path = folder.write("check.pdf", writer.data());

    // qpdf exits with 0 only when it has neither errors nor warnings.
    auto check = runTool("qpdf --check " + shellQuoted(path));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_TRUE(contains(check.output, "No syntax or stream encoding errors found")) << check.output;

    // The page range makes pdfinfo print a size line for each page instead of one for the first
    // page.
    auto info = runTool("pdfinfo -f 1 -l 6 " + shellQuoted(path));
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_TRUE(contains(info.output, "Pages:           6")) << info.output;
    EXPECT_TRUE(contains(info.output, "Title:           Tarnix check ü")) << info.output;
    EXPECT_TRUE(contains(info.output, "Page    1 size:  595.276 x 841.89 pts (A4)")) << info.output;
    EXPECT_TRUE(contains(info.output, "Page    2 size:  612 x 792 pts (letter)")) << info.output;
    EXPECT_TRUE(contains(info.output, "Page    4 size:  72 x 36 pts")) << info.output;
    EXPECT_TRUE(contains(info.output, "Page    5 size:  36 x 72 pts")) << info.output;

    // Rendered at 72 dpi, a page of w x h points is w x h pixels (rounded up for fractions).
    const std::pair<int, std::string> sizes[] = {{1, "596 842"}, {2, "612 792"}, {4, "72 36"}, {5, "36 72"}, {6, "72 36"}};
    // Page 3 is not rendered; it has the same size as page 2. The first page shows the rounding:
    // 595.2756 becomes 596 and 841.8898 becomes 842.
    for (const auto& [page, size] : sizes) {
        const auto prefix = folder.file("page-" + std::to_string(page));
        // With -singlefile the output is named prefix.png, without a page number added.
        auto render = runTool("pdftoppm -r 72 -singlefile -png -f " + std::to_string(page) + " -l " +
                              std::to_string(page) + " " + shellQuoted(path) + " " + shellQuoted(prefix));
        ASSERT_EQ(render.status, 0) << render.output;
        EXPECT_TRUE(render.output.empty()) << render.output;  // poppler complains on stderr about bad files
        auto identify = runTool("identify -format '%w %h' " + shellQuoted(prefix.string() + ".png"));
        EXPECT_EQ(identify.output, size) << "page " << page;
    }
}

// Every orientation shows the stored pixels upright: rendered by poppler, each quadrant of a 2 x 2 bitmap
// with four colours lands where Bitmap::oriented puts it.
TEST(PDFWriterTest, RenderedOrientationMatchesBitmapOrientation) {
    TemporaryFolder folder;
    // Red and green on top, blue and yellow below. Four different colours make each of the eight
    // orientations give a different picture.
    const Bitmap stored(2, 2, 3, Bytes{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0});
    const std::string convert = std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
    for (int orientation = 1; orientation <= 8; ++orientation) {
        PDFWriter writer;
        // At 72 dpi this page becomes 200 x 200 pixels, so each stored pixel covers a square of
        // 100 x 100.
        const PDFRect page{0, 0, 200, 200};
        writer.addPage(page, PDFWriter::Image::bitmap(stored), page, orientation);
        const auto path = folder.write("o" + std::to_string(orientation) + ".pdf", writer.data());
        const auto prefix = folder.file("o" + std::to_string(orientation));
        auto render = runTool("pdftoppm -r 72 -singlefile -png " + shellQuoted(path) + " " + shellQuoted(prefix));
        ASSERT_EQ(render.status, 0) << render.output;
        const auto raw = folder.file("o" + std::to_string(orientation) + ".rgb");
        // The rgb format has no header, just three bytes per pixel row by row, so a pixel's
        // position can be calculated.
        auto decode = runTool(convert + " " + shellQuoted(prefix.string() + ".png") + " -depth 8 rgb:" + shellQuoted(raw));
        ASSERT_EQ(decode.status, 0) << decode.output;
        const Bytes pixels = testing::readFile(raw);
        // Must stop the test on a mismatch, since the loops below index into the buffer without
        // further checks.
        ASSERT_EQ(pixels.size(), 200u * 200u * 3u);

        // A 2 x 2 bitmap stays 2 x 2 when turned, so the same index formula holds for all eight
        // orientations.
        const Bitmap upright = stored.oriented(orientation);
        for (int row = 0; row < 2; ++row) {
            for (int col = 0; col < 2; ++col) {
                // Samples the centre of each quadrant, away from the borders where colours may
                // mix. Row 1, column 0 is pixel (50, 150), at byte (150 * 200 + 50) * 3 = 90150,
                // and is compared with the upright bitmap from byte 6.
                const size_t at = (static_cast<size_t>(50 + row * 100) * 200 + static_cast<size_t>(50 + col * 100)) * 3;
                const size_t want = static_cast<size_t>(row * 2 + col) * 3;
                for (size_t k = 0; k < 3; ++k) {
                    // The tolerance allows for small colour differences from rendering; a wrong
                    // quadrant differs by 255 in at least one channel.
                    EXPECT_NEAR(pixels[at + k], upright.pixels[want + k], 8)
                        << "orientation " << orientation << " quadrant " << row << "," << col;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarnix
