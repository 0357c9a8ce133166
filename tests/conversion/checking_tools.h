// Runs the outside checking tools (qpdf, poppler, pngcheck, ImageMagick, exiftool) on files this library
// writes. Each test works in its own temporary folder, since ctest runs tests in parallel.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/bytes.h"
#include "testkit/file_contents.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

namespace tarnix::testing {

class TemporaryFolder : public test::TempDir {
public:
    TemporaryFolder() : TempDir("tarnix-conversion") {}
};

// The exit status and standard output and standard error together.
using ToolResult = test::ToolResult;

// Runs a shell command line built only from our own fixed texts and temporary paths.
inline ToolResult runTool(const std::string& command) { return test::runTool(command, test::ErrorOutput::merged); }

inline Bytes readFile(const std::filesystem::path& path) { return test::readBytes(path); }

// A file of the conversion tests' fixtures folder.
inline Bytes conversionFixture(const std::string& name) {
    return readFile(std::string(TARNIX_FIXTURES) + "/conversion/" + name);
}

inline std::string shellQuoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }
// The same; call it qualified (testing::quoted), since unqualified calls on a path also find std::quoted.
inline std::string quoted(const std::filesystem::path& path) { return shellQuoted(path); }

}  // namespace tarnix::testing
