// Helpers of the PDF reader and merger tests: building small PDFs, files in a temporary folder, running the
// real checking tools (qpdf, poppler) and comparing rendered pages.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "testkit/file_contents.h"
#include "testkit/pdf_builder.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

namespace tarnix::pdftest {

using test::buildPDF;
using test::streamBody;

inline Bytes readFile(const std::filesystem::path& path) { return test::readBytes(path); }

inline Bytes fixture(const std::string& name) { return readFile(std::filesystem::path(TARNIX_FIXTURES) / "pdf" / name); }

class TempFolder : public test::TempDir {
public:
    TempFolder() : TempDir("tarnix-pdf") {}

    using TempDir::path;
    std::filesystem::path path(const std::string& name) const { return file(name); }
};

using ToolRun = test::ToolResult;

// Runs a command line made of our own fixed texts and temporary paths; collects both output streams.
inline ToolRun run(const std::string& command) { return test::runTool(command, test::ErrorOutput::merged); }

inline bool haveTool(const std::string& name) { return run("command -v " + name).status == 0; }

// The page count pdfinfo reports, or -1.
inline int pdfinfoPages(const std::filesystem::path& file) {
    ToolRun r = run("pdfinfo '" + file.string() + "'");
    auto at = r.output.find("Pages:");
    if (at == std::string::npos) return -1;
    return std::atoi(r.output.c_str() + at + 6);
}

// A gray page rendered by pdftoppm.
struct Raster {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

inline Raster render(const std::filesystem::path& file, int page, const std::filesystem::path& scratch) {
    const std::string base = scratch.string();
    run("pdftoppm -r 24 -gray -cropbox -singlefile -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
        file.string() + "' '" + base + "'");
    Bytes pgm = readFile(base + ".pgm");
    Raster raster;
    // P5\n<w> <h>\n255\n<pixels>
    std::string text(pgm.begin(), pgm.end());
    int maxValue = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "P5 %d %d %d%n", &raster.width, &raster.height, &maxValue, &consumed) != 3) {
        return Raster{};
    }
    const size_t start = static_cast<size_t>(consumed) + 1;
    const size_t count = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height);
    if (pgm.size() < start + count) return Raster{};
    raster.pixels.assign(pgm.begin() + static_cast<long>(start), pgm.begin() + static_cast<long>(start + count));
    return raster;
}

}  // namespace tarnix::pdftest
