// Network printers (ippeveprinter) and private CUPS schedulers inside a network namespace of the test's own,
// made by ipp/sharing-peers.sh and taken down when the holder goes away.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "integration/ipptool_support.h"
#include "platform/process_runner.h"

namespace tarnix::testing_support {

class SharingPeers {
public:
    explicit SharingPeers(std::filesystem::path folder) : folder_(std::move(folder)) {
        CommandResult up = script({"up", folder_.string()});
        started_ = up.status == 0;
        output_ = up.output;
    }
    // The printers join a namespace and D-Bus bus the caller made (a DNS-SD ground, say) and takes down.
    SharingPeers(std::filesystem::path folder, const std::string& ns, const std::string& busAddress)
        : folder_(std::move(folder)) {
        CommandResult up = script({"up", folder_.string(), ns, busAddress});
        started_ = up.status == 0;
        output_ = up.output;
    }
    ~SharingPeers() { script({"down", folder_.string()}); }
    SharingPeers(const SharingPeers&) = delete;
    SharingPeers& operator=(const SharingPeers&) = delete;

    bool started() const { return started_; }
    const std::string& output() const { return output_; }
    const std::filesystem::path& folder() const { return folder_; }
    std::string ns() const { return readFile(folder_ / "ns"); }

    // Starts a private cupsd named `name` ("" / "stock" / "nofilters" as its mode) and answers its socket, or ""
    // with the reason in `output()`.
    std::string cupsd(const std::string& name, const std::string& mode = "") {
        std::vector<std::string> arguments{"cupsd", folder_.string(), name};
        if (!mode.empty()) arguments.push_back(mode);
        CommandResult started = script(arguments);
        if (started.status != 0) {
            output_ = started.output;
            return "";
        }
        return (folder_ / name / "cups.sock").string();
    }

    // One more network printer on 127.0.0.1:`port` inside the namespace, recording its jobs in
    // jobs-NAME.log; `options` are the script's ("tls", "slow") followed by ippeveprinter's own arguments, and
    // `formats` its document formats when not empty.
    ::testing::AssertionResult printer(const std::string& name, uint16_t port, std::vector<std::string> options = {},
                                       const std::string& formats = "") {
        std::vector<std::string> arguments{"/bin/sh", (ipptool::scripts() / "sharing-peers.sh").string(), "printer",
                                           folder_.string(), name, std::to_string(port)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        if (!formats.empty()) arguments.insert(arguments.begin(), {"/usr/bin/env", "PRINTER_FORMATS=" + formats});
        const std::string program = arguments.front();
        arguments.erase(arguments.begin());
        CommandResult started = ProcessRunner().run(program, arguments, 120);
        if (started.status != 0) return ::testing::AssertionFailure() << started.output;
        return ::testing::AssertionSuccess();
    }

    // lpadmin, lp, cupsdisable ... against a cupsd's socket.
    static CommandResult tool(const std::string& socket, const std::string& name, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {name, "-h", socket});
        return ProcessRunner().run("/usr/bin/env", arguments, 60);
    }

    // A queue printing to printer "a" or "b" as an IPP Everywhere printer (PPD made by cupsd from the printer's
    // answer, which lpadmin does not wait for) or with the given PPD.
    ::testing::AssertionResult addQueue(const std::string& cupsdName, const std::string& queue, char printer,
                                        const std::string& ppd = "") {
        const std::string uri = std::string("ipp://127.0.0.1:") + (printer == 'a' ? "8701" : "8702") + "/ipp/print";
        return addQueue(cupsdName, queue, uri, ppd);
    }
    // The same for a queue printing to `uri`.
    ::testing::AssertionResult addQueue(const std::string& cupsdName, const std::string& queue, const std::string& uri,
                                        const std::string& ppd = "") {
        const std::string socket = (folder_ / cupsdName / "cups.sock").string();
        std::vector<std::string> arguments{"-p", queue, "-E", "-v", uri};
        if (ppd.empty()) {
            arguments.insert(arguments.end(), {"-m", "everywhere"});
        } else {
            arguments.insert(arguments.end(), {"-P", ppd});
        }
        CommandResult added = tool(socket, "lpadmin", arguments);
        if (added.status != 0) return ::testing::AssertionFailure() << added.output;
        const std::filesystem::path made = folder_ / cupsdName / "ppd" / (queue + ".ppd");
        for (int i = 0; i < 200 && !std::filesystem::exists(made); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!std::filesystem::exists(made)) return ::testing::AssertionFailure() << "no PPD for " << queue;
        return ::testing::AssertionSuccess();
    }

    // The lines printer "a" or "b" (or one started by `printer`) recorded, one per job it printed.
    std::vector<std::string> jobs(char printer) const { return jobs(std::string(1, printer)); }
    std::vector<std::string> jobs(const std::string& printer) const {
        std::vector<std::string> lines;
        std::ifstream in(folder_ / ("jobs-" + printer + ".log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Waits up to 20 seconds for printer "a" or "b" to have recorded `count` jobs.
    std::vector<std::string> waitForJobs(char printer, size_t count) const {
        return waitForJobs(std::string(1, printer), count);
    }
    std::vector<std::string> waitForJobs(const std::string& printer, size_t count) const {
        auto lines = jobs(printer);
        for (int i = 0; i < 400 && lines.size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            lines = jobs(printer);
        }
        return lines;
    }

    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

private:
    CommandResult script(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), (ipptool::scripts() / "sharing-peers.sh").string());
        return ProcessRunner().run("/bin/sh", arguments, 120);
    }

    std::filesystem::path folder_;
    bool started_ = false;
    std::string output_;
};

// Waits until `done` holds, up to `seconds`.
inline bool eventually(const std::function<bool()>& done, int seconds = 20) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace tarnix::testing_support
