// Held documents: spooled documents that wait, untouched, until they are released from this computer; their
// release, cancelling and adoption by a replacing printer; and the releases of a holding destination.
#include "printer/virtual_printer.h"

#include <set>

#include "common/concurrent_queue.h"
#include "common/describe.h"
#include "common/follow_up_error.h"
#include "printer/retention.h"
#include "printer/spool_record.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

// A follow-up action failed after the documents were saved: the files it names stay.
bool savedBeforeFailing(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const FollowUpError& followUp) {
        return !followUp.savedFiles().empty();
    } catch (...) {
        return false;
    }
}

}  // namespace

void VirtualPrinter::hold(HeldDocument held) {
    bool accepted;
    {
        std::lock_guard guard(lock_);
        accepted = !held.job->state.isTerminal();
        if (accepted) {
            held.job->state = IPPJobState::pendingHeld;
            held.job->stateReasons = {"job-hold-until-specified"};
            held.job->stateMessage = "Held until it's released in Tarnix.";
            held_.push_back(held);
        }
    }
    if (!accepted) {
        release(held.file, false, held.document.receivedAt);
        {
            std::lock_guard guard(lock_);
            held.job->pendingDocuments -= 1;
        }
        settle(held.job);
        return;
    }
    log_->append(heldEntry("hold", "held", held));
}

JobLogEntry VirtualPrinter::heldEntry(std::string operation, std::string status, const HeldDocument& held) const {
    JobLogEntry entry = documentEntry("document", std::move(operation), std::move(status), held.document);
    entry.userName = held.document.userName;
    entry.declaredFormat = held.document.declaredFormat;
    entry.detectedFormat = held.document.format;
    std::error_code error;
    const auto size = fs::file_size(held.file, error);
    if (!error && size <= static_cast<uintmax_t>(INT64_MAX)) entry.bytes = static_cast<int64_t>(size);
    entry.remoteAddress = held.context.remoteAddress;
    entry.userAgent = held.context.userAgent;
    return entry;
}

int64_t VirtualPrinter::releaseHeldJobs(std::optional<int32_t> jobID) {
    std::string message = processingMessage();
    std::vector<HeldDocument> picked;
    {
        std::lock_guard guard(lock_);
        std::vector<HeldDocument> kept;
        for (auto& held : held_) {
            if (!jobID || held.job->id == *jobID) {
                picked.push_back(std::move(held));
            } else {
                kept.push_back(std::move(held));
            }
        }
        held_ = std::move(kept);
        for (const auto& held : picked) {
            if (held.job->state == IPPJobState::pendingHeld) {
                held.job->state = IPPJobState::processing;
                held.job->stateReasons = {"job-printing"};
                held.job->stateMessage = message;
                held.job->processingAt = clock_();
            }
        }
    }
    std::set<int32_t> jobs;
    for (auto& held : picked) {
        jobs.insert(held.job->id);
        log_->append(heldEntry("release", "released", held));
        queueSpooled(std::move(held));
    }
    return static_cast<int64_t>(jobs.size());
}

int64_t VirtualPrinter::releaseHeld(std::function<void(const std::optional<std::string>&)> done) {
    int64_t released = releaseHeldJobs(std::nullopt);
    auto holding = std::dynamic_pointer_cast<HoldingDestination>(destination_);
    const int64_t count = holding ? holding->heldCount() : 0;
    if (count <= 0) {
        if (done) done(std::nullopt);
        return released;
    }
    auto self = shared_from_this();
    ConcurrentQueue::global().async([self, holding, done = std::move(done)] {
        std::optional<Delivery> delivery;
        std::exception_ptr error;
        try {
            delivery = holding->release();
        } catch (...) {
            error = std::current_exception();
        }
        const std::optional<std::string> failure = self->logRelease(delivery, error, false);
        if (done) done(failure);
    });
    return released + count;
}

bool VirtualPrinter::cancelHeldJob(int32_t id, const std::string& user) {
    std::shared_ptr<Job> job;
    {
        std::lock_guard guard(lock_);
        for (const auto& held : held_) {
            if (held.job->id == id) {
                job = held.job;
                break;
            }
        }
        if (!job) return false;
        if (!job->state.isTerminal()) {
            job->state = IPPJobState::canceled;
            job->completedAt = clock_();
            job->stateReasons = {"job-canceled-by-user"};
            job->stateMessage = "Canceled on this computer by " + user + ".";
            trimHistory();
        }
    }
    dropHeld(job, "Canceled on this computer by " + user + ".");
    return true;
}

void VirtualPrinter::dropHeld(const std::shared_ptr<Job>& job, const std::string& reason) {
    std::vector<HeldDocument> dropped;
    {
        std::lock_guard guard(lock_);
        std::vector<HeldDocument> kept;
        for (auto& held : held_) {
            if (held.job == job) {
                dropped.push_back(std::move(held));
            } else {
                kept.push_back(std::move(held));
            }
        }
        held_ = std::move(kept);
        job->pendingDocuments -= static_cast<int64_t>(dropped.size());
    }
    // A held document leaves the log as it came in: its hold line is answered by this one, so that the log
    // accounts for every document it saw held, whether it was then released or not.
    for (const auto& held : dropped) {
        // Read before the file goes: the line names the document like its hold line did.
        JobLogEntry entry = heldEntry("cancel", "canceled", held);
        entry.message = reason;
        release(held.file, false, held.document.receivedAt);
        log_->append(entry);
    }
}

