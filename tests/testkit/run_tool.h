// Runs a shell command line in a test and collects what it writes.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tarnix::test {

// What becomes of the command's standard error: collected with standard output, or thrown away.
enum class ErrorOutput { merged, discarded };

struct ToolResult {
    int status = -1;  // the exit status; -1 when the command could not run or did not exit normally
    std::string output;
};

// Runs a command line built only from the test's own fixed texts and temporary paths.
inline ToolResult runTool(const std::string& command, ErrorOutput errors) {
    ToolResult result;
    const char* redirect = errors == ErrorOutput::merged ? " 2>&1" : " 2>/dev/null";
    FILE* pipe = ::popen((command + redirect).c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// What a command line writes to its standard output; its errors are thrown away.
inline std::string toolOutput(const std::string& command) { return runTool(command, ErrorOutput::discarded).output; }

// Runs a command line the test cannot do without: a failure fails the test with what the command said.
inline void runOrFail(const std::string& command) {
    const ToolResult result = runTool(command, ErrorOutput::merged);
    ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
}

// A path as one shell word; test paths hold no quote of their own.
inline std::string quotedPath(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs of blanks as one blank, since tools such as pdfinfo align their columns.
inline std::string squeezedBlanks(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

// How far two images lie apart: ImageMagick's normalized root mean square error, 0 to 1 (1 when they differ in
// size or cannot be read).
inline double imageDifference(const std::filesystem::path& a, const std::filesystem::path& b) {
    const ToolResult result =
        runTool("compare -metric RMSE " + quotedPath(a) + " " + quotedPath(b) + " null:", ErrorOutput::merged);
    const size_t open = result.output.find('(');
    if (open == std::string::npos) return 1;
    return std::atof(result.output.c_str() + open + 1);
}

}  // namespace tarnix::test
