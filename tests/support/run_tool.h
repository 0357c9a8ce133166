// Runs a shell command line in a test and collects what it writes.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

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

}  // namespace tarnix::test
