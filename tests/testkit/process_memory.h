// Tests' view of a process's memory, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace tarnix::test {

// A figure of /proc/<pid>/status in bytes ("VmRSS" now, "VmHWM" the peak); 0 when it cannot be read.
inline int64_t memoryFigure(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}

// Starts the peak ("VmHWM") of the process again at its current figure.
inline void resetPeakMemory(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

}  // namespace tarnix::test
