// A private cupsd for tests that print through CUPS: started by private-cupsd.sh in a folder of the test's,
// reached through its own socket, and stopped (and waited for) when the holder goes away.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "integration/ipptool_support.h"
#include "platform/process_runner.h"

namespace tarnix::testing_support {

// A private cupsd below `folder`, stopped when the holder goes away.
class PrivateCupsd {
public:
    explicit PrivateCupsd(std::filesystem::path folder) : folder_(std::move(folder)) {
        CommandResult started =
            ProcessRunner().run("/bin/sh", {(ipptool::scripts() / "private-cupsd.sh").string(), folder_.string()}, 60);
        started_ = started.status == 0;
        output_ = started.output;
    }
    // Stops cupsd and waits until it has gone, so it writes nothing more into a folder about to be removed.
    // It is not our child (the start script was), so it is watched through /proc: gone, or a zombie.
    ~PrivateCupsd() {
        std::ifstream pid(folder_ / "pid");
        long id = 0;
        if (!(pid >> id) || id <= 1) return;
        ::kill(static_cast<pid_t>(id), SIGTERM);
        std::filesystem::path stat = std::filesystem::path("/proc") / std::to_string(id) / "stat";
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(stat);
            std::string line;
            if (!std::getline(in, line)) return;
            size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    bool started() const { return started_; }
    const std::string& output() const { return output_; }
    std::string socket() const { return (folder_ / "cups.sock").string(); }
    std::string errorLog() const {
        std::ifstream in(folder_ / "log/error_log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A CUPS command (lpadmin, lp, lpstat) against this cupsd, found on the PATH.
    CommandResult run(const std::string& tool, std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {tool, "-h", socket()});
        return ProcessRunner().run("/usr/bin/env", arguments, 60);
    }

private:
    std::filesystem::path folder_;
    bool started_ = false;
    std::string output_;
};

}  // namespace tarnix::testing_support
