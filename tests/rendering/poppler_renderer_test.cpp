#include "rendering/poppler_renderer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "delivery/image_checks.h"
#include "testkit/sample_pdf.h"
#include "testkit/encrypted_pdf.h"
#include "testkit/file_contents.h"
#include "testkit/fontconfig_leaks.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"
#include "testkit/process_memory.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using test::SamplePage;
const auto quoted = test::quotedPath;
using test::samplePDF;
const auto difference = test::imageDifference;
using test::sizeOf;

fs::path save(const test::TempDir& dir, const std::string& name, const Bytes& data) { return dir.write(name, data); }

TEST(PageRendererTest, PagesComeOutUprightAtTheSizeAndLookOfPdftoppm) {
    test::TempDir dir("tarnix-rendertest");
    const std::vector<SamplePage> pages{
        {612, 792, std::nullopt, 0},
        {612, 792, std::nullopt, 90},
        {612, 792, std::nullopt, 180},
        {612, 792, std::nullopt, 270},
        {612, 792, std::vector<double>{100, 200, 300, 250}, 0},
        {612, 792, std::vector<double>{100, 200, 300, 250}, -90},
        {595.3, 841.9, std::nullopt, 450},
    };
    const Bytes pdf = samplePDF(pages);
    const fs::path input = save(dir, "in.pdf", pdf);
    ASSERT_EQ(test::runTool("pdftoppm -cropbox -r 150 -png " + quoted(input) + " " + quoted(dir / "peer"),
                            test::ErrorOutput::merged).status, 0);

    const std::vector<Bytes> pngs = PopplerRenderer().renderPNG(pdf, 150);
    ASSERT_EQ(pngs.size(), pages.size());
    const std::vector<std::string> sizes{"1275 1650", "1650 1275", "1275 1650", "1650 1275",
                                         "625 521",   "521 625",   "1754 1240"};
    for (size_t i = 0; i < pngs.size(); ++i) {
        const fs::path ours = save(dir, "ours-" + std::to_string(i + 1) + ".png", pngs[i]);
        EXPECT_EQ(sizeOf(ours), sizes[i]) << "page " << i + 1;
        // pdftoppm rounds sides up (1240.2 pixels give 1241); where its size is ours, the pictures agree.
        const fs::path peer = dir / ("peer-" + std::to_string(i + 1) + ".png");
        if (sizeOf(peer) == sizes[i]) EXPECT_LT(difference(ours, peer), 0.02) << "page " << i + 1;
        else EXPECT_EQ(i, 6u) << "pdftoppm's size differs on page " << i + 1;
        const auto check = test::runTool("pngcheck -v " + quoted(ours), test::ErrorOutput::merged);
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_NE(check.output.find("(150 dpi)"), std::string::npos) << check.output;
    }
}

