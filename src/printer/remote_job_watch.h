// Keeps asking how forwarded jobs stand until they end. A job handed on to CUPS or a network printer only ends
// here when its destination is asked about it; asked by nobody, it would stay "printing" for ever, and a network
// printer forgets a finished job after about a minute. The watch asks about every unfinished forwarded job of the
// printers it was given, on threads of its own, until the service stops: one ask at a time per printer (a
// printer that does not answer holds one thread, however many jobs it has), a few printers at once. Views never
// ask themselves: they hand the asking to the watch and show what is known, so that a printer that takes a
// connection and never answers cannot hold a phone's question for the client's time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/concurrent_queue.h"

namespace tarnix {

class VirtualPrinter;
struct Job;

// When a forwarded job's destination is asked again.
namespace RemotePolling {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long what a view (the status page, Get-Job-Attributes, Get-Jobs, the control channel's job list, the status
// record) shows of a forwarded job may be old before the view has it asked about again, in the background.
inline constexpr std::chrono::seconds kShownFreshness{3};

// Whether the job's destination is asked now: only for a job that was forwarded and has not ended, not while an
// ask is under way, and not again within `every` of the last ask. Caller holds the printer's lock.
bool due(const Job& job, SteadyTime now, std::chrono::steady_clock::duration every);

}  // namespace RemotePolling

class RemoteJobWatch final {
public:
    struct Options {
        // How often the watch looks for jobs to ask about.
        std::chrono::milliseconds round{std::chrono::seconds(5)};
        // A job is asked about again once this long has passed since it was last asked (by anyone): with a
        // round every 5 seconds, every unfinished job is asked at least every 15 seconds, well within the
        // minute a network printer keeps a finished job.
        std::chrono::milliseconds every{std::chrono::seconds(10)};
        // Asks under way at once, over all printers; each printer has at most one of them.
        size_t inFlight = 4;
    };

    explicit RemoteJobWatch(Options options);
    RemoteJobWatch();
    // stop().
    ~RemoteJobWatch();
    RemoteJobWatch(const RemoteJobWatch&) = delete;
    RemoteJobWatch& operator=(const RemoteJobWatch&) = delete;

    // Adds a printer whose forwarded jobs are asked about; the watch keeps it only weakly, and lets it go once
    // it is gone. Adding one twice changes nothing.
    void watch(const std::shared_ptr<VirtualPrinter>& printer);

    // Starts the thread named "Job watch", which runs rounds until stop() or the service's orderly stop.
    void start();

    // One round: hands the due jobs of every watched printer to the asking threads, one ask per printer, and
    // returns without waiting for the answers.
    void round();

    // Asks about `jobs` of `printer`, which VirtualPrinter::takeDueRemoteJobs handed out, on an asking thread, and
    // returns at once. Once stopping the ask is dropped (and the jobs may be handed out again); false then.
    bool ask(const std::shared_ptr<VirtualPrinter>& printer, std::vector<std::shared_ptr<Job>> jobs);

    // Ends the rounds: asks not yet begun are dropped, and the ones under way are waited for (each ends within
    // its destination's time-out). Safe to call more than once.
    void stop();

    // Returns once every ask handed out before the call has ended; for tests.
    void waitUntilIdle();

    const Options& options() const { return options_; }
    // stop() was called, or the service's orderly stop began.
    bool stopping() const;

private:
    const Options options_;
    ConcurrentQueue asking_;

    mutable std::mutex lock_;  // guards printers_, stopped_ and thread_
    std::condition_variable wake_;
    std::map<const VirtualPrinter*, std::weak_ptr<VirtualPrinter>> printers_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace tarnix
