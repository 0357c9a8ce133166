#include "conversion/pdf_merger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "conversion/pdf_copier.h"
#include "conversion/pdf_file.h"
#include "conversion/pdf_test_tools.h"
#include "json/json.h"
#include "testkit/run_tool.h"
#include "testkit/structured_pdf.h"
#include "testkit/temp_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tarnix {
namespace {

using pdftest::buildPDF;
using pdftest::streamBody;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The body of object n of a file this merger wrote.
std::string body(const std::string& file, int n) {
    const std::string open = "\n" + std::to_string(n) + " 0 obj\n";
    auto start = file.find(open);
    if (start == std::string::npos) return "<missing>";
    start += open.size();
    return file.substr(start, file.find("\nendobj\n", start) - start);
}

std::string mergeError(const std::vector<Bytes>& documents) {
    try {
        PDFMerger::merge(documents);
    } catch (const PDFError& e) {
        return e.what();
    }
    return "merged";
}

// Catalog 1, page tree 2 with the given extra entries and kids, objects from 3 on.
Bytes document(const std::string& pagesExtra, const std::string& kids, const std::vector<std::string>& objects) {
    std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>",
                                       "<< /Type /Pages /Kids [" + kids + "] /Count 1 " + pagesExtra + " >>"};
    bodies.insert(bodies.end(), objects.begin(), objects.end());
    return buildPDF(bodies);
}

TEST(PDFMergerTest, WritesOneDocumentInTheNewNumbering) {
    Bytes source = document("/Rotate 90 /MediaBox [0 0 200 100] /CropBox [10 10 50 50]", "3 0 R",
                            {"<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Annots [5 0 R] /Thumb 6 0 R "
                             "/StructParents 3 /B [7 0 R] /Resources << /Font << /F#201 7 0 R >> >> >>",
                             "<< /Length 8 0 R /X (ab) >>\nstream\nBT (x) Tj ET\nendstream",  // 4
                             "<< /Type /Annot /P 3 0 R /Parent 2 0 R /Dest [3 0 R /Fit] >>",  // 5
                             "<< /Thumbnail true >>",                                          // 6
                             "<< /Type /Font /Subtype /Type1 /BaseFont /A#23B >>",             // 7
                             "12"});
    const std::string out = text(PDFMerger::merge({source}));
    EXPECT_EQ(out.substr(0, 19), "%PDF-1.7\n%\xC3\xA2\xC3\xA3\xC3\x8F\xC3\x93\n");
    EXPECT_EQ(body(out, 1), "<< /Type /Catalog /Pages 2 0 R >>");
    EXPECT_EQ(body(out, 2), "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    EXPECT_EQ(body(out, 3),
              "<< /Type /Page /Parent 2 0 R /Annots [4 0 R] /Contents 5 0 R /CropBox [10 10 50 50] "
              "/MediaBox [0 0 200 100] /Resources << /Font << /F#201 6 0 R >> >> /Rotate 90 >>");
    // The annotation's links to its page name the new page; its link to the old page tree becomes null.
    EXPECT_EQ(body(out, 4), "<< /Dest [3 0 R /Fit] /P 3 0 R /Parent null /Type /Annot >>");
    EXPECT_EQ(body(out, 5), "<< /Length 12 /X <6162> >>\nstream\nBT (x) Tj ET\nendstream");
    EXPECT_EQ(body(out, 6), "<< /BaseFont /A#23B /Subtype /Type1 /Type /Font >>");
    EXPECT_EQ(body(out, 7), "<< /Producer (Tarnix) >>");
    EXPECT_EQ(body(out, 8), "<missing>");  // the thumbnail, B and the old length object stay behind
    EXPECT_NE(out.find("trailer\n<< /Size 8 /Root 1 0 R /Info 7 0 R >>\nstartxref\n"), std::string::npos);

    // Every cross-reference entry points at the line that opens its object; startxref at "xref".
    const auto xref = out.rfind("xref\n0 8\n");
    ASSERT_NE(xref, std::string::npos);
    EXPECT_NE(out.find("startxref\n" + std::to_string(xref) + "\n%%EOF\n"), std::string::npos);
    EXPECT_EQ(out.substr(xref + 9, 20), "0000000000 65535 f \n");
    for (int n = 1; n <= 7; ++n) {
        const std::string entry = out.substr(xref + 9 + 20 * static_cast<size_t>(n), 20);
        ASSERT_EQ(entry.substr(10), " 00000 n \n");
        const size_t offset = std::strtoul(entry.substr(0, 10).c_str(), nullptr, 10);
        EXPECT_EQ(out.compare(offset, std::to_string(n).size() + 7, std::to_string(n) + " 0 obj\n"), 0) << n;
    }
    EXPECT_EQ(out.substr(xref + 9 + 20 * 8, 8), "trailer\n");
}

TEST(PDFMergerTest, SharedObjectsAreCopiedOncePerDocument) {
    Bytes source = document("/Resources << /Font << /F1 5 0 R >> >>", "3 0 R 4 0 R",
                            {"<< /Type /Page /Contents 6 0 R >>", "<< /Type /Page /Contents 6 0 R >>",
                             "<< /Type /Font /BaseFont /Shared >>", streamBody("q Q")});
    const std::string out = text(PDFMerger::merge({source, source}, std::string("A")));
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("/BaseFont /Shared"), 2u);
    EXPECT_EQ(count("stream\nq Q\nendstream"), 2u);
    EXPECT_EQ(body(out, 2), "<< /Type /Pages /Kids [3 0 R 6 0 R 7 0 R 10 0 R] /Count 4 >>");
    EXPECT_NE(out.find("<< /Producer (Tarnix) /Title <FEFF0041> >>"), std::string::npos);
    EXPECT_EQ(text(PDFMerger::merge({source}, std::string(""))).find("/Title"), std::string::npos);
    PDFFile merged(bytesOf(out));
    ASSERT_EQ(merged.pages().size(), 4u);
    EXPECT_EQ(merged.pages()[0].rotate, 0);
    EXPECT_EQ(merged.pages()[0].dict->count("Rotate"), 0u);
}

TEST(PDFMergerTest, RefusesWhatItCannotCombine) {
    Bytes good = document("", "3 0 R", {"<< /Type /Page >>"});
    EXPECT_EQ(mergeError({}), "malformed PDF: nothing to combine");
    EXPECT_EQ(mergeError({good, document("", "", {})}), "malformed PDF: a document has no pages");
    EXPECT_EQ(mergeError({good, bytesOf("hello")}), "not a PDF");
    EXPECT_EQ(mergeError({buildPDF({"<< >>"}, " /Encrypt << >>")}), "the PDF is encrypted");
    EXPECT_EQ(PDFMerger::pageCount(bytesOf("hello")), std::nullopt);
    EXPECT_EQ(PDFMerger::pageCount(document("", "", {})), 0);
    EXPECT_EQ(PDFMerger::pageCount(good), 1);
}

