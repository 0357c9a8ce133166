// Drawn pages checked with ImageMagick: their size and how far two of them lie apart.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testkit/run_tool.h"

namespace tarnix::test {

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Width and height of a PNG as ImageMagick reads them.
inline std::string sizeOf(const std::filesystem::path& png) {
    return runTool("identify -format '%w %h' " + quoted(png), ErrorOutput::discarded).output;
}

// How far two images of one size lie apart: ImageMagick's normalized root mean square error, 0 to 1.
inline double difference(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto result =
        runTool("compare -metric RMSE " + quoted(a) + " " + quoted(b) + " null:", ErrorOutput::merged);
    const size_t open = result.output.find('(');
    if (open == std::string::npos) return 1;
    return std::atof(result.output.c_str() + open + 1);
}

}  // namespace tarnix::test
