// Whether a page already shows text: the token test, forms listed in the resources, and agreement with
// pdftotext on PDFs made by Ghostscript, cairo, img2pdf and the image-page writer.
#include "conversion/pdf_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "conversion/analysis_pdf_builder.h"
#include "conversion/image_pdf_writer.h"
#include "conversion/pdf_test_tools.h"
#include "conversion/zlib.h"

namespace tarnix {
namespace {

using analysis_testing::TestPDF;

bool firstPageHasText(const Bytes& data) {
    PDFFile file(data);
    EXPECT_FALSE(file.pages().empty());
    if (file.pages().empty()) return false;
    return PDFText::hasText(file, file.pages()[0]);
}

TEST(PDFTextTest, TokenTest) {
    const struct {
        const char* bytes;
        bool text;
    } cases[] = {
        {"BT /F1 12 Tf (Hello) Tj ET", true},
        {"Tj", true},
        {"x TJ", true},
        {"[(a)]TJ", true},
        {"(a)Tj\n", true},
        {"(Tj)", true},  // a byte test: the letters inside a string count
        {"BTj", false},
        {"Tjx", false},
        {"TjJ", false},
        {"T j", false},
        {"tj TJJ", false},
        {"T", false},
        {"", false},
        {"q 100 0 0 100 0 0 cm /Im0 Do Q", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PDFText::showsText(bytesOf(c.bytes)), c.text) << c.bytes;
}

TEST(PDFTextTest, ContentWithAndWithoutText) {
    TestPDF withText;
    EXPECT_TRUE(firstPageHasText(withText.onePage("BT /F1 12 Tf (Hello) Tj ET", "<< >>")));

    TestPDF imageOnly;
    const int image = imageOnly.addImage(2, 2, "/DeviceGray", 8, Bytes(4, 0));
    EXPECT_FALSE(firstPageHasText(imageOnly.onePage("q 100 0 0 100 0 0 cm /Im0 Do Q",
                                                    "<< /XObject << /Im0 " + std::to_string(image) + " 0 R >> >>")));
}

// A chain of forms: page -> F1 -> F2 -> ... -> Fn, where only the last one shows text.
Bytes nestedForms(int levels) {
    TestPDF pdf;
    int inner = pdf.addFlateStream("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", bytesOf("BT (deep) Tj ET"));
    for (int level = 1; level < levels; ++level) {
        inner = pdf.addStream("/Subtype /Form /Resources << /XObject << /Inner " + std::to_string(inner) + " 0 R >> >>",
                              "/Inner Do");
    }
    // The page never draws the form: listing it is enough.
    return pdf.onePage("0 0 10 10 re f", "<< /XObject << /Outer " + std::to_string(inner) + " 0 R >> >>");
}

TEST(PDFTextTest, FormsInTheResourcesCountDownToThreeLevels) {
    EXPECT_TRUE(firstPageHasText(nestedForms(1)));  // listed but never drawn
    EXPECT_TRUE(firstPageHasText(nestedForms(4)));  // its map is the fourth one looked at
    EXPECT_FALSE(firstPageHasText(nestedForms(5)));
}

TEST(PDFTextTest, UndecodableContentStillLooksAtForms) {
    for (bool withForm : {true, false}) {
        SCOPED_TRACE(withForm);
        TestPDF pdf;
        const int content = pdf.addStream("/Filter /CCITTFaxDecode", "BT (x) Tj ET");
        const int form = pdf.addStream("/Subtype /Form", withForm ? "BT (form) Tj ET" : "0 0 1 1 re f");
        const Bytes data = pdf.onePage("", "<< /XObject << /F " + std::to_string(form) + " 0 R >> >>",
                                       "/Contents " + std::to_string(content) + " 0 R");
        EXPECT_EQ(firstPageHasText(data), withForm);
    }
}

TEST(PDFTextTest, SelfReferencingFormsEnd) {
    TestPDF pdf;
    // Two forms listing each other (and themselves), neither showing text, plus a shared entry twice.
    const int first = 4, second = 5;
    const std::string map = "<< /XObject << /A " + std::to_string(first) + " 0 R /B " + std::to_string(second) +
                            " 0 R /C " + std::to_string(first) + " 0 R >> >>";
    ASSERT_EQ(pdf.addStream("/Subtype /Form /Resources " + map, "/A Do /B Do"), first);
    ASSERT_EQ(pdf.addStream("/Subtype /Form /Resources " + map, "/B Do"), second);
    EXPECT_FALSE(firstPageHasText(pdf.onePage("/A Do", map)));
}

TEST(PDFTextTest, ReadsNoMoreThanTheContentBudget) {
    // Forms that each inflate to 16 MiB: eight of them pass the budget and the test stops there, so a form
    // listed after them is not read (the searchable text layer then recognises the page itself); two fit.
    const Bytes blank = Zlib::deflate(Bytes(16 << 20, ' '), 6);
    for (const int blanks : {8, 2}) {
        SCOPED_TRACE(blanks);
        TestPDF pdf;
        std::string map = "<< /XObject <<";
        for (int i = 0; i < blanks; ++i) {
            const int form = pdf.addStream("/Subtype /Form /Filter /FlateDecode", blank);
            map += " /A" + std::to_string(i) + " " + std::to_string(form) + " 0 R";
        }
        // Names are looked at in order, so Z comes last.
        map += " /Z " + std::to_string(pdf.addStream("/Subtype /Form", "BT (late) Tj ET")) + " 0 R >> >>";
        EXPECT_EQ(firstPageHasText(pdf.onePage("", map)), blanks * (16 << 20) < PDFText::kMaxContentBytes);
    }
    // Ten forms whose predictor rows would each be 256 MiB wide decode to a few bytes each.
    const Bytes predictorForms = pdftest::fixture("ten-predictor-forms.pdf");
    PDFFile file(predictorForms);
    ASSERT_EQ(file.pages().size(), 1u);
    EXPECT_FALSE(PDFText::hasText(file, file.pages()[0]));
    for (const auto& [name, value] : *file.dict(file.pages()[0].resources->at("XObject"))) {
        std::optional<PDFObject> form = file.resolve(&value);
        ASSERT_TRUE(form && form->stream()) << name;
        EXPECT_LE(file.decodedData(form->stream()->dict, form->stream()->data).size(), 16u) << name;
    }
}

TEST(PDFTextTest, OnlyFormsCount) {
    TestPDF pdf;
    // An image stream whose bytes happen to contain " Tj " is not a form and is not tested.
    const int image = pdf.addStream(
        "/Subtype /Image /Width 4 /Height 1 /ColorSpace /DeviceGray "
        "/BitsPerComponent 8",
        " Tj ");
    const int subtypeByReference = pdf.add("/Form");
    const int indirect = pdf.addStream("/Subtype " + std::to_string(subtypeByReference) + " 0 R", "(x) Tj");
    EXPECT_FALSE(firstPageHasText(pdf.onePage("/Im Do", "<< /XObject << /Im " + std::to_string(image) + " 0 R /X " +
                                                            std::to_string(indirect) + " 0 R >> >>")));
}

std::string withoutSpace(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) || c == '\f'; }),
               text.end());
    return text;
}