TEST(PDFMergerTest, ConsumingMergeGivesTheSameBytes) {
    std::vector<Bytes> documents = {pdftest::fixture("ghostscript.pdf"), pdftest::fixture("cairo.pdf")};
    Bytes copied = PDFMerger::merge(documents, std::string("t"));
    EXPECT_EQ(PDFMerger::merge(std::move(documents), std::string("t")), copied);
}

Bytes readBack(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PDFMergerTest, MergingFilesWritesWhatTheInMemoryMergeMakes) {
    // A page with 3 MB of stream data, so the file goes out in several writes, between two small documents.
    const std::string noise(3'000'000, 'x');
    const std::vector<Bytes> documents = {
        pdftest::fixture("ghostscript.pdf"),
        document("", "3 0 R", {"<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>", streamBody(noise)}),
        pdftest::fixture("cairo.pdf")};
    test::TempDir dir("merge-files");
    std::vector<std::filesystem::path> inputs;
    for (size_t i = 0; i < documents.size(); ++i) {
        inputs.push_back(dir.path() / ("in" + std::to_string(i) + ".pdf"));
        writeFile(inputs.back(), documents[i]);
    }
    const std::filesystem::path output = dir.path() / "merged.pdf";
    writeFile(output, bytesOf("an older file, replaced whole"));

    const int64_t pages = PDFMerger::mergeFiles(inputs, output, std::string("Title"), 0640);
    const Bytes expected = PDFMerger::merge(documents, std::string("Title"));
    EXPECT_EQ(readBack(output), expected);
    EXPECT_EQ(pages, static_cast<int64_t>(PDFFile(Bytes(expected)).pages().size()));
    struct stat info {};
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"in0.pdf", "in1.pdf", "in2.pdf", "merged.pdf"}))
        << "no temporary file stays behind";
}

TEST(PDFMergerTest, AFailedFileMergeLeavesTheOutputAsItWas) {
    test::TempDir dir("merge-files-fail");
    const std::filesystem::path good = dir.path() / "good.pdf";
    const std::filesystem::path text = dir.path() / "text.pdf";
    const std::filesystem::path link = dir.path() / "link.pdf";
    const std::filesystem::path output = dir.path() / "out.pdf";
    writeFile(good, pdftest::fixture("cairo.pdf"));
    writeFile(text, bytesOf("hello"));
    std::filesystem::create_symlink(good, link);
    writeFile(output, bytesOf("kept"));

    struct Case {
        std::vector<std::filesystem::path> inputs;
        std::string error;
    };
    const Case cases[] = {
        {{}, "malformed PDF: nothing to combine"},
        {{good, text}, "not a PDF"},
        {{good, link}, "Too many levels of symbolic links"},  // a link is never followed
        {{good, dir.path() / "missing.pdf"}, "No such file or directory"},
        {{good, dir.path()}, "Invalid argument"},  // not a regular file
    };
    for (const Case& c : cases) {
        std::string error = "merged";
        try {
            PDFMerger::mergeFiles(c.inputs, output);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(readBack(output), bytesOf("kept"));
        EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"good.pdf", "link.pdf", "out.pdf", "text.pdf"}));
    }
}

TEST(PDFMergerTest, EncryptedFilesCanBeLeftOut) {
    test::TempDir dir("merge-files-encrypted");
    const std::filesystem::path one = dir.path() / "one.pdf";
    const std::filesystem::path locked = dir.path() / "locked.pdf";
    const std::filesystem::path two = dir.path() / "two.pdf";
    const std::filesystem::path output = dir.path() / "out.pdf";
    writeFile(one, document("", "3 0 R", {"<< /Type /Page >>"}));
    writeFile(locked, buildPDF({"<< >>"}, " /Encrypt << >>"));
    writeFile(two, pdftest::fixture("cairo.pdf"));

    std::vector<size_t> kept;
    const auto titleFor = [&](const std::vector<size_t>& indexes) -> std::optional<std::string> {
        kept = indexes;
        return "kept";
    };
    const PDFMerger::FilesMerged merged =
        PDFMerger::mergeFilesLeavingOutEncrypted({one, locked, two}, output, titleFor);
    EXPECT_EQ(merged.encrypted, std::vector<size_t>{1});
    EXPECT_EQ(kept, (std::vector<size_t>{0, 2}));
    EXPECT_EQ(readBack(output),
              PDFMerger::merge({readBack(one), readBack(two)}, std::string("kept")));
    EXPECT_EQ(merged.pages, 1 + *PDFMerger::pageCount(readBack(two)));

    // Nothing left to combine is the reader's refusal; other faults fail the merge as before.
    writeFile(output, bytesOf("kept"));
    for (const auto& [inputs, error] : {std::pair{std::vector{locked, locked}, "the PDF is encrypted"},
                                        std::pair{std::vector{locked, dir.path() / "missing.pdf"}, "No such file"}}) {
        std::string what = "merged";
        try {
            PDFMerger::mergeFilesLeavingOutEncrypted(inputs, output, titleFor);
        } catch (const std::exception& e) {
            what = e.what();
        }
        EXPECT_NE(what.find(error), std::string::npos) << what;
        EXPECT_EQ(readBack(output), bytesOf("kept"));
    }
    // Without leaving out, an encrypted input still fails the whole merge.
    EXPECT_THROW(PDFMerger::mergeFiles({one, locked}, output), PDFError);
}

TEST(PDFMergerTest, DocumentsAreReadWhereTheyAre) {
    // Two documents in the middle of one larger buffer, as a request body holds a document behind its IPP
    // header: each is read through a span of its own bytes, never copied, and nothing outside it is seen.
    const Bytes one = document("", "3 0 R", {"<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>", streamBody("q Q")});
    const Bytes two = pdftest::fixture("cairo.pdf");
    Bytes body = bytesOf("IPP attributes in front ");
    const size_t oneAt = body.size();
    append(body, one);
    const size_t twoAt = body.size();
    append(body, two);
    append(body, std::string_view("\n7 0 obj\n<< /Type /Page >>\nendobj\n"));
    const std::span<const uint8_t> first(body.data() + oneAt, one.size());
    const std::span<const uint8_t> second(body.data() + twoAt, two.size());

    {
        PDFFile file(first);
        EXPECT_EQ(file.bytes().data(), body.data() + oneAt);
        ASSERT_EQ(file.pages().size(), 1u);
        std::optional<PDFObject> contents = file.object(4);
        ASSERT_TRUE(contents && contents->stream());
        const std::span<const uint8_t> raw = file.rawBytes(contents->stream()->data);
        EXPECT_EQ(std::string(raw.begin(), raw.end()), "q Q");
        EXPECT_TRUE(raw.data() > body.data() && raw.data() < body.data() + twoAt) << "raw data was copied";
    }
    EXPECT_EQ(PDFMerger::pageCount(first), 1);
    EXPECT_EQ(PDFMerger::pageCount(second), PDFMerger::pageCount(two));
    const std::vector<std::span<const uint8_t>> views{first, second};
    EXPECT_EQ(PDFMerger::merge(views, std::string("t")),
              PDFMerger::merge(std::vector<Bytes>{one, two}, std::string("t")));

    // A buffer handed over by move is kept as it is, not copied.
    Bytes moved = one;
    const uint8_t* where = moved.data();
    PDFFile owner(std::move(moved));
    EXPECT_EQ(owner.bytes().data(), where);
    EXPECT_EQ(owner.pages().size(), 1u);
}

