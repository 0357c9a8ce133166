// The Tailscale tool's status and the watcher thread.
#include "platform/tailscale.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "json/json.h"
#include "platform/process_runner.h"

namespace tarnix {

// Finds the installed Tailscale tool, asks it for this computer's name and addresses, and keeps
// the latest answer for other threads. A question goes from tool() through the runner to parse();
// a missing tool, a failed run or unreadable JSON comes back as an absent status. The watcher's
// detached thread repeats sleep, ask and record(), which stores the answer under the lock latest()
// takes and returns the next sleep. A shared_ptr must own the watcher before start(), which calls
// shared_from_this().
const std::vector<std::string>& Tailscale::toolPaths() {
    static const std::vector<std::string> paths{"/Applications/Tailscale.app/Contents/MacOS/Tailscale",
                                                "/opt/homebrew/bin/tailscale", "/usr/local/bin/tailscale",
                                                "/usr/bin/tailscale"};
    return paths;
}

std::optional<std::string> Tailscale::tool(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        // A folder is "executable" too, and to root so is any file with one execute bit.
        struct stat info {};
        // stat follows symbolic links, so a link to the tool counts as a regular file.
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

std::optional<Tailscale::Status> Tailscale::status(CommandRunner& runner, const std::vector<std::string>& paths,
                                                   double timeout) {
    const auto path = tool(paths);
    if (!path) return std::nullopt;
    CommandResult result;
    try {
        result = runner.run(*path, {"status", "--json", "--peers=false"}, timeout);
    } catch (...) {
        // A failed launch and a time-out both end here; record() can tell them apart only by the
        // time that passed.
        return std::nullopt;
    }
    if (result.status != 0) return std::nullopt;
    // The tool may warn ahead of its answer (an update is available, the daemon is starting); the JSON object
    // begins at the first "{".
    const size_t start = result.output.find('{');
    if (start == std::string::npos) return std::nullopt;
    return parse(std::string_view(result.output).substr(start));
}

std::optional<Tailscale::Status> Tailscale::status() {
    ProcessRunner runner;
    return status(runner);
}

std::optional<Tailscale::Status> Tailscale::parse(std::string_view data) {
    json::Value document;
    try {
        document = json::parse(data);
    } catch (const json::SyntaxError&) {
        return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    const auto self = document.find("Self");
    if (self == document.end() || !self->is_object()) return std::nullopt;
    Status status;
    if (const auto name = self->find("DNSName"); name != self->end() && name->is_string()) {
        std::string text = name->get<std::string>();
        if (text.ends_with('.')) text.pop_back();
        // An answer of "." alone is empty by now and leaves the name absent.
        if (!text.empty()) status.name = std::move(text);
    }
    if (const auto addresses = self->find("TailscaleIPs"); addresses != self->end() && addresses->is_array()) {
        const bool allText = std::all_of(addresses->begin(), addresses->end(),
                                         [](const json::Value& item) { return item.is_string(); });
        // One item that is not text drops the whole list, but the name found above still stands.
        if (allText) {
            for (const json::Value& item : *addresses) status.addresses.push_back(item.get<std::string>());
        }
    }
    return status;
}

TailscaleWatcher::TailscaleWatcher(std::optional<Tailscale::Status> initial) : latest_(std::move(initial)) {}

std::optional<Tailscale::Status> TailscaleWatcher::latest() const {
    std::lock_guard guard(lock_);
    return latest_;
}

double TailscaleWatcher::record(std::optional<Tailscale::Status> status, double elapsed, double interval,
                                const Timing& timing) {
    const bool slow = elapsed > timing.slowAfter;
    std::lock_guard guard(lock_);
    // With the defaults, no answer after 5 s (a time-out) keeps the old status, while no answer
    // after 0.1 s clears it. A slow answer that did arrive still replaces it.
    if (status || !slow) latest_ = std::move(status);
    // With the defaults, slow questions stretch the interval from 60 to 120, 240 and on to 1920,
    // then 3600 rather than 3840; one quick question brings back 60.
    return slow ? std::min(interval * 2, timing.maxInterval) : timing.every;
}

void TailscaleWatcher::start(const Timing& timing, Ask ask) {
    if (!Tailscale::isInstalled()) return;
    if (!ask) {
        // The time-out is copied because the thread outlives the caller's `timing`.
        ask = [timeout = timing.timeout] {
            ProcessRunner runner;
            return Tailscale::status(runner, Tailscale::toolPaths(), timeout);
        };
    }
    std::thread([self = shared_from_this(), timing, ask = std::move(ask)] { self->run(timing, ask); }).detach();
}

void TailscaleWatcher::run(Timing timing, Ask ask) {
    ::pthread_setname_np(::pthread_self(), "Tailscale");
    double interval = timing.every;
    while (true) {
        std::this_thread::sleep_for(std::chrono::duration<double>(interval));
        const auto asked = std::chrono::steady_clock::now();
        // Asked without the lock, so latest() does not wait for a slow tool. An exception from
        // `ask` would leave the thread and end the process.
        auto status = ask();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        interval = record(std::move(status), elapsed, interval, timing);
    }
}

}  // namespace tarnix
