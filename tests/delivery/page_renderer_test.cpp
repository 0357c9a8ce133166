/*
 * Renders sample PDFs to PNG pages through CommandRenderer, first with the real Ghostscript and
 * pdftoppm, then with shell scripts in their place. Both tests point TMPDIR at an empty folder of
 * their own before rendering, so whatever the renderer leaves behind shows up there. The real
 * tools are judged by page size, the scripts by page order and error text.
 */
#include "delivery/page_renderer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "delivery/image_checks.h"
#include "testkit/file_contents.h"
#include "testkit/fontconfig_leaks.h"
#include "testkit/run_tool.h"
#include "testkit/sample_pdf.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using test::samplePDF;
using test::sizeOf;

fs::path save(const test::TempDir& dir, const std::string& name, const Bytes& data) { return dir.write(name, data); }

TEST(CommandRendererTest, GhostscriptAndPdftoppmDrawEveryPageAndCleanUp) {
    const Bytes pdf = samplePDF({{}, {612, 792, std::nullopt, 90}});
    // Work folders go to a temporary folder of this test alone, which must be empty afterwards.
    test::TempDir dir("tarnix-rendertest");
    test::TempDir temporary("tarnix-rendertest-tmp");
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    for (const std::string tool : {"/usr/bin/gs", "/usr/bin/pdftoppm"}) {
        const auto pngs = CommandRenderer(tool).renderPNG(pdf, 150);
        ASSERT_EQ(pngs.size(), 2u) << tool;
        // At 150 dpi a page of 612 x 792 points becomes 612 / 72 * 150 = 1275 by 792 / 72 * 150 =
        // 1650 pixels; the second page is turned by 90 degrees, so its sides swap.
        EXPECT_EQ(sizeOf(save(dir, "1.png", pngs[0])), "1275 1650") << tool;
        EXPECT_EQ(sizeOf(save(dir, "2.png", pngs[1])), "1650 1275") << tool;
        EXPECT_TRUE(fs::remove(dir / "1.png") && fs::remove(dir / "2.png"));
        EXPECT_TRUE(fs::is_empty(temporary.path())) << "work folder left behind by " << tool;
    }
    ASSERT_TRUE(CommandRenderer::find());
    EXPECT_EQ(CommandRenderer::find()->executable(), "/usr/bin/gs");
}

// Stand-in tools: a pdftoppm that writes pages whose names sort wrongly as text, and one that fails.
TEST(CommandRendererTest, PagesComeInNumberOrderAndFailuresQuoteTheOutput) {
    test::TempDir dir("tarnix-rendertest-tools");
    test::TempDir temporary("tarnix-rendertest-tmp");
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    const fs::path ordering = dir / "order-pdftoppm";
    {
        // The block closes the script before it is run: Linux refuses to execute a file still open
        // for writing.
        std::ofstream script(ordering);
        // As text "-10.png" sorts before "-9.png", and the .txt file must not be counted as a
        // page.
        script << "#!/bin/sh\n# arguments: -png -r RES IN OUTPREFIX\n"
                  "printf ten > \"$5-10.png\"; printf nine > \"$5-9.png\"; printf other > \"$5-9.txt\"\n";
    }
    const fs::path failing = dir / "failing-gs";
    {
        std::ofstream script(failing);
        script << "#!/bin/sh\nfor i in $(seq 1 100); do printf 'problem %03d ' $i; done\nexit 3\n";
    }
    fs::permissions(ordering, fs::perms::owner_all);
    fs::permissions(failing, fs::perms::owner_all);

    const auto pngs = CommandRenderer(ordering.string()).renderPNG(samplePDF({{}}), 150);
    ASSERT_EQ(pngs.size(), 2u);
    EXPECT_EQ(stringOf(pngs[0]), "nine");
    EXPECT_EQ(stringOf(pngs[1]), "ten");

    auto error = test::thrownError<RenderError>([&] { CommandRenderer(failing.string()).renderPNG(samplePDF({{}}), 150); });
    ASSERT_TRUE(error);
    std::string quotedOutput;
    // Each piece has 12 characters, so the 300 that the message quotes end after "problem 025 ".
    for (int i = 1; i <= 100; ++i) {
        char piece[32];
        std::snprintf(piece, sizeof piece, "problem %03d ", i);
        quotedOutput += piece;
    }
    EXPECT_EQ(error->what(), "rendering failed: " + failing.string() + " exited with 3: " + quotedOutput.substr(0, 300));
    EXPECT_TRUE(fs::is_empty(temporary.path()));
}

}  // namespace
}  // namespace tarnix