TEST(PDFMergerTest, NamesAndNumbersAreWrittenAsTheSourceWroteThem) {
    // Names that are no UTF-8 stay distinct bytes; reals keep every digit they were written with, in plain
    // decimal form; so do the numbers of the page's boxes.
    Bytes source = document("", "3 0 R",
                            {"<< /Type /Page /MediaBox [0 0 612.123456 792] /Resources << /Font << /F#E9 4 0 R "
                             "/F#E8 5 0 R >> >> /N [0.00048828125 0.123456 -.5 4. 99999999999999999999 "
                             "123456789012.25] >>",
                             "<< /Type /Font /Name /F#E9 >>", "<< /Type /Font /Name /F#E8#20x >>"});
    const std::string out = text(PDFMerger::merge({source}));
    EXPECT_EQ(body(out, 3),
              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612.123456 792] /N [0.00048828125 0.123456 -0.5 4 "
              "100000000000000000000 123456789012.25] /Resources << /Font << /F#E8 4 0 R /F#E9 5 0 R >> >> >>");
    EXPECT_EQ(body(out, 4), "<< /Name /F#E8#20x /Type /Font >>");
    EXPECT_EQ(body(out, 5), "<< /Name /F#E9 /Type /Font >>");
}

// A rendered page of each file compared: the share of pixels that differ by more than a shade.
double differingShare(const std::filesystem::path& a, int pageA, const std::filesystem::path& b, int pageB,
                      const pdftest::TempFolder& folder) {
    const auto expected = pdftest::render(a, pageA, folder.path("a"));
    const auto actual = pdftest::render(b, pageB, folder.path("b"));
    if (expected.width == 0 || actual.width != expected.width || actual.height != expected.height) return 1;
    size_t differing = 0;
    for (size_t k = 0; k < expected.pixels.size(); ++k) {
        if (std::abs(int(expected.pixels[k]) - int(actual.pixels[k])) > 32) ++differing;
    }
    return static_cast<double>(differing) / static_cast<double>(expected.pixels.size());
}