TEST(PageRendererTest, ParallelDrawingGivesWhatOneThreadGives) {
    std::vector<SamplePage> pages;
    for (int i = 0; i < 9; ++i) pages.push_back({200.0 + 10 * i, 300, std::nullopt, 90 * i});
    const Bytes pdf = samplePDF(pages);
    const auto alone = PopplerRenderer(1).renderPNG(pdf, 72);
    EXPECT_EQ(PopplerRenderer(4).renderPNG(pdf, 72), alone);
    EXPECT_EQ(alone.size(), pages.size());
    // Pages are handed on in order, numbered, with the page count, whichever thread drew them.
    std::vector<int64_t> numbers;
    PopplerRenderer(3).renderPages(pdf, 72, [&](int64_t number, int64_t count, Bytes png) {
        EXPECT_EQ(count, 9);
        EXPECT_EQ(png, alone.at(static_cast<size_t>(number - 1)));
        numbers.push_back(number);
    });
    EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // A handler that fails ends the rendering with its failure; no later page is handed on.
    numbers.clear();
    EXPECT_THROW(PopplerRenderer(3).renderPages(pdf, 72,
                                                [&](int64_t number, int64_t, Bytes) {
                                                    numbers.push_back(number);
                                                    if (number == 4) throw std::runtime_error("disk full");
                                                }),
                 std::runtime_error);
    EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(PageRendererTest, SizesAreRoundedAndLimited) {
    EXPECT_EQ(PopplerRenderer::pixelSize(612, 792, 0, 150, 1).width, 1275);
    EXPECT_EQ(PopplerRenderer::pixelSize(612, 792, -270, 150, 1).width, 1650);
    // 100.5 points at 72 dpi is 100.5 pixels: halves go away from zero.
    EXPECT_EQ(PopplerRenderer::pixelSize(100.5, 10, 0, 72, 1).width, 101);
    // Exactly 400,000,000 pixels is allowed, one row more is not.
    EXPECT_EQ(PopplerRenderer::pixelSize(20000, 20000, 0, 72, 1).height, 20000);
    struct Refused {
        double width, height, dpi;
        std::string reason;
    };
    const std::vector<Refused> refused{
        {20000, 20000.9, 72, "page 3 is 20000x20000 points"},
        {0, 100, 72, "page 3 is 0x100 points"},
        {100, 0.2, 72, "page 3 is 100x0 points"},
        {1e300, 1e300, 72, "page 3 is infxinf points"},
        {14400, 14400, 1200, "page 3 is 14400x14400 points"},
    };
    for (const auto& r : refused) {
        auto error = test::thrownError<RenderError>([&] { PopplerRenderer::pixelSize(r.width, r.height, 0, r.dpi, 3); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->what(), "rendering failed: " + r.reason);
    }
}

// A PDF with an owner password only draws; one that needs a password says so, in every encryption method, from
// the document process as from one opened here.
TEST(PageRendererTest, RefusesWhatCannotBeOpenedOrHasNoPages) {
    test::TempDir dir("tarnix-rendertest");
    const fs::path plain = save(dir, "plain.pdf", samplePDF({{}}));
    struct Case {
        std::string name;
        Bytes data;
        std::string text;
    };
    std::vector<Case> cases{
        {"not a PDF", bytesOf("not a pdf at all"), "the PDF could not be opened"},
        {"empty", Bytes{}, "the PDF could not be opened"},
        {"no pages", samplePDF({}), "the PDF has no pages"},
    };
    for (const test::EncryptionMethod& method : test::encryptionMethods()) {
        test::encryptPDF(plain, dir / "open.pdf", "", method);
        EXPECT_EQ(PopplerRenderer().renderPNG(test::readBytes(dir / "open.pdf"), 36).size(), 1u) << method.name;
        test::encryptPDF(plain, dir / "locked.pdf", "secret", method);
        cases.push_back({method.name, test::readBytes(dir / "locked.pdf"), "the PDF needs a password to be opened"});
    }
    for (const auto& c : cases) {
        auto error = test::thrownError<RenderError>([&] { PopplerRenderer().renderPNG(c.data, 150); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->what(), c.text) << c.name;
        if (c.text == "the PDF has no pages") continue;  // opens; the renderer finds no page to draw
        error = test::thrownError<RenderError>([&] { RenderedDocument(c.data, RenderedDocument::Encrypted::emptyPassword); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->what(), c.text) << c.name;
    }
}

// Hostile pages cost their worker, not the process that asked: a two-page PDF of 1.4 KB whose picture is a
// progressive JPEG of 521 bytes declaring 65500 x 65500 (a square drawn beside it), refused before poppler
// starts, and a page of a million nested saves of the graphics state, which runs into the limits (made small
// here, so that it does in seconds). Each fails with the page and the limit; the next document draws.
TEST(PageRendererTest, APageBeyondTheWorkersLimitsFailsItsDocumentAlone) {
    const fs::path fixtures = fs::path(TARNIX_FIXTURES) / "rendering";
    const auto expectRefused = [](const Bytes& pdf, const std::string& message, const char* name) {
        test::resetPeakMemory(::getpid());
        const int64_t before = test::memoryFigure(::getpid(), "VmHWM");
        auto error = test::thrownError<RenderError>([&] { PopplerRenderer().renderPNG(pdf, 150); });
        ASSERT_TRUE(error) << name;
        EXPECT_TRUE(std::regex_match(error->what(), std::regex(message))) << name << ": " << error->what();
        // The text layer and the previews draw single pages the same way.
        RenderedDocument document(pdf, RenderedDocument::Encrypted::refuse);
        error = test::thrownError<RenderError>([&] { document.image(0, 200); });
        ASSERT_TRUE(error) << name;
        EXPECT_TRUE(std::regex_match(error->what(), std::regex(message))) << name << ": " << error->what();
        EXPECT_LT(test::memoryFigure(::getpid(), "VmHWM") - before, 300ll * 1024 * 1024) << name;
    };
    const Bytes jpeg = test::readBytes(fixtures / "huge-progressive-jpeg.pdf");
    expectRefused(jpeg, "rendering failed: page 1 needs more than 1 GiB of memory", "the JPEG");

    PageWorker::setLimits({256ull * 1024 * 1024, 3});
    // Under the sanitizers small allocations come from memory reserved at start, which no address-space limit
    // sees, so there the processor time ends the page; a worker ended by the memory limit may also end by the
    // allocator's own report rather than a refused allocation.
    expectRefused(test::readBytes(fixtures / "million-nested-saves.pdf"),
                  "rendering failed: page 1 (needs more than 256 MiB of memory|needs more than 3 s of processor time|"
                  "could not be drawn within 256 MiB of memory and 3 s of processor time \\(the drawing ended with "
                  "(signal|status) \\d+\\))",
                  "the nested saves");
    PageWorker::setLimits(WorkerProcess::kPageLimits);

    // The second page of the first file has no picture and draws; so does the next document.
    RenderedDocument document(jpeg, RenderedDocument::Encrypted::refuse);
    EXPECT_EQ(document.image(1, 36).width, 306);
    EXPECT_EQ(PopplerRenderer().renderPNG(samplePDF({{}, {}, {}}), 72).size(), 3u);
}


// The outsized progressive JPEG in a PDF with an owner password only is refused as it is in the plain PDF, in
// every encryption method: the check reads the decrypted file and refuses the page before poppler starts (here,
// in this process, the refusal itself), and the renderer says what it says of the plain file. The second page,
// without the picture, draws.
TEST(PageRendererTest, AnOwnerPasswordDoesNotSkipThePictureCheck) {
    test::TempDir dir("tarnix-rendertest");
    const fs::path plain = fs::path(TARNIX_FIXTURES) / "rendering" / "huge-progressive-jpeg.pdf";
    const auto plainError = test::thrownError<RenderError>([&] { PopplerRenderer().renderPNG(test::readBytes(plain), 150); });
    ASSERT_TRUE(plainError);
    EXPECT_STREQ(plainError->what(), "rendering failed: page 1 needs more than 1 GiB of memory");
    for (const test::EncryptionMethod& method : test::encryptionMethods()) {
        SCOPED_TRACE(method.name);
        test::encryptPDF(plain, dir / "owner.pdf", "", method);
        const Bytes pdf = test::readBytes(dir / "owner.pdf");
        const RenderedDocument document(pdf, RenderedDocument::Encrypted::emptyPassword);
        EXPECT_THROW(document.imageHere(0, 150), std::bad_alloc);
        EXPECT_EQ(document.image(1, 36).width, 306);
        const auto error = test::thrownError<RenderError>([&] { PopplerRenderer().renderPNG(pdf, 150); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), plainError->what());
    }
}

}  // namespace
}  // namespace tarnix
