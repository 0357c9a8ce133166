// This computer's name on its Tailscale network, asked of the Tailscale command-line tool, and the watcher that
// keeps asking in the background, backing off while the tool is slow.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"

namespace tarnix {

struct Tailscale {
    struct Status {
        // This computer's DNS name on the Tailscale network, without a final ".".
        std::optional<std::string> name;
        // Its Tailscale addresses as the tool lists them.
        std::vector<std::string> addresses;

        bool operator==(const Status&) const = default;
    };

    // Seconds one question to the tool may take.
    static constexpr double kTimeout = 5;

    // Where the tool is looked for, in this order; the first executable file is used.
    static const std::vector<std::string>& toolPaths();
    // The first executable file among `paths`.
    static std::optional<std::string> tool(const std::vector<std::string>& paths = toolPaths());
    static bool isInstalled() { return tool().has_value(); }

    // Asks the tool ("status --json --peers=false") through `runner`; absent when there is no tool, it fails,
    // outlives `timeout`, exits with another status than 0 or answers nothing readable. Never throws.
    static std::optional<Status> status(CommandRunner& runner, const std::vector<std::string>& paths = toolPaths(),
                                        double timeout = kTimeout);
    // The same with a process runner of its own.
    static std::optional<Status> status();

    // Reads the tool's JSON answer: "Self" must be an object; its "DNSName" gives the name (one final "." cut,
    // absent when empty or not text) and its "TailscaleIPs" the addresses (empty unless a list of texts).
    static std::optional<Status> parse(std::string_view data);
};

// Holds the latest VPN status for the control channel's remote-access answer. One instance, made at start-up
// with the status found then; its thread, when started, is its only writer.
class TailscaleWatcher final : public std::enable_shared_from_this<TailscaleWatcher> {
public:
    // How the watcher paces itself. The defaults are the service's; tests shorten them.
    struct Timing {
        // Seconds between two questions while the tool answers quickly.
        double every = 60;
        // A question that takes longer than this many seconds doubles the interval...
        double slowAfter = 4;
        // ...up to this many seconds.
        double maxInterval = 3600;
        // How long one question may take.
        double timeout = Tailscale::kTimeout;
    };
    using Ask = std::function<std::optional<Tailscale::Status>()>;

    explicit TailscaleWatcher(std::optional<Tailscale::Status> initial);

    std::optional<Tailscale::Status> latest() const;

    // Takes the outcome of one question that took `elapsed` seconds and returns the interval before the next
    // one: doubled (up to the maximum) after a slow question, back to `every` after a quick one. A slow
    // failure keeps the last known status, since a hanging tool says nothing about the network; a quick one
    // clears it (the tool is logged out or stopped).
    double record(std::optional<Tailscale::Status> status, double elapsed, double interval, const Timing& timing);

    // Starts the "Tailscale" thread when the tool is installed; otherwise does nothing. The thread sleeps one
    // interval first (start-up has just asked), then asks with `ask` (the tool by default) forever.
    void start(const Timing& timing, Ask ask = nullptr);

private:
    void run(Timing timing, Ask ask);

    // Guards latest_.
    mutable std::mutex lock_;
    std::optional<Tailscale::Status> latest_;
};

}  // namespace tarnix