TEST(PDFMergerTest, FontsWithByteNamesAndSmallMatricesShowTheSameText) {
    for (const char* tool : {"pdftotext", "pdftoppm"}) {
        if (!pdftest::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // Two fonts whose names differ only in a byte above 0x7F, each showing its own word.
    const std::string twoFonts = "BT /F#E9 40 Tf 50 700 Td (Alpha) Tj ET BT /F#E8 40 Tf 50 600 Td (Bravo) Tj ET";
    Bytes named = document("", "3 0 R",
                           {"<< /Type /Page /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << "
                            "/F#E9 5 0 R /F#E8 6 0 R >> >> >>",
                            streamBody(twoFonts),
                            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                            "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"});
    // A Type 3 font drawn in a 2048-unit grid, whose matrix has more digits than four decimals, and a tiling
    // pattern whose matrix has six.
    const std::string glyphs = "BT /T3 200 Tf 40 400 Td (aba) Tj ET /Pattern cs /P1 scn 40 40 500 300 re f";
    Bytes type3 = document(
        "", "3 0 R",
        {"<< /Type /Page /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /T3 5 0 R >> "
         "/Pattern << /P1 8 0 R >> >> >>",
         streamBody(glyphs),
         "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 2048 2048] /FontMatrix [0.00048828125 0 0 0.00048828125 "
         "0 0] /CharProcs << /a 6 0 R /b 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a /b] >> "
         "/FirstChar 97 /LastChar 98 /Widths [2048 2048] /Resources << >> >>",
         streamBody("2048 0 0 0 2048 2048 d1 0 0 2048 2048 re f"),
         streamBody("2048 0 0 0 2048 2048 d1 0 0 1024 2048 re f"),
         streamBody("0 0 50 50 re f", "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 100 100] /XStep 100 "
                                      "/YStep 100 /Resources << >> /Matrix [0.123456 0 0 0.123456 0 0]")});
    pdftest::TempFolder folder;
    const auto first = folder.write("named.pdf", named);
    const auto second = folder.write("type3.pdf", type3);
    const Bytes mergedBytes = PDFMerger::merge({named, type3});
    const auto merged = folder.write("merged.pdf", mergedBytes);
    const std::string out = text(mergedBytes);
    EXPECT_NE(out.find("/FontMatrix [0.00048828125 0 0 0.00048828125 0 0]"), std::string::npos);
    EXPECT_NE(out.find("/Matrix [0.123456 0 0 0.123456 0 0]"), std::string::npos);

    const auto pageText = [](const std::filesystem::path& file, int page) {
        const std::string n = std::to_string(page);
        return pdftest::run("pdftotext -f " + n + " -l " + n + " '" + file.string() + "' -").output;
    };
    const std::pair<std::filesystem::path, int> sources[] = {{first, 1}, {second, 1}};
    for (int page = 1; page <= 2; ++page) {
        const auto& [file, sourcePage] = sources[page - 1];
        const std::string expected = pageText(file, sourcePage);
        EXPECT_NE(expected.find(page == 1 ? "Bravo" : "aba"), std::string::npos) << expected;
        EXPECT_EQ(pageText(merged, page), expected) << "page " << page;
        EXPECT_LE(differingShare(file, sourcePage, merged, page, folder), 0.001) << "page " << page;
    }
}

// Merges the whole corpus and checks the result with the real tools: qpdf finds no fault, poppler counts
// the sum of the pages, and each page renders as it did in its own document.
// A two-page document that links within itself in every way a document does: a link straight to page 2, one
// through the destinations dictionary ("/intro", page 1) and one through the names tree ("(summary)", page 2);
// bookmarks "Intro" and "Summary"; a fillable text field "customer" on page 2.
Bytes linkedDocument(const std::string& title) {
    return buildPDF(
        {"<< /Type /Catalog /Pages 2 0 R /Outlines 7 0 R /Dests << /intro [3 0 R /Fit] >> /Names << /Dests << "
         "/Names [(summary) [4 0 R /XYZ 0 792 0]] >> >> /AcroForm << /Fields [12 0 R] /DA (/Helv 12 Tf 0 g) /DR << "
         "/Font << /Helv 10 0 R >> >> /NeedAppearances true >> >>",
         "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 612 792] /Resources << /Font << /F1 10 0 R >> "
         ">> >>",
         "<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Annots [11 0 R 13 0 R] >>",
         "<< /Type /Page /Parent 2 0 R /Contents 6 0 R /Annots [14 0 R 12 0 R] >>",
         streamBody("BT /F1 24 Tf 72 700 Td (" + title + " intro) Tj ET"),
         streamBody("BT /F1 24 Tf 72 700 Td (" + title + " summary) Tj ET"),
         "<< /Type /Outlines /First 8 0 R /Last 9 0 R /Count 2 >>",
         "<< /Title (Intro) /Parent 7 0 R /Next 9 0 R /Dest /intro >>",
         "<< /Title (Summary) /Parent 7 0 R /Prev 8 0 R /A << /S /GoTo /D (summary) >> >>",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
         "<< /Type /Annot /Subtype /Link /Rect [72 72 300 100] /Border [0 0 0] /Dest [4 0 R /Fit] >>",
         "<< /Type /Annot /Subtype /Widget /FT /Tx /T (customer) /V (" + title + ") /Rect [72 380 300 410] /P 4 0 R "
         "/F 4 /DA (/Helv 12 Tf 0 g) >>",
         "<< /Type /Annot /Subtype /Link /Rect [72 120 300 150] /Border [0 0 0] /A << /S /GoTo /D (summary) >> >>",
         "<< /Type /Annot /Subtype /Link /Rect [72 72 300 100] /Border [0 0 0] /Dest /intro >>"},
        " /Info << /Title (" + title + ") >>");
}

// Combined documents keep what makes them documents: every link, bookmark and named destination of each
// lands on that document's own page in the result (a name both use made apart, and the links that use it
// follow), and each document's form field stays fillable under a name of its own.
TEST(PDFMergerTest, LinksBookmarksAndFormsOfEachDocumentStayItsOwn) {
    for (const char* tool : {"qpdf", "pdftotext"}) {
        if (!pdftest::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    pdftest::TempFolder folder;
    const auto path = folder.write("merged.pdf", PDFMerger::merge({linkedDocument("Alpha"), linkedDocument("Beta")}));
    const auto check = pdftest::run("qpdf --check '" + path.string() + "'");
    ASSERT_EQ(check.status, 0) << check.output;
    const std::string text = test::toolOutput("pdftotext -layout " + test::quotedPath(path) + " -");
    EXPECT_LT(text.find("Alpha intro"), text.find("Beta summary")) << text;

    PDFFile file(pdftest::readFile(path));
    ASSERT_EQ(file.pages().size(), 4u);
    std::shared_ptr<const PDFObject::Dict> catalog;
    for (const auto& trailer : file.trailers()) catalog = file.dict(file.resolve(*trailer, "Root"));
    ASSERT_TRUE(catalog);
    const auto str = [](const std::optional<PDFObject>& v) {
        return v && v->stringBytes() ? std::string(v->stringBytes()->begin(), v->stringBytes()->end()) : "<none>";
    };
    // The page a destination lands on: an array, a name of the destinations dictionary, a string of the names
    // tree (one leaf, as this merger writes it).
    const auto dests = file.dict(file.resolve(*catalog, "Dests"));
    const auto namesTree = file.dict(file.resolve(*file.dict(file.resolve(*catalog, "Names")), "Dests"));
    ASSERT_TRUE(dests && namesTree);
    const auto landsOn = [&](const std::optional<PDFObject>& destination) -> int {
        const auto value = file.resolve(destination);
        if (!value) return 0;
        if (const std::string* name = value->name()) {
            const auto it = dests->find(*name);
            return it == dests->end() ? -1 : test::destinationPage(file, it->second);
        }
        if (const Bytes* key = value->stringBytes()) {
            const auto pairs = file.resolve(*namesTree, "Names");
            for (size_t k = 0; k + 1 < pairs->array()->size(); k += 2) {
                if (*pairs->array()->at(k).stringBytes() == *key) return test::destinationPage(file, pairs->array()->at(k + 1));
            }
            return -1;
        }
        return test::destinationPage(file, value);
    };
    const auto target = [&](const PDFObject::Dict& item) {
        if (item.count("Dest") != 0) return landsOn(item.at("Dest"));
        const auto action = file.dict(file.resolve(item, "A"));
        return action ? landsOn(file.resolve(*action, "D")) : 0;
    };
    // Links: page 1 to page 2 directly, to the names tree's page 2; page 2 to the dictionary's page 1. The
    // second document's, three pages on.
    for (size_t document = 0; document < 2; ++document) {
        const int offset = static_cast<int>(document) * 2;
        const auto links = [&](size_t page) {
            std::vector<int> landing;
            const auto annots = file.resolve(*file.pages()[page].dict, "Annots");
            for (const PDFObject& annot : *annots->array()) {
                const auto dict = file.dict(annot);
                if (file.resolve(*dict, "Subtype")->name() != nullptr && *file.resolve(*dict, "Subtype")->name() == "Link") {
                    landing.push_back(target(*dict));
                }
            }
            return landing;
        };
        EXPECT_EQ(links(document * 2), (std::vector<int>{offset + 2, offset + 2})) << document;
        EXPECT_EQ(links(document * 2 + 1), (std::vector<int>{offset + 1})) << document;
    }

    // Bookmarks: one per document, titled as the document is and opening its first page, holding its own.
    const auto outlines = file.dict(file.resolve(*catalog, "Outlines"));
    ASSERT_TRUE(outlines);
    std::vector<std::string> seen;
    std::set<int64_t> visited;
    std::function<void(std::optional<PDFObject>, const std::string&)> walk = [&](std::optional<PDFObject> item,
                                                                                const std::string& indent) {
        while (item && item->ref() && visited.insert(item->ref()->number).second) {
            const auto dict = file.dict(item);
            seen.push_back(indent + str(file.resolve(*dict, "Title")) + " " + std::to_string(target(*dict)));
            if (dict->count("First") != 0) walk(dict->at("First"), indent + "  ");
            item = dict->count("Next") != 0 ? std::optional<PDFObject>(dict->at("Next")) : std::nullopt;
        }
    };
    walk(outlines->at("First"), "");
    EXPECT_EQ(seen, (std::vector<std::string>{"Alpha 1", "  Intro 1", "  Summary 2", "Beta 3", "  Intro 3",
                                              "  Summary 4"}));
    const std::string json = test::squeezedBlanks(test::toolOutput("qpdf --json --json-key=outlines --json-key=acroform " +
                                                                   test::quotedPath(path)));
    EXPECT_NE(json.find("\"destpageposfrom1\": 4"), std::string::npos) << json;

    // The form: both fields, each under a name of its own, with the form's defaults; qpdf sees both as fields
    // of their pages with their values.
    const auto form = file.dict(file.resolve(*catalog, "AcroForm"));
    ASSERT_TRUE(form);
    const auto fields = file.resolve(*form, "Fields");
    ASSERT_TRUE(fields && fields->array() && fields->array()->size() == 2);
    EXPECT_EQ(str(file.resolve(*file.dict(fields->array()->at(0)), "T")), "customer");
    EXPECT_EQ(str(file.resolve(*file.dict(fields->array()->at(1)), "T")), "customer-2");
    EXPECT_EQ(str(file.resolve(*form, "DA")), "/Helv 12 Tf 0 g");
    EXPECT_TRUE(file.dict(file.resolve(*file.dict(file.resolve(*form, "DR")), "Font")));
    for (const std::string field : {"\"fullname\": \"customer\"", "\"fullname\": \"customer-2\"", "\"value\": \"u:Alpha\"",
                                    "\"value\": \"u:Beta\"", "\"pageposfrom1\": 4"}) {
        EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;
    }
}

// Where every link of a PDF leads, as qpdf reads the file (its JSON of every object), for each page its link
// annotations in order and then each bookmark, depth first, as "title page". A named destination is looked up
// in both places a viewer may look, the /Dests dictionary and the /Dests names tree, whichever kind the link
// gives its name as; so a link lands the same for every viewer only when the two places do not disagree on its
// name. A link reads 0 when its name is nowhere, -1 when the two places lead it to different pages.
struct Landings {
    std::vector<std::vector<int>> links;  // by page, from page 1
    std::vector<std::string> bookmarks;
};

Landings landingsOf(const std::filesystem::path& path) {
    const json::Value all = json::parse(test::toolOutput("qpdf --json --json-key=qpdf --json-key=pages " +
                                                         test::quotedPath(path)));
    const json::Value& objects = all.at("qpdf").at(1);
    const auto resolve = [&](const json::Value& value) -> json::Value {
        static const std::regex reference("[0-9]+ [0-9]+ R");
        if (!value.is_string() || !std::regex_match(value.get<std::string>(), reference)) return value;
        const auto found = objects.find("obj:" + value.get<std::string>());
        if (found == objects.end()) return nullptr;
        return found->contains("value") ? found->at("value") : found->at("stream").at("dict");
    };
    const auto entry = [&](const json::Value& dict, const char* key) -> json::Value {
        return dict.is_object() && dict.contains(key) ? resolve(dict.at(key)) : json::Value();
    };
    std::map<std::string, int> pageNumbers;
    for (const json::Value& page : all.at("pages")) {
        pageNumbers[page.at("object").get<std::string>()] = page.at("pageposfrom1").get<int>();
    }
    // A name as the bytes it stands for, whether qpdf writes it as a name or as a string.
    const auto nameOf = [](const json::Value& value) -> std::optional<std::string> {
        if (!value.is_string()) return std::nullopt;
        const std::string text = value.get<std::string>();
        if (text.starts_with("/") || text.starts_with("u:")) return text.substr(text[0] == '/' ? 1 : 2);
        if (text.starts_with("b:")) {
            std::string bytes;
            for (size_t k = 2; k + 1 < text.size(); k += 2) bytes += static_cast<char>(std::stoi(text.substr(k, 2), nullptr, 16));
            return bytes;
        }
        return std::nullopt;
    };
    const json::Value root = entry(objects.at("trailer").at("value"), "/Root");
    std::multimap<std::string, json::Value> named;  // destinations by name, from either place
    if (const json::Value dests = entry(root, "/Dests"); dests.is_object()) {
        for (const auto& [key, value] : dests.items()) named.emplace(*nameOf(key), value);
    }
    std::function<void(const json::Value&, int)> tree = [&](const json::Value& node, int depth) {
        if (depth > 32) return;
        if (const json::Value names = entry(node, "/Names"); names.is_array()) {
            for (size_t k = 0; k + 1 < names.size(); k += 2) named.emplace(*nameOf(names.at(k)), names.at(k + 1));
        }
        if (const json::Value kids = entry(node, "/Kids"); kids.is_array()) {
            for (const json::Value& kid : kids) tree(resolve(kid), depth + 1);
        }
    };
    tree(entry(entry(root, "/Names"), "/Dests"), 0);
    const auto pageOf = [&](json::Value destination) {
        if (destination.is_object()) destination = entry(destination, "/D");
        if (!destination.is_array() || destination.empty() || !destination.at(0).is_string()) return 0;
        const auto found = pageNumbers.find(destination.at(0).get<std::string>());
        return found == pageNumbers.end() ? 0 : found->second;
    };
    const auto landing = [&](const json::Value& item) {
        json::Value destination = entry(item, "/Dest");
        if (destination.is_null()) {
            const json::Value action = entry(item, "/A");
            if (!entry(action, "/S").is_string() || entry(action, "/S") != "/GoTo") return 0;
            destination = entry(action, "/D");
        }
        const std::optional<std::string> name = nameOf(destination);
        if (!name) return pageOf(destination);
        std::set<int> pages;
        for (auto [at, end] = named.equal_range(*name); at != end; ++at) pages.insert(pageOf(resolve(at->second)));
        if (pages.size() > 1) return -1;
        return pages.empty() ? 0 : *pages.begin();
    };
    Landings landings;
    for (const json::Value& page : all.at("pages")) {
        std::vector<int>& links = landings.links.emplace_back();
        for (const json::Value& annot : entry(resolve(page.at("object")), "/Annots")) {
            const json::Value dict = resolve(annot);
            if (entry(dict, "/Subtype") == "/Link") links.push_back(landing(dict));
        }
    }
    std::function<void(json::Value, int)> outline = [&](json::Value item, int depth) {
        for (int count = 0; item.is_object() && depth < 8 && count < 1000; ++count) {
            landings.bookmarks.push_back(std::string(static_cast<size_t>(depth) * 2, ' ') +
                                         nameOf(entry(item, "/Title")).value_or("?") + " " +
                                         std::to_string(landing(item)));
            outline(entry(item, "/First"), depth + 1);
            item = entry(item, "/Next");
        }
    };
    outline(entry(entry(root, "/Outlines"), "/First"), 0);
    return landings;
}

// Two documents Ghostscript made from the same pages, linking both ways by the names "intro" and "summary": one
// keeps them in a /Dests dictionary (PDF 1.1), the other in a names tree (its go-to actions still naming them by
// names). Combined from their files as a combine does, in either order, every link and bookmark leads to a page of
// its own document, whichever of the two places a viewer looks in first: no name of one is left in the other's
// place.
TEST(PDFMergerTest, LinksLandInTheirOwnDocumentWhereverTheirNamesAreKept) {
    if (!pdftest::haveTool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const auto fixtures = std::filesystem::path(TARNIX_FIXTURES) / "pdf";
    const auto dictionary = fixtures / "linked-dests-dictionary.pdf";
    const auto namesTree = fixtures / "linked-names-tree.pdf";
    // On their own: page 1's link and go-to action lead to page 2, page 2's link back to page 1.
    for (const auto& alone : {dictionary, namesTree}) {
        const Landings own = landingsOf(alone);
        EXPECT_EQ(own.links, (std::vector<std::vector<int>>{{2, 2}, {1}}));
        EXPECT_EQ(own.bookmarks, (std::vector<std::string>{"Intro 1", "Summary 2"}));
    }
    pdftest::TempFolder folder;
    for (const auto& [first, second] : {std::pair{dictionary, namesTree}, std::pair{namesTree, dictionary}}) {
        const std::string order = first == dictionary ? "dictionary first" : "names tree first";
        const auto path = folder.path("merged.pdf");
        ASSERT_EQ(PDFMerger::mergeFiles({first, second}, path), 4) << order;
        const auto check = pdftest::run("qpdf --check " + test::quotedPath(path));
        EXPECT_EQ(check.status, 0) << order << "\n" << check.output;
        const Landings merged = landingsOf(path);
        EXPECT_EQ(merged.links, (std::vector<std::vector<int>>{{2, 2}, {1}, {4, 4}, {3}})) << order;
        EXPECT_EQ(merged.bookmarks, (std::vector<std::string>{"Document 1 1", "  Intro 1", "  Summary 2",
                                                              "Document 2 3", "  Intro 3", "  Summary 4"}))
            << order;
    }
}

// Names are renamed by their bytes, whatever kind a link gives them as and wherever a document keeps them: a
// name a document keeps in both places stays one name, and a go-to action whose name is an object of its own
// follows too.
TEST(PDFMergerTest, DestinationNamesAreOneSetAcrossBothPlaces) {
    if (!pdftest::haveTool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    // "intro" in both places, both page 1; "summary" in the names tree, page 2, named by a go-to action whose
    // /D is a string object of its own, and by a link giving it as a name.
    const Bytes both = buildPDF(
        {"<< /Type /Catalog /Pages 2 0 R /Dests << /intro [3 0 R /Fit] >> /Names << /Dests << /Names [(intro) "
         "[3 0 R /Fit] (summary) [4 0 R /Fit]] >> >> >>",
         "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 200 200] >>",
         "<< /Type /Page /Parent 2 0 R /Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /S /GoTo "
         "/D 5 0 R >> >> << /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Dest /summary >>] >>",
         "<< /Type /Page /Parent 2 0 R /Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Dest (intro) >> "
         "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Dest /intro >>] >>",
         "(summary)"});
    pdftest::TempFolder folder;
    const Landings alone = landingsOf(folder.write("alone.pdf", both));
    ASSERT_EQ(alone.links, (std::vector<std::vector<int>>{{2, 2}, {1, 1}}));
    const Landings merged = landingsOf(folder.write(
        "merged.pdf", PDFMerger::merge({pdftest::fixture("linked-names-tree.pdf"), both,
                                        pdftest::fixture("linked-dests-dictionary.pdf")})));
    EXPECT_EQ(merged.links,
              (std::vector<std::vector<int>>{{2, 2}, {1}, {4, 4}, {3, 3}, {6, 6}, {5}}));
}

// A page box keeps every digit its document wrote: cairo's A4 page is exactly as large in the combined file,
// and draws exactly as it did.
TEST(PDFMergerTest, PageBoxesKeepTheirNumbers) {
    for (const char* tool : {"qpdf", "pdftoppm"}) {
        if (!pdftest::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const Bytes source = document("/MediaBox [0 0 595.275591 841.889764]", "3 0 R",
                                  {"<< /Type /Page /Contents 4 0 R /CropBox [595.275591 841.889764 0.5 .25] >>",
                                   streamBody("0 0 0 rg 0.3 0.3 594.6 841.3 re f 1 1 1 rg 1 1 1 1 re f")});
    const std::string out = text(PDFMerger::merge({source}));
    EXPECT_EQ(body(out, 3),
              "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /CropBox [0.5 0.25 595.275591 841.889764] "
              "/MediaBox [0 0 595.275591 841.889764] /Resources << >> >>");
    pdftest::TempFolder folder;
    const auto before = folder.write("before.pdf", source);
    const auto after = folder.write("after.pdf", bytesOf(out));
    for (const auto& file : {before, after}) {
        ASSERT_EQ(pdftest::run("pdftoppm -r 300 -gray -singlefile '" + file.string() + "' '" + file.string() + "'")
                      .status,
                  0);
    }
    EXPECT_EQ(pdftest::readFile(before.string() + ".pgm"), pdftest::readFile(after.string() + ".pgm"));
}

TEST(PDFMergerTest, MergedCorpusPassesTheRealTools) {
    for (const char* tool : {"qpdf", "pdfinfo", "pdftoppm"}) {
        if (!pdftest::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const std::vector<std::string> names = {"ghostscript.pdf", "cairo.pdf", "qpdf-object-streams.pdf",
                                            "linearized.pdf", "incremental.pdf", "damaged-xref.pdf",
                                            "inherited-cropbox.pdf", "update-in-object-stream.pdf"};
    pdftest::TempFolder folder;
    std::vector<Bytes> documents;
    std::vector<std::pair<std::filesystem::path, int>> sources;  // file and page, in merged order
    for (const std::string& name : names) {
        documents.push_back(pdftest::fixture(name));
        const auto path = folder.write(name, documents.back());
        const int pages = pdftest::pdfinfoPages(path);
        ASSERT_GT(pages, 0) << name;
        for (int p = 1; p <= pages; ++p) sources.emplace_back(path, p);
    }
    const auto merged = folder.write("merged.pdf", PDFMerger::merge(documents, std::string("Corpus")));
    pdftest::ToolRun check = pdftest::run("qpdf --check '" + merged.string() + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos) << check.output;
    ASSERT_EQ(pdftest::pdfinfoPages(merged), static_cast<int>(sources.size()));
    for (size_t i = 0; i < sources.size(); ++i) {
        const auto expected = pdftest::render(sources[i].first, sources[i].second, folder.path("a"));
        const auto actual = pdftest::render(merged, static_cast<int>(i) + 1, folder.path("b"));
        ASSERT_GT(expected.width, 0) << sources[i].first << " page " << sources[i].second;
        ASSERT_EQ(actual.width, expected.width) << "merged page " << i + 1;
        ASSERT_EQ(actual.height, expected.height) << "merged page " << i + 1;
        long difference = 0;
        for (size_t k = 0; k < expected.pixels.size(); ++k) {
            difference += std::abs(int(expected.pixels[k]) - int(actual.pixels[k]));
        }
        EXPECT_LE(difference / static_cast<long>(expected.pixels.size()), 1) << "merged page " << i + 1;
    }
}

// A one-page document showing `word` in Helvetica: catalog 1, page tree 2, page 3, content 4, font 5, then
// `more` objects from 6 on. `catalogExtra` and `pageExtra` go into the catalog and the page.
Bytes wordDocument(const std::string& word, const std::string& catalogExtra = "", const std::string& pageExtra = "",
                   const std::vector<std::string>& more = {}, const std::string& content = "",
                   const std::string& resourcesExtra = "") {
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> " +
            resourcesExtra + " >> " + pageExtra + " >>",
        streamBody(content + "BT /F1 24 Tf 40 200 Td (" + word + ") Tj ET"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"};
    bodies.insert(bodies.end(), more.begin(), more.end());
    return buildPDF(bodies);
}

// How often each object number is defined in a file this merger wrote.
std::map<int, int> definitions(const std::string& file) {
    std::map<int, int> seen;
    static const std::regex opening("\n([0-9]+) 0 obj\n");
    for (auto it = std::sregex_iterator(file.begin(), file.end(), opening); it != std::sregex_iterator(); ++it) {
        ++seen[std::stoi((*it)[1])];
    }
    return seen;
}

std::string pageText(const std::filesystem::path& file, int page) {
    const std::string n = std::to_string(page);
    return pdftest::run("pdftotext -f " + n + " -l " + n + " " + test::quotedPath(file) + " -").output;
}

// Page `page` drawn by pdftoppm at 100 dpi, as the bytes of its gray picture.
Bytes drawnAt100(const std::filesystem::path& file, int page, const std::filesystem::path& scratch) {
    const std::string n = std::to_string(page);
    pdftest::run("pdftoppm -r 100 -gray -singlefile -f " + n + " -l " + n + " " + test::quotedPath(file) + " " +
                 test::quotedPath(scratch));
    return pdftest::readFile(scratch.string() + ".pgm");
}

// A document whose outline root, or whose top-level form field, is its own page object (a hostile or damaged
// file), combined between two others: every page arrives once, as its own object, with its text, and each
// object number of the result is written once.
TEST(PDFMergerTest, EveryPageOfEveryDocumentArrivesWhateverElseNamesIt) {
    for (const char* tool : {"qpdf", "pdftotext", "pdfinfo"}) {
        if (!pdftest::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const std::string field = "/AcroForm << /Fields [6 0 R] >>";
    const std::string widget =
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (customer) /V (x) /Rect [40 40 200 60] /P 3 0 R >>";
    struct Case {
        const char* name;
        std::vector<Bytes> documents;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"outline root is the page",
         {wordDocument("Alpha"),
          wordDocument("Bravo", "/Outlines 3 0 R", "/First 6 0 R /Last 6 0 R /Count 1",
                       {"<< /Title (Intro) /Parent 3 0 R /Dest [3 0 R /Fit] >>"}),
          wordDocument("Charlie")},
         {"Alpha", "Bravo", "Charlie"}},
        {"field named as an earlier one is the page",
         {wordDocument("Delta", field, "/Annots [6 0 R]", {widget}),
          wordDocument("Echo", "/AcroForm << /Fields [3 0 R] >>", "/FT /Tx /T (customer) /V (y)"),
          wordDocument("Foxtrot")},
         {"Delta", "Echo", "Foxtrot"}},
    };
    for (const Case& c : cases) {
        pdftest::TempFolder folder;
        const Bytes merged = PDFMerger::merge(c.documents, std::string("Three"));
        for (const auto& [number, times] : definitions(text(merged))) EXPECT_EQ(times, 1) << c.name << ": " << number;
        const auto path = folder.write("merged.pdf", merged);
        const auto check = pdftest::run("qpdf --check " + test::quotedPath(path));
        EXPECT_EQ(check.status, 0) << c.name << ": " << check.output;
        EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << c.name << ": " << check.output;
        ASSERT_EQ(pdftest::pdfinfoPages(path), 3) << c.name;
        for (int page = 1; page <= 3; ++page) {
            EXPECT_NE(pageText(path, page).find(c.words[static_cast<size_t>(page - 1)]), std::string::npos)
                << c.name << ", page " << page;
        }
    }
}

// A document that fails the merge is named by its place, with the cause.
TEST(PDFMergerTest, TheDocumentThatStopsAMergeIsNamed) {
    const Bytes good = wordDocument("Alpha");
    const Bytes noPages = buildPDF({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
    try {
        PDFMerger::merge({good, good, noPages, good});
        FAIL() << "merged";
    } catch (const PDFMerger::DocumentError& error) {
        EXPECT_EQ(error.index(), 2u);
        EXPECT_STREQ(error.what(), "malformed PDF: a document has no pages");
    }
}

// A page tree of more nodes than the reader walks (here a page, 100,000 empty nodes, and a second page the walk
// never reaches) is refused, naming the document, rather than merged without its last pages; its pages go
// uncounted rather than miscounted.
TEST(PDFMergerTest, APageTreeLargerThanTheReaderWalksIsRefusedNotCut) {
    std::string empties;
    for (int64_t i = 0; i < PDFFile::kMaxTreeNodes; ++i) empties += "<</Kids[]>>";
    const Bytes cut = document("", "3 0 R " + empties + " 4 0 R", {"<< /Type /Page >>", "<< /Type /Page >>"});
    PDFFile file(cut);
    EXPECT_EQ(file.pages().size(), 1u);
    EXPECT_TRUE(file.pageTreeCut());
    EXPECT_EQ(PDFMerger::pageCount(cut), std::nullopt);
    try {
        PDFMerger::merge({wordDocument("Alpha"), cut});
        FAIL() << "merged";
    } catch (const PDFMerger::DocumentError& error) {
        EXPECT_EQ(error.index(), 1u);
        EXPECT_STREQ(error.what(), "malformed PDF: its page tree is larger than the reader reads");
    }
    // Every node read is no cut.
    const Bytes whole = document("", "3 0 R 4 0 R", {"<< /Type /Page >>", "<< /Type /Page >>"});
    PDFFile read(whole);
    EXPECT_EQ(read.pages().size(), 2u);
    EXPECT_FALSE(read.pageTreeCut());
}

// Outline counts are counted, not taken from the document: a root that claims 2^63 - 1 open items, twice,
// gives the combined outline the items there are, without an overflow.
TEST(PDFMergerTest, OutlineCountsStaySane) {
    if (!pdftest::haveTool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const std::string huge = "9223372036854775807";
    const Bytes claims = wordDocument(
        "Alpha", "/Outlines 6 0 R", "",
        {"<< /Type /Outlines /First 7 0 R /Last 8 0 R /Count " + huge + " >>",
         "<< /Title (One) /Parent 6 0 R /Next 8 0 R /Dest [3 0 R /Fit] /First 9 0 R /Last 9 0 R /Count " + huge + " >>",
         "<< /Title (Two) /Parent 6 0 R /Prev 7 0 R /Dest [3 0 R /Fit] >>",
         "<< /Title (One and a half) /Parent 7 0 R /Dest [3 0 R /Fit] >>"});
    const Bytes merged = PDFMerger::merge({claims, claims});
    PDFFile file(merged);
    ASSERT_EQ(file.pages().size(), 2u);
    const auto outlines = file.dict(file.resolve(*file.catalog(), "Outlines"));
    ASSERT_TRUE(outlines);
    // Each document's item (open, showing its three) and the two items themselves.
    EXPECT_EQ(file.resolve(*outlines, "Count")->intValue(), 8);
    const auto first = file.dict(file.resolve(*outlines, "First"));
    EXPECT_EQ(file.resolve(*first, "Count")->intValue(), 3);
    pdftest::TempFolder folder;
    const auto check = pdftest::run("qpdf --check " + test::quotedPath(folder.write("merged.pdf", merged)));
    EXPECT_EQ(check.status, 0) << check.output;
}

// A layer a document hides stays hidden in the combined PDF, whether its configuration lists it off or starts
// with every layer off; a layer of the same name that another document shows stays shown. Each page draws
// exactly as in its own document.
TEST(PDFMergerTest, HiddenLayersStayHidden) {
    for (const char* tool : {"qpdf", "pdftotext", "pdftoppm"}) {
        if (!pdftest::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const auto layered = [](const std::string& word, const std::string& layerText, const std::string& config) {
        return wordDocument(word, "/OCProperties << /OCGs [6 0 R] /D " + config + " >>", "",
                            {"<< /Type /OCG /Name (Draft) >>"},
                            "/OC /oc1 BDC 1 0 0 rg 20 20 200 100 re f BT /F1 18 Tf 30 140 Td (" + layerText +
                                ") Tj ET EMC 0 g ",
                            "/Properties << /oc1 6 0 R >>");
    };
    const std::vector<Bytes> documents = {
        layered("Listed", "HIDDEN DRAFT LAYER", "<< /OFF [6 0 R] /Order [6 0 R] >>"),
        layered("Shown", "SHOWN LAYER", "<< /ON [6 0 R] >>"),
        layered("Based", "HIDDEN BASE LAYER", "<< /BaseState /OFF >>"),
    };
    pdftest::TempFolder folder;
    const auto merged = folder.write("merged.pdf", PDFMerger::merge(documents));
    const auto check = pdftest::run("qpdf --check " + test::quotedPath(merged));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(pageText(merged, 1).find("HIDDEN"), std::string::npos) << pageText(merged, 1);
    EXPECT_NE(pageText(merged, 2).find("SHOWN LAYER"), std::string::npos) << pageText(merged, 2);
    EXPECT_EQ(pageText(merged, 3).find("HIDDEN"), std::string::npos) << pageText(merged, 3);
    for (size_t i = 0; i < documents.size(); ++i) {
        const auto alone = folder.write("alone" + std::to_string(i) + ".pdf", documents[i]);
        EXPECT_EQ(drawnAt100(merged, static_cast<int>(i) + 1, folder.path("m")), drawnAt100(alone, 1, folder.path("a")))
            << "page " << i + 1;
    }
    // Three groups of their own, each document's.
    PDFFile file(pdftest::readFile(merged));
    const auto properties = file.dict(file.resolve(*file.catalog(), "OCProperties"));
    ASSERT_TRUE(properties);
    EXPECT_EQ(file.resolve(*properties, "OCGs")->array()->size(), 3u);
}

// Two forms combined draw as each draws alone: one whose fields have appearances of their own and asks for
// none to be made (a check box drawn as a filled square), one that asks viewers to make its text field's
// appearance, in the font its form calls /Helv, which the first form gives to another font.
TEST(PDFMergerTest, FormsCombinedDrawAsTheyDidAlone) {
    for (const char* tool : {"qpdf", "pdftoppm"}) {
        if (!pdftest::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const Bytes drawn = wordDocument(
        "Boxes",
        "/AcroForm << /Fields [6 0 R 8 0 R] /DA (/Helv 12 Tf 0 g) /DR << /Font << /Helv 5 0 R >> >> >>",
        "/Annots [6 0 R 8 0 R]",
        {"<< /Type /Annot /Subtype /Widget /FT /Btn /T (agreed) /V /Yes /AS /Yes /Rect [40 40 80 80] /P 3 0 R "
         "/MK << /CA (4) >> /DA (/ZaDb 0 Tf 0 g) /AP << /N << /Yes 7 0 R >> >> >>",
         streamBody("0 0 1 rg 5 5 30 30 re f", "/Type /XObject /Subtype /Form /BBox [0 0 40 40]"),
         "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Helvetica here) /Rect [100 40 380 70] /P 3 0 R "
         "/DA (/Helv 14 Tf 0 g) /AP << /N 9 0 R >> >>",
         streamBody("/Tx BMC BT /Helv 14 Tf 0 g 2 8 Td (Helvetica here) Tj ET EMC",
                    "/Type /XObject /Subtype /Form /BBox [0 0 280 30] /Resources << /Font << /Helv 5 0 R >> >>")});
    const Bytes asking = wordDocument(
        "Typed",
        "/AcroForm << /Fields [6 0 R] /DA (/Helv 12 Tf 0 g) /DR << /Font << /Helv 7 0 R >> >> "
        "/NeedAppearances true >>",
        "/Annots [6 0 R]",
        {"<< /Type /Annot /Subtype /Widget /FT /Tx /T (typed) /V (Courier here) /Rect [100 40 380 70] /P 3 0 R "
         "/DA (/Helv 14 Tf 0 g) >>",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>"});
    pdftest::TempFolder folder;
    const Bytes mergedBytes = PDFMerger::merge({drawn, asking});
    const auto merged = folder.write("merged.pdf", mergedBytes);
    const auto check = pdftest::run("qpdf --check " + test::quotedPath(merged));
    EXPECT_EQ(check.status, 0) << check.output;
    const std::string out = text(mergedBytes);
    EXPECT_EQ(out.find("/NeedAppearances"), std::string::npos) << "the first form's appearances are kept";
    const std::vector<Bytes> documents = {drawn, asking};
    for (size_t i = 0; i < documents.size(); ++i) {
        const auto alone = folder.write("alone" + std::to_string(i) + ".pdf", documents[i]);
        EXPECT_EQ(drawnAt100(merged, static_cast<int>(i) + 1, folder.path("m")), drawnAt100(alone, 1, folder.path("a")))
            << "page " << i + 1;
    }
    // The second form's font has a name of its own, which its field's appearance names.
    PDFFile file(mergedBytes);
    const auto form = file.dict(file.resolve(*file.catalog(), "AcroForm"));
    const auto fonts = file.dict(file.resolve(*file.dict(file.resolve(*form, "DR")), "Font"));
    ASSERT_TRUE(fonts);
    EXPECT_EQ(fonts->size(), 2u);
    const auto courier = fonts->find("Helv-2");
    ASSERT_NE(courier, fonts->end());
    EXPECT_EQ(*file.resolve(*file.dict(courier->second), "BaseFont")->name(), "Courier");
    EXPECT_NE(out.find("<2F48656C762D3220313420546620302067>"), std::string::npos) << "(/Helv-2 14 Tf 0 g)";

    // Every document asking, and a field without an appearance: the request stays.
    const Bytes both = PDFMerger::merge({asking, asking});
    EXPECT_NE(text(both).find("/NeedAppearances true"), std::string::npos);
}

// Default appearance strings: only the font operand of Tf is renamed, escapes undone, all else kept.
TEST(PDFMergerTest, DefaultAppearancesNameTheRenamedFonts) {
    const std::map<std::string, std::string> names = {{"Helv", "Helv-2"}, {"A B", "A B-3"}};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Helv 12 Tf 0 g", "/Helv-2 12 Tf 0 g"},
        {"0 g /Helv 0 Tf", "0 g /Helv-2 0 Tf"},
        {"/A#20B 9 Tf", "/A#20B-3 9 Tf"},
        {"/Helvetica 12 Tf", "/Helvetica 12 Tf"},
        {"/Helv 12 TL /ZaDb 8 Tf", "/Helv 12 TL /ZaDb 8 Tf"},
        {"", ""},
        {"/Helv", "/Helv"},
    };
    for (const auto& [before, after] : cases) {
        EXPECT_EQ(text(PDFCopier::renamedFontsIn(bytesOf(before), names)), after) << before;
    }
}

}  // namespace
}  // namespace tarnix
