#include "rendering/tesseract_recognizer.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <filesystem>
#include <sstream>

#include "conversion/pdf_file.h"
#include "delivery/folder_destination.h"
#include "rendering/poppler_renderer.h"
#include "testkit/annotated_pdf.h"
#include "testkit/encrypted_pdf.h"
#include "testkit/file_contents.h"
#include "testkit/pdf_builder.h"
#include "testkit/run_tool.h"
#include "testkit/structured_pdf.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

// The shared tool helpers, under the short names these tests read best with.
const auto arg = test::quotedPath;
const auto run = test::runOrFail;
const auto output = test::toolOutput;

TesseractTextRecognizer::Options optionsFor(std::vector<std::string> languages) {
    TesseractTextRecognizer::Options options;
    options.dataFolder = TesseractTextRecognizer::findDataFolder().value_or("/nonexistent");
    options.languages = std::move(languages);
    return options;
}

// The fixture's words, set in Helvetica on Letter pages by Ghostscript: pages 1 and 3 become pictures only
// (drawn by pdftoppm, wrapped by img2pdf), page 3 stored sideways and shown upright by its /Rotate; page 2
// keeps its text.
const std::vector<std::string> kWords{"Quarterly", "report", "shipping", "invoices", "number", "customer",
                                      "warehouse", "delivered", "Thursday", "printer"};

void makeTextPage(const fs::path& pdf, const std::string& first, const std::string& second) {
    std::ostringstream ps;
    ps << "%!PS\n<< /PageSize [612 792] >> setpagedevice\n/Helvetica findfont 20 scalefont setfont\n"
       << "72 700 moveto (" << first << ") show\n72 660 moveto (" << second << ") show\nshowpage\n";
    const fs::path source = pdf.parent_path() / (pdf.stem().string() + ".ps");
    std::ofstream(source) << ps.str();
    run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=" + arg(pdf) + " " + arg(source));
}

// `turn`: the picture is stored turned a quarter anticlockwise, as a scanner fed sideways stores it.
void makePicturePage(const fs::path& textPDF, const fs::path& out, bool turn = false) {
    const fs::path png = out.parent_path() / (out.stem().string() + "-scan");
    run("pdftoppm -r 150 -png -singlefile " + arg(textPDF) + " " + arg(png));
    if (turn) run("mogrify -rotate -90 " + arg(png.string() + ".png"));
    run("img2pdf --imgsize 150dpi -o " + arg(out) + " " + arg(png.string() + ".png"));
}

