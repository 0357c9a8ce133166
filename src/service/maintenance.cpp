// The maintenance thread.
#include "service/maintenance.h"

#include <pthread.h>

#include <thread>

#include "common/console.h"
#include "common/describe.h"
#include "printer/retention.h"
#include "support/open_files.h"

namespace tarnix {

namespace {

std::string figure(const std::optional<int64_t>& value) { return value ? std::to_string(*value) : "unknown"; }

void sleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace

Maintenance::Maintenance(Options options) : options_(std::move(options)) {}

Maintenance::TimePoint Maintenance::now() const {
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

void Maintenance::round() {
    if (options_.eachRound) options_.eachRound();
    const TimePoint time = now();
    if (!lastPruning_ || time - *lastPruning_ > std::chrono::duration<double>(options_.pruneInterval)) {
        lastPruning_ = time;
        const int64_t prunedDays =
            options_.keepDays < 1 ? 0 : Retention::pruneArchive(options_.archiveRoot, options_.keepDays, time);
        const int64_t logDays = std::max(options_.keepDays, kMinLogDays);
        const int64_t prunedLines = options_.log ? options_.log->prune(time - std::chrono::hours(24 * logDays)) : 0;
        if (prunedDays + prunedLines > 0) {
            console::line("Pruned " + std::to_string(prunedDays) + " day(s) of documents and " +
                          std::to_string(prunedLines) + " log entries older than " + std::to_string(logDays) + " days");
        }
    }

    // A service without virtual printers makes nothing else in its state folder, which may not exist yet; the
    // record would otherwise never be written.
    std::error_code ignored;
    std::filesystem::create_directories(options_.statusFile.parent_path(), ignored);
    try {
        options_.status().write(options_.statusFile);
        if (writeFailed_) console::line("Writing " + options_.statusFile.string() + " works again");
        writeFailed_ = false;
    } catch (const std::exception& error) {
        // One line per run of failures; running out of descriptors is the usual cause, so their count goes
        // with it.
        if (!writeFailed_) {
            console::line("Could not write " + options_.statusFile.string() + ": " + describe(error) +
                          " (open files: " + figure(OpenFiles::count()) + " of " + figure(OpenFiles::limit()) + ")");
        }
        writeFailed_ = true;
    }
}

void Maintenance::start() {
    std::thread([self = shared_from_this()] {
        ::pthread_setname_np(::pthread_self(), "Maintenance");
        while (true) {
            self->round();
            sleepSeconds(self->options_.interval);
        }
    }).detach();
}

}  // namespace tarnix
