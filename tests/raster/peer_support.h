// Helpers for tests that run real tools (Ghostscript, qpdf, pdftoppm): a private temporary folder,
// command execution and file reading.
#pragma once

#include <optional>
#include <string>

#include "common/bytes.h"
#include "testkit/temp_dir.h"

namespace tarnix::testing {

// A temporary folder of its own, removed with everything in it when the object goes.
class TempDir : public test::TempDir {
public:
    TempDir() : test::TempDir("tarnix-raster") {}
};

// Runs a shell command; its exit status, or -1 when it did not exit normally.
int run(const std::string& command);
// The command's standard output (standard error goes to the test's log), or absent when it failed.
std::optional<std::string> output(const std::string& command);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);

// The PostScript document the raster fixtures are made from: two Letter pages of text, flat colours,
// hairlines and a gradient.
std::string documentPath();

// Renders the document with Ghostscript: `device` "pwgraster" or "urf", the cups colour space and bits
// per colour, at `dpi`. Returns the raster file's path; throws std::runtime_error when gs fails.
std::string makeRaster(const TempDir& dir, const std::string& device, int colorSpace, int bitsPerColor, int dpi);

// A binary PPM (P6) or PGM (P5) image with 8-bit samples, as pdftoppm writes them.
struct PNM {
    int width = 0;
    int height = 0;
    int channels = 0;
    Bytes samples;
};
std::optional<PNM> readPNM(const std::string& path);

}  // namespace tarnix::testing