// A scanned page gains a text layer that pdftotext reads back; the page that shows text of its own keeps it
// without recognition; a page stored sideways with a quarter turn comes out upright, unturned, and is read;
// every page keeps its size and its look; the fonts are the ones pdffonts should see.
TEST(TesseractRecognizerTest, ScannedPagesBecomeSearchableAndKeepTheirLook) {
    test::TempDir dir("tarnix-ocrtest");
    makeTextPage(dir / "a.pdf", "Quarterly report shipping invoices number", "customer warehouse delivered");
    makeTextPage(dir / "b.pdf", "This page has text of its own", "Thursday printer");
    makeTextPage(dir / "c.pdf", "Thursday printer delivered", "warehouse number");
    makePicturePage(dir / "a.pdf", dir / "a-scan.pdf");
    makePicturePage(dir / "c.pdf", dir / "c-scan.pdf", true);
    run("qpdf --rotate=+90 " + arg(dir / "c-scan.pdf") + " " + arg(dir / "c-turned.pdf"));
    run("qpdf --empty --pages " + arg(dir / "a-scan.pdf") + " " + arg(dir / "b.pdf") + " " +
        arg(dir / "c-turned.pdf") + " -- " + arg(dir / "in.pdf"));
    const Bytes input = test::readBytes(dir / "in.pdf");
    ASSERT_EQ(output("pdftotext " + arg(dir / "a-scan.pdf") + " -").find("report"), std::string::npos);

    TesseractTextRecognizer recognizer(optionsFor({"eng"}));
    auto result = recognizer.addTextLayer(input);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->pages, 2);
    const fs::path out = dir.write("out.pdf", result->pdf);
    run("qpdf --check " + arg(out));

    const std::string first = output("pdftotext -f 1 -l 1 " + arg(out) + " -");
    for (const char* word : {"Quarterly", "report", "shipping", "invoices", "customer", "warehouse", "delivered"}) {
        EXPECT_NE(first.find(word), std::string::npos) << word << " in\n" << first;
    }
    EXPECT_EQ(output("pdftotext -f 2 -l 2 " + arg(out) + " -"),
              output("pdftotext -f 2 -l 2 " + arg(dir / "in.pdf") + " -"));
    const std::string third = output("pdftotext -f 3 -l 3 " + arg(out) + " -");
    for (const char* word : {"Thursday", "printer", "delivered", "warehouse"}) {
        EXPECT_NE(third.find(word), std::string::npos) << word << " in\n" << third;
    }
    const std::string fonts = output("pdffonts " + arg(out));
    EXPECT_NE(fonts.find("Helvetica "), std::string::npos) << fonts;

    const std::string info = test::squeezedBlanks(output("pdfinfo -f 1 -l 3 " + arg(out)));
    EXPECT_NE(info.find("Page 1 size: 612 x 792 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Page 2 size: 612 x 792 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Page 3 size: 612 x 792 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Page 3 rot: 0"), std::string::npos) << info;
    run("pdftoppm -r 36 -png " + arg(dir / "in.pdf") + " " + arg(dir / "before"));
    run("pdftoppm -r 36 -png " + arg(out) + " " + arg(dir / "after"));
    for (int page = 1; page <= 3; ++page) {
        const std::string name = "-" + std::to_string(page) + ".png";
        EXPECT_LT(test::imageDifference(dir / ("before" + name), dir / ("after" + name)), 0.01) << "page " << page;
    }
}

// A scanned document with bookmarks, links to pages (one through a named destination), an attached file and
// XMP metadata: the searchable copy that replaces it still has them all, and its links land on the same pages.
TEST(TesseractRecognizerTest, TheSearchableCopyKeepsTheDocumentsStructure) {
    test::TempDir dir("tarnix-ocrtest");
    makeTextPage(dir / "a.pdf", "Quarterly report shipping invoices number", "customer warehouse delivered");
    makeTextPage(dir / "b.pdf", "Thursday printer delivered", "warehouse number");
    // Each page a Letter-sized JPEG picture at 100 dpi.
    std::vector<std::string> pictures;
    for (const char* name : {"a", "b"}) {
        run("pdftoppm -r 100 -jpeg -singlefile " + arg(dir / (std::string(name) + ".pdf")) + " " + arg(dir / name));
        const Bytes jpeg = test::readBytes(dir / (std::string(name) + ".jpg"));
        pictures.push_back(test::streamBody(std::string(jpeg.begin(), jpeg.end()),
                                            "/Type /XObject /Subtype /Image /Width 850 /Height 1100 /ColorSpace "
                                            "/DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode"));
    }
    const Bytes input = test::structuredPDF("<< /XObject << /Im1 16 0 R /Im2 17 0 R >> >>",
                                            "q 612 0 0 792 0 0 cm /Im1 Do Q", "q 612 0 0 792 0 0 cm /Im2 Do Q",
                                            pictures);

    TesseractTextRecognizer recognizer(optionsFor({"eng"}));
    const auto outcome = FolderDestination::addTextLayer(input, &recognizer);
    ASSERT_TRUE(outcome.pdf) << (outcome.notes.empty() ? "" : outcome.notes[0]);
    EXPECT_EQ(outcome.notes, std::vector<std::string>{"Added searchable text to 2 pages."});
    const fs::path out = dir.write("out.pdf", *outcome.pdf);
    test::expectStructureKept(out);
    EXPECT_NE(output("pdftotext -f 1 -l 1 " + arg(out) + " -").find("Quarterly"), std::string::npos);
    EXPECT_NE(output("pdftotext -f 2 -l 2 " + arg(out) + " -").find("Thursday"), std::string::npos);
}