TEST(PDFTextTest, AgreesWithPdftotext) {
    if (!analysis_testing::hasTool("pdftotext")) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    analysis_testing::ScratchFolder folder;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(TARNIX_FIXTURES) / "photo")) {
        if (entry.path().extension() == ".pdf") files.push_back(entry.path());
    }
    // A JPEG page and a bitmap page from the image-page writer.
    PDFWriter writer;
    const Bytes jpeg = analysis_testing::fixtureBytes("photo.jpg");
    writer.addPage(PDFRect{0, 0, 96, 64}, PDFWriter::Image::jpeg(jpeg, *JPEGInfo::read(jpeg)), PDFRect{0, 0, 96, 64},
                   1);
    files.push_back(folder.write("writer.pdf", writer.data()));
    ASSERT_GE(files.size(), 8u);

    int withText = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const analysis_testing::CommandResult tool =
            analysis_testing::runCommand("pdftotext -q -f 1 -l 1 " + analysis_testing::inQuotes(path) + " -");
        ASSERT_EQ(tool.status, 0) << tool.output;
        const bool expected = !withoutSpace(tool.output).empty();
        withText += expected ? 1 : 0;
        EXPECT_EQ(firstPageHasText(analysis_testing::fileBytes(path)), expected);
    }
    EXPECT_GE(withText, 2);
}

}  // namespace
}  // namespace tarnix
