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

namespace tarnix::testing {

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnix-conversion-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::filesystem::path file(const std::string& name) const { return path_ / name; }

    std::filesystem::path write(const std::string& name, const Bytes& data) const {
        auto target = file(name);
        std::ofstream out(target, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return target;
    }

private:
    std::filesystem::path path_;
};

struct ToolResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs a shell command line built only from our own fixed texts and temporary paths.
inline ToolResult runTool(const std::string& command) {
    ToolResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string shellQuoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }
// The same; call it qualified (testing::quoted), since unqualified calls on a path also find std::quoted.
inline std::string quoted(const std::filesystem::path& path) { return shellQuoted(path); }

}  // namespace tarnix::testing