// Words outside English and outside WinAnsi keep their letters when the languages are read.
// A document whose scanned page needs text and whose other page shows text of its own, with a stamp, a link
// and a filled-in field: the saved searchable copy keeps all three on that page, where they were and drawn as
// they were.
TEST(TesseractRecognizerTest, APageWithoutRecognitionKeepsItsAnnotations) {
    test::TempDir dir("tarnix-ocrtest");
    makeTextPage(dir / "a.pdf", "Quarterly report shipping invoices number", "customer warehouse delivered");
    makePicturePage(dir / "a.pdf", dir / "a-scan.pdf");
    const fs::path annotated = dir.write("annotated.pdf", test::annotatedPDF());
    run("qpdf --empty --pages " + arg(dir / "a-scan.pdf") + " " + arg(annotated) + " -- " + arg(dir / "in.pdf"));
    const Bytes input = test::readBytes(dir / "in.pdf");

    TesseractTextRecognizer recognizer(optionsFor({"eng"}));
    const auto outcome = FolderDestination::addTextLayer(input, &recognizer);
    ASSERT_TRUE(outcome.pdf) << (outcome.notes.empty() ? "" : outcome.notes[0]);
    EXPECT_EQ(outcome.notes, std::vector<std::string>{"Added searchable text to 1 page."});
    const fs::path out = dir.write("out.pdf", *outcome.pdf);
    run("qpdf --check " + arg(out));

    PDFFile result(test::readBytes(out));
    ASSERT_EQ(result.pages().size(), 2u);
    EXPECT_FALSE(result.resolve(*result.pages()[0].dict, "Annots"));
    const auto annots = result.resolve(*result.pages()[1].dict, "Annots");
    ASSERT_TRUE(annots && annots->array());
    std::vector<std::string> subtypes;
    for (const PDFObject& element : *annots->array()) {
        const auto annotation = result.dict(result.resolve(&element));
        ASSERT_TRUE(annotation);
        const auto subtype = result.resolve(*annotation, "Subtype");
        subtypes.push_back(subtype && subtype->name() ? *subtype->name() : "?");
    }
    EXPECT_EQ(subtypes, (std::vector<std::string>{"Stamp", "Link", "Widget"}));
    EXPECT_NE(output("pdftotext -f 1 -l 1 " + arg(out) + " -").find("Quarterly"), std::string::npos);

    run("pdftoppm -f 2 -l 2 -r 36 -png " + arg(dir / "in.pdf") + " " + arg(dir / "before"));
    run("pdftoppm -f 2 -l 2 -r 36 -png " + arg(out) + " " + arg(dir / "after"));
    EXPECT_LT(test::imageDifference(dir / "before-2.png", dir / "after-2.png"), 0.01);
}

TEST(TesseractRecognizerTest, GermanAndGreekWordsKeepTheirLetters) {
    test::TempDir dir("tarnix-ocrtest");
    run("convert -size 1700x500 xc:white -font DejaVu-Sans -pointsize 56 -fill black "
        "-annotate +100+150 'Grüße aus Köln, schöne Straße' -annotate +100+300 'Καλημέρα κόσμε φίλοι' "
        "-units PixelsPerInch -density 200 " + arg(dir / "page.png"));
    run("img2pdf -o " + arg(dir / "in.pdf") + " " + arg(dir / "page.png"));
    TesseractTextRecognizer recognizer(optionsFor({"eng", "deu", "ell"}));
    auto result = recognizer.addTextLayer(test::readBytes(dir / "in.pdf"));
    ASSERT_TRUE(result);
    const fs::path out = dir.write("out.pdf", result->pdf);
    const std::string text = output("pdftotext -enc UTF-8 " + arg(out) + " -");
    for (const char* word : {"Grüße", "Köln", "schöne", "Straße", "Καλημέρα", "κόσμε", "φίλοι"}) {
        EXPECT_NE(text.find(word), std::string::npos) << word << " in\n" << text;
    }
    EXPECT_NE(output("pdffonts " + arg(out)).find("CID TrueType"), std::string::npos);
}