void VirtualPrinter::adoptHeld(VirtualPrinter& old) {
    if (&old == this) return;
    // The jobs leave the old printer's table with their documents: a job is guarded by its printer's lock, so
    // it must never be reachable through two printers (a request to the old one would change it under the
    // wrong lock). The two locks are taken one after the other, never both.
    std::vector<HeldDocument> adopted;
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard guard(old.lock_);
        adopted.swap(old.held_);
        for (const auto& held : adopted) {
            auto found = old.jobs_.find(held.job->id);
            if (found == old.jobs_.end() || found->second != held.job) continue;
            old.jobs_.erase(found);
            std::erase(old.jobOrder_, held.job->id);
            jobs.push_back(held.job);
        }
    }
    if (adopted.empty()) return;
    std::lock_guard guard(lock_);
    for (const auto& job : jobs) {
        auto found = jobs_.find(job->id);
        if (found != jobs_.end() && found->second == job) continue;
        // After a wrap of the numbers the adopted job takes the place of an old one with its number.
        if (found != jobs_.end()) std::erase(jobOrder_, job->id);
        jobs_[job->id] = job;
        jobOrder_.push_back(job->id);
    }
    held_.insert(held_.end(), std::make_move_iterator(adopted.begin()), std::make_move_iterator(adopted.end()));
}

std::optional<int64_t> VirtualPrinter::heldCount() const {
    auto holding = std::dynamic_pointer_cast<HoldingDestination>(destination_);
    if (!holding) return std::nullopt;
    return holding->heldCount();
}

int64_t VirtualPrinter::heldJobCount() const {
    std::lock_guard guard(lock_);
    std::set<int32_t> ids;
    for (const auto& held : held_) ids.insert(held.job->id);
    return static_cast<int64_t>(ids.size());
}

std::vector<HeldJob> VirtualPrinter::heldJobs() const {
    std::lock_guard guard(lock_);
    std::set<int32_t> seen;
    std::vector<HeldJob> list;
    for (const auto& held : held_) {
        if (seen.insert(held.job->id).second) {
            list.push_back(HeldJob{held.job->id, held.job->name, held.job->userName, held.document.receivedAt});
        }
    }
    return list;
}

std::optional<std::string> VirtualPrinter::logRelease(const std::optional<Delivery>& delivery,
                                                      const std::exception_ptr& error, bool automatic) {
    std::string when = automatic ? "after waiting" : "when released";
    JobLogEntry entry;
    entry.time = clock_();
    entry.operation = "release";
    if (error) {
        entry.event = "error";
        entry.status = "failed";
        entry.message = "Could not save what " + config_.name + " was holding " + when + ": " + describe(error);
        {
            // The held documents were not saved: the printer says so until a release saves them.
            std::lock_guard guard(lock_);
            deliveryProblem_ = entry.message;
        }
        // Their kept copies say so too, in the history, where they were listed as delivered when held; unless
        // they were saved and only an action after the save failed.
        const auto holding = std::dynamic_pointer_cast<HoldingDestination>(destination_);
        if (holding && !savedBeforeFailing(error)) markKeptCopies(holding->lastAttempt(), describe(error));
        log_->append(entry);
        return entry.message;
    }
    if (!delivery) return std::nullopt;
    if (!delivery->handedOver) markKeptCopies(delivery->combined, std::nullopt);
    const std::string savedTo = JobLogEntry::savedFiles(delivery->files);
    if (!delivery->handedOver) {
        std::lock_guard guard(lock_);
        deliveryProblem_.reset();
    }
    std::string message = (delivery->handedOver ? "Handed over " : "Saved ") + when + ".";
    for (const auto& note : delivery->notes) message += " " + note;
    entry.event = "document";
    // Handed over is not saved yet: the save is logged when its answer comes.
    entry.status = delivery->handedOver ? "kept" : "saved";
    entry.savedTo = savedTo;
    if (!delivery->combined.empty()) {
        std::vector<int32_t> jobs;
        for (const HeldDocumentRef& document : delivery->combined) jobs.push_back(document.jobID);
        entry.combinedJobs = std::move(jobs);
    }
    entry.message = message;
    log_->append(entry);
    return std::nullopt;
}

void VirtualPrinter::markKeptCopies(const std::vector<HeldDocumentRef>& documents,
                                    const std::optional<std::string>& failure) {
    if (!archive_) return;
    for (const HeldDocumentRef& document : documents) {
        // The copy was archived under its spool name, "job-<id>-<n>.<ext>", in the day folder of its receipt; its
        // record tells it from another job that once had the number.
        const fs::path day = *archive_ / Retention::dayFolder(document.receivedAt);
        const std::string prefix = "job-" + std::to_string(document.jobID) + "-";
        std::error_code error;
        fs::directory_iterator entries(day, error);
        if (error) continue;
        for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            const std::string name = it->path().filename().string();
            if (!name.starts_with(prefix) || name.ends_with(".json")) continue;
            std::error_code statusError;
            if (!it->is_regular_file(statusError) || it->is_symlink(statusError)) continue;
            std::optional<SpoolRecord> record = SpoolRecord::readBeside(it->path());
            if (!record || record->jobID != document.jobID) continue;
            if (!document.documentID.empty() ? record->documentID != document.documentID
                                             : record->receivedAt != std::chrono::floor<std::chrono::seconds>(
                                                                         document.receivedAt)) {
                continue;
            }
            const bool marked = record->deliveryFailed.value_or(false);
            if (failure.has_value() == marked) continue;
            record->upgrade();
            if (failure) {
                // Kept whatever the days to keep, as every failed document is, while the destination tries again.
                record->delivery = DeliveryStep::failed;
                record->deliveryFailed = true;
                record->failure = *failure;
            } else {
                record->delivery = DeliveryStep::archived;
                record->deliveryFailed.reset();
                record->failure.reset();
            }
            try {
                record->writeBeside(it->path());
            } catch (const std::exception&) {
                // The history shows it as it was; the printer's state and the log still say what happened.
            }
        }
    }
}

}  // namespace tarnix
