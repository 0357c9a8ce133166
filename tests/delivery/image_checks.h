// Drawn pages checked with ImageMagick: their size and how far two of them lie apart.
#pragma once

#include <filesystem>
#include <string>

#include "testkit/run_tool.h"

namespace tarnix::test {

// Width and height of a PNG as ImageMagick reads them.
inline std::string sizeOf(const std::filesystem::path& png) {
    return toolOutput("identify -format '%w %h' " + quotedPath(png));
}

}  // namespace tarnix::test
