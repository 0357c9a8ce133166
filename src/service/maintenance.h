// The "Maintenance" thread: settles documents handed over to a user's session, rewrites the status file and
// prunes kept documents and job-log lines once a day.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "printer/job_log.h"
#include "service/service_status.h"

namespace tarnix {

class Maintenance final : public std::enable_shared_from_this<Maintenance> {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    struct Options {
        std::filesystem::path statusFile;
        std::filesystem::path archiveRoot;
        // Days documents are kept; below 1 the archive holds nothing to prune.
        int64_t keepDays = 30;
        std::shared_ptr<JobLog> log;
        // Makes the record to write.
        std::function<ServiceStatus()> status;
        // The system clock when empty.
        std::function<TimePoint()> clock;
        // Run first in every round when set: asks the printers how the documents they handed over ended.
        std::function<void()> eachRound = nullptr;
        // Seconds between rounds, and between prunings.
        double interval = static_cast<double>(ServiceStatus::interval);
        double pruneInterval = 86400;
    };

    // The job log keeps at least this many days, however few days documents are kept.
    static constexpr int64_t kMinLogDays = 30;

    explicit Maintenance(Options options);

    // One round: runs eachRound, prunes when the last pruning is more than pruneInterval ago (the first round always prunes),
    // then writes the status file, reporting the first failure of a run of failed writes and the recovery.
    // Rounds run one at a time, on one thread; the round's own state is that thread's alone.
    void round();

    // Starts the thread named "Maintenance", which runs a round and sleeps the interval, forever.
    void start();

private:
    TimePoint now() const;

    const Options options_;
    std::optional<TimePoint> lastPruning_;
    bool writeFailed_ = false;
};

}  // namespace tarnix
