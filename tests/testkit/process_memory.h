// Tests' view of a process's memory, read from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnix::test {

// A figure of /proc/<pid>/status in bytes ("VmRSS" now, "VmHWM" the peak); 0 when it cannot be read.
inline int64_t memoryFigure(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}

// The processor time, user and system, the process has used, in seconds (/proc/<pid>/stat); 0 when unreadable.
inline double processorSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    // The command name may hold blanks and parentheses: fields are counted from the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14 || index == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ASAN_OPTIONS for a process whose memory a test measures: the caller's, with the sanitizer's quarantine of freed
// memory cut to 4 MB. The quarantine (256 MB by default) keeps every freed buffer resident, which a Release build
// frees at once, so that otherwise whatever runs second costs more than what ran first.
inline std::string smallQuarantine() {
    const char* given = ::getenv("ASAN_OPTIONS");
    std::string options = given != nullptr ? given : "";
    return options + (options.empty() ? "" : ":") + "quarantine_size_mb=4";
}

// Starts the peak ("VmHWM") of the process again at its current figure.
inline void resetPeakMemory(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The living processes whose parent is `parent` (not the ended ones it has yet to reap), from /proc.
inline std::vector<pid_t> childProcesses(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent && state != "Z" && state != "X") children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

}  // namespace tarnix::test