// The outcomes without recognition or without a result: every page shows text (also in a file encrypted with
// an owner password only), only a blank picture, bytes that are no PDF, an encrypted file that needs a password
// (which says so, whatever its encryption).
TEST(TesseractRecognizerTest, NothingToAddOrNothingToRead) {
    test::TempDir dir("tarnix-ocrtest");
    makeTextPage(dir / "text.pdf", "Quarterly report", "with text");
    run("convert -size 400x500 xc:white -units PixelsPerInch -density 72 " + arg(dir / "blank.png"));
    run("img2pdf -o " + arg(dir / "blank.pdf") + " " + arg(dir / "blank.png"));
    run("qpdf --encrypt '' owner 256 -- " + arg(dir / "text.pdf") + " " + arg(dir / "owner.pdf"));

    TesseractTextRecognizer recognizer(optionsFor({"eng"}));
    EXPECT_FALSE(recognizer.addTextLayer(test::readBytes(dir / "text.pdf")));
    EXPECT_FALSE(recognizer.addTextLayer(test::readBytes(dir / "owner.pdf")));
    EXPECT_FALSE(recognizer.addTextLayer(test::readBytes(dir / "blank.pdf")));
    auto error = test::thrownError<RenderError>([&] { recognizer.addTextLayer(Bytes{'n', 'o', 'p', 'e'}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RenderError::Kind::unreadable);
    EXPECT_STREQ(error->what(), "the PDF could not be opened");
    for (const test::EncryptionMethod& method : test::encryptionMethods()) {
        test::encryptPDF(dir / "text.pdf", dir / "locked.pdf", "secret", method);
        error = test::thrownError<RenderError>([&] { recognizer.addTextLayer(test::readBytes(dir / "locked.pdf")); });
        ASSERT_TRUE(error) << method.name;
        EXPECT_EQ(error->kind(), RenderError::Kind::passwordNeeded) << method.name;
        EXPECT_STREQ(error->what(), "the PDF needs a password to be opened") << method.name;
    }
}

// A scan encrypted with an owner password only (anyone may open it, as the images printer draws it) gets its
// text layer like any other, in every encryption method; the copy opens without a password and reads back.
TEST(TesseractRecognizerTest, AnOwnerPasswordOnlyScanGetsItsTextLayer) {
    test::TempDir dir("tarnix-ocrtest");
    makeTextPage(dir / "a.pdf", "Quarterly report shipping invoices number", "customer warehouse delivered");
    makePicturePage(dir / "a.pdf", dir / "scan.pdf");
    TesseractTextRecognizer recognizer(optionsFor({"eng"}));
    for (const std::string method : {"256", "128 --use-aes=n"}) {
        run("qpdf --allow-weak-crypto --encrypt '' owner " + method + " -- " + arg(dir / "scan.pdf") + " " +
            arg(dir / "owner.pdf"));
        const auto outcome = FolderDestination::addTextLayer(test::readBytes(dir / "owner.pdf"), &recognizer);
        ASSERT_TRUE(outcome.pdf) << method << ": " << (outcome.notes.empty() ? "" : outcome.notes[0]);
        EXPECT_EQ(outcome.notes, std::vector<std::string>{"Added searchable text to 1 page."});
        const fs::path out = dir.write("out.pdf", *outcome.pdf);
        run("qpdf --check " + arg(out));
        EXPECT_NE(test::squeezedBlanks(output("pdfinfo " + arg(out))).find("Encrypted: no"), std::string::npos);
        const std::string text = output("pdftotext " + arg(out) + " -");
        for (const char* word : {"Quarterly", "report", "warehouse"}) {
            EXPECT_NE(text.find(word), std::string::npos) << method << ": " << word << " in\n" << text;
        }
        run("pdftoppm -r 72 -png -singlefile " + arg(dir / "scan.pdf") + " " + arg(dir / "before"));
        run("pdftoppm -r 72 -png -singlefile " + arg(out) + " " + arg(dir / "after"));
        EXPECT_LT(test::imageDifference(dir / "before.png", dir / "after.png"), 0.01) << method;
    }
}

// A damaged file whose pages our reader and the renderer count differently: the note says what is wrong with
// it, not that rendering failed.
TEST(TesseractRecognizerTest, ADamagedFileIsSaidToBeDamaged) {
    const Bytes damaged = test::buildPDF(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 5 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
         ">> >>",
         test::streamBody("BT /F1 24 Tf 72 700 Td (Hello there) Tj ET"),
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
    TesseractTextRecognizer recognizer(optionsFor({"eng"}));
    const auto outcome = FolderDestination::addTextLayer(damaged, &recognizer);
    EXPECT_FALSE(outcome.pdf);
    EXPECT_EQ(outcome.notes, std::vector<std::string>{"Could not add searchable text (the PDF is damaged: its page "
                                                      "tree gives 1 page in one reading and 5 in another); saved "
                                                      "the PDF as it arrived."});
}

// The searchable copy is written by the render helper straight into the file the caller gives, asked for only
// when there is a copy to write: whole, the size it says, and read back as the words of the scan.
TEST(TesseractRecognizerTest, TheSearchableCopyIsWrittenIntoTheFileGiven) {
    test::TempDir dir("tarnix-ocrtest");
    makeTextPage(dir / "a.pdf", "Quarterly report shipping invoices", "customer warehouse delivered");
    makePicturePage(dir / "a.pdf", dir / "scan.pdf");
    makeTextPage(dir / "text.pdf", "Quarterly report", "with text");

    TesseractTextRecognizer recognizer(optionsFor({"eng"}));
    int opened = 0;
    const auto open = [&] {
        ++opened;
        return FileDescriptor(::open((dir / "out.pdf").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    };
    EXPECT_FALSE(recognizer.addTextLayerFile(test::readBytes(dir / "text.pdf"), open));
    EXPECT_EQ(opened, 0) << "a file was asked for without a copy to write";
    const auto written = recognizer.addTextLayerFile(test::readBytes(dir / "scan.pdf"), open);
    ASSERT_TRUE(written);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(written->pages, 1);
    EXPECT_EQ(fs::file_size(dir / "out.pdf"), written->size);
    run("qpdf --check " + arg(dir / "out.pdf"));
    EXPECT_NE(output("pdftotext " + arg(dir / "out.pdf") + " -").find("warehouse"), std::string::npos);
}

TEST(TesseractRecognizerTest, LinesAreTrimmedAndPlacedOnThePage) {
    struct Case {
        const char* text;
        int left, top, right, bottom;
        std::optional<TextLine> line;
    };
    // A 200 x 100 pixel image of a 400 x 200 point page: two points a pixel, the origin moved to the bottom.
    const std::vector<Case> cases{
        {"Hello world\n", 10, 20, 110, 30, TextLine{"Hello world", {20, 140, 200, 20}}},
        {" \tpadded\t \n\n", 0, 90, 200, 100, TextLine{"padded", {0, 0, 400, 20}}},
        {"keeps\ninner\nbreaks\n", 0, 0, 10, 10, TextLine{"keeps\ninner\nbreaks", {0, 180, 20, 20}}},
        {" \t \n", 0, 0, 10, 10, std::nullopt},
        {"", 0, 0, 10, 10, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TesseractTextRecognizer::pageLine(c.text, c.left, c.top, c.right, c.bottom, 200, 100, 400, 200),
                  c.line)
            << c.text;
    }
}

TEST(TesseractRecognizerTest, LanguagesFollowTheLocaleWhenInstalled) {
    test::TempDir dir("tarnix-tessdata");
    for (const char* name : {"eng", "deu", "chi_tra"}) dir.write(std::string(name) + ".traineddata", Bytes{1});
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"de_DE.UTF-8", {"eng", "deu"}}, {"de", {"eng", "deu"}},        {"fr_FR.UTF-8", {"eng"}},
        {"en_US.UTF-8", {"eng"}},       {"C", {"eng"}},                {"", {"eng"}},
        {"zh_TW.UTF-8", {"eng", "chi_tra"}}, {"zh_CN.UTF-8", {"eng"}}, {"de_AT@euro", {"eng", "deu"}},
    };
    for (const auto& [locale, languages] : cases) {
        EXPECT_EQ(TesseractTextRecognizer::languagesFor(locale, dir.path()), languages) << locale;
    }
}

}  // namespace
}  // namespace tarnix
