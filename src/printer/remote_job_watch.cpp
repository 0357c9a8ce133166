// Asking about forwarded jobs in the background until they end.
#include "printer/remote_job_watch.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "common/service_stop.h"
#include "printer/job.h"
#include "printer/virtual_printer.h"

namespace tarnix {

// A timer thread runs rounds that take the due jobs from each living printer and queue them as one
// batch per printer; the queued task then calls back into the printer to ask. A batch that cannot
// be queued is given back through `forgetRemoteAsk`, so that its jobs can be handed out again.
// `stopped_` is never reset, so a stopped watch cannot be started again.
bool RemotePolling::due(const Job& job, SteadyTime now, std::chrono::steady_clock::duration every) {
    if (job.state.isTerminal() || job.remoteJobIDs.empty() || job.remoteAsking) return false;
    // A job never asked about is due at once; with `every` at 10 seconds, one asked 9 seconds ago
    // waits and one asked 10 seconds ago is due.
    return !job.remoteAskedAt || now - *job.remoteAskedAt >= every;
}

RemoteJobWatch::RemoteJobWatch() : RemoteJobWatch(Options()) {}

RemoteJobWatch::RemoteJobWatch(Options options) : options_(options), asking_("Job watch ask", options.inFlight) {}

RemoteJobWatch::~RemoteJobWatch() { stop(); }

void RemoteJobWatch::watch(const std::shared_ptr<VirtualPrinter>& printer) {
    if (!printer) return;
    std::lock_guard guard(lock_);
    printers_.try_emplace(printer.get(), printer);
}

bool RemoteJobWatch::stopping() const {
    if (ServiceStop::underway()) return true;
    std::lock_guard guard(lock_);
    return stopped_;
}

void RemoteJobWatch::start() {
    std::lock_guard guard(lock_);
    if (stopped_ || thread_.joinable()) return;
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "Job watch");
        // The orderly stop is noticed within a second, however long the round.
        const auto tick = std::min<std::chrono::milliseconds>(options_.round, std::chrono::seconds(1));
        // Starting at the present time makes the first round run without waiting.
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            {
                std::unique_lock guard(lock_);
                while (!stopped_ && !ServiceStop::underway() && std::chrono::steady_clock::now() < next) {
                    wake_.wait_for(guard, tick);
                }
                if (stopped_ || ServiceStop::underway()) return;
            }
            round();
            // Counted from the end of the round, so a slow round delays the next one instead of
            // letting rounds pile up.
            next = std::chrono::steady_clock::now() + options_.round;
        }
    });
}

void RemoteJobWatch::round() {
    if (stopping()) return;
    std::vector<std::shared_ptr<VirtualPrinter>> printers;
    {
        std::lock_guard guard(lock_);
        for (auto it = printers_.begin(); it != printers_.end();) {
            if (auto printer = it->second.lock()) {
                printers.push_back(std::move(printer));
                ++it;
            } else {
                it = printers_.erase(it);
            }
        }
    }
    // `lock_` must be free here: `ask` takes it again through `stopping`, and the mutex is not
    // recursive. The strong pointers keep the printers alive meanwhile.
    for (const auto& printer : printers) {
        auto due = printer->takeDueRemoteJobs(options_.every);
        if (!due.empty()) ask(printer, std::move(due));
    }
}

bool RemoteJobWatch::ask(const std::shared_ptr<VirtualPrinter>& printer, std::vector<std::shared_ptr<Job>> jobs) {
    if (!printer || jobs.empty()) return false;
    if (stopping()) {
        printer->forgetRemoteAsk(jobs);
        return false;
    }
    // `this` outlives every ask: stop(), run at the latest by the destructor, waits for them.
    const bool queued = asking_.async([this, printer, jobs] {
        // Dropped once stopping, before any job or between two: the rest is forgotten, and the next run asks.
        printer->askRemote(jobs, [this] { return !stopping(); });
    });
    if (!queued) printer->forgetRemoteAsk(jobs);
    return queued;
}

void RemoteJobWatch::stop() {
    std::thread thread;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        // Moved out under the lock so that only one of several callers gets the thread to join;
        // the join waits outside it because the loop needs `lock_` to see `stopped_`.
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    // Still joinable only when called on the watch thread itself, which cannot join itself;
    // destroying a joinable `std::thread` would end the process.
    if (thread.joinable()) thread.detach();
    asking_.stop();
}

void RemoteJobWatch::waitUntilIdle() {
    while (!asking_.waitUntilIdle(std::chrono::seconds(1))) {
    }
}

}  // namespace tarnix
