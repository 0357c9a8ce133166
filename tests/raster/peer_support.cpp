// Helpers for tests that run real tools.
#include "raster/peer_support.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace tarnix::testing {

// Runs shell commands and carries their files into and out of memory. makeRaster builds a
// Ghostscript command, starts it through run and returns the path of the result, ready for
// readFile; readPNM loads a rendered picture. run, output and readPNM report failure in their
// return value, while readFile, writeFile and makeRaster throw.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    // Exit statuses are 0 to 255, so -1 is free to mean that nothing ran or that a signal ended
    // it.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::optional<std::string> output(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
    // Comes after reading to the end, since a child blocked on a full pipe would never exit. A
    // failed command loses its output, while a silent success gives an empty string.
    const int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Catches a file that could not be opened as well, as the stream stays failed.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string documentPath() { return std::string(TARNIX_FIXTURES) + "/raster/document.ps"; }

std::string makeRaster(const TempDir& dir, const std::string& device, int colorSpace, int bitsPerColor, int dpi) {
    // All parameters are in the name, as in "pwgraster-19-8-300.pwg", so rasters in one directory
    // do not overwrite each other.
    const std::string name = device + "-" + std::to_string(colorSpace) + "-" + std::to_string(bitsPerColor) +
                             "-" + std::to_string(dpi) + (device == "urf" ? ".urf" : ".pwg");
    const std::string path = dir.file(name);
    std::ostringstream command;
    command << "gs -q -dSAFER -dBATCH -dNOPAUSE -r" << dpi << " -sDEVICE=" << device
            << " -dcupsColorSpace=" << colorSpace << " -dcupsBitsPerColor=" << bitsPerColor << " -o '" << path
            << "' '" << documentPath() << "' 2>/dev/null";
    if (run(command.str()) != 0) throw std::runtime_error("Ghostscript failed: " + command.str());
    return path;
}

namespace {

// The next header token of a PNM file, skipping blanks and comments.
std::optional<int> headerNumber(std::istream& in) {
    in >> std::ws;
    // A loop, because several comment lines may follow one another.
    while (in.peek() == '#') {
        std::string comment;
        std::getline(in, comment);
        in >> std::ws;
    }
    int value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<PNM> readPNM(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    if (!(in >> magic) || (magic != "P6" && magic != "P5")) return std::nullopt;
    const auto width = headerNumber(in);
    const auto height = headerNumber(in);
    const auto maxValue = headerNumber(in);
    // With 255 each sample is one byte, which the size below relies on.
    if (!width || !height || !maxValue || *maxValue != 255) return std::nullopt;
    // Skipping all blanks would swallow a first sample of 32 or 10.
    in.get();  // the single blank after the header
    PNM image{*width, *height, magic == "P6" ? 3 : 1, {}};
    image.samples.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) *
                         static_cast<size_t>(image.channels));
    in.read(reinterpret_cast<char*>(image.samples.data()), static_cast<std::streamsize>(image.samples.size()));
    // A file shorter than its header promises ends here.
    if (!in) return std::nullopt;
    return image;
}

}  // namespace tarnix::testing
