// A primary queue with a backup.
#include "cups/fallback_destination.h"

#include <set>

namespace tarnix {

namespace {

// Places each job on one of two member queues and remembers where it went, so that later calls
// about it reach that queue. forward() picks the member and record() swaps the member's job id for
// one issued here; status(), forwardedJobName() and cancel() turn that id back through placed().
// capabilities() shows the primary's attributes, with live state replaced while the backup stands
// in. lock_ is held just inside record() and placed(), so no call to a member runs under it.
const std::set<std::string, std::less<>>& liveStateNames() {
    static const std::set<std::string, std::less<>> names{"printer-state", "printer-state-reasons",
                                                          "printer-is-accepting-jobs", "printer-state-message"};
    return names;
}

}  // namespace

FallbackDestination::FallbackDestination(std::shared_ptr<ForwardingMember> primary, std::string primaryName,
                                         std::shared_ptr<ForwardingMember> backup, std::string backupName,
                                         Clock clock)
    : primary_(std::move(primary)),
      backup_(std::move(backup)),
      primaryName_(std::move(primaryName)),
      backupName_(std::move(backupName)),
      backupReady_({.lifetime = kBackupCheckLifetime, .retryAtOnce = false, .clock = std::move(clock)}) {}

bool FallbackDestination::backupIsReady() {
    // The ask holds the backup, not this destination: it needs nothing else.
    return backupReady_
        .read([backup = backup_] { return std::optional<bool>(backup->readiness().ready); },
              RefreshedAnswer<bool>::Wait::never)
        .value_or(false);
}

std::optional<std::vector<IPPAttribute>> FallbackDestination::capabilities() {
    auto attributes = primary_->capabilities();
    if (!attributes) return std::nullopt;
    const QueueReadiness primary = QueueReadiness::from(*attributes);
    // A ready primary ends the test before backupIsReady() runs, so the backup is not asked while
    // it isn't needed.
    if (primary.ready || !backupIsReady()) return attributes;
    std::vector<IPPAttribute> shown;
    for (auto& attribute : *attributes) {
        // The primary's own live state is dropped first; otherwise the four names added below
        // would appear twice with conflicting values.
        if (!liveStateNames().contains(attribute.name)) shown.push_back(std::move(attribute));
    }
    shown.emplace_back("printer-state", IPPValue::enumeration(3));
    shown.emplace_back("printer-state-reasons", IPPValue::keyword("none"));
    shown.emplace_back("printer-is-accepting-jobs", IPPValue::boolean(true));
    // The reason has to read on from the queue's name: with primary "Office", no reason given and
    // backup "Hall", this says "Office isn't ready, so jobs print on Hall."
    shown.emplace_back("printer-state-message", IPPValue::text(primaryName_ + " " + primary.reason.value_or("isn't ready") +
                                                               ", so jobs print on " + backupName_ + "."));
    return shown;
}

// Formats come from the primary even while jobs go to the backup, in line with capabilities(),
// which also keeps the primary's attributes apart from live state.
std::optional<std::vector<std::string>> FallbackDestination::liveDocumentFormats() {
    return primary_->liveDocumentFormats();
}

// For example, a canceled job gives "Sent to Hall because Office refused the job; canceled there."
std::string FallbackDestination::message(const RemoteJobStatus& status, const std::string& why) const {
    const bool completed = status.state == IPPJobState::completed;
    std::string text = std::string(completed ? "Printed on" : "Sent to") + " " + backupName_ + " because " +
                       primaryName_ + " " + why;
    if (status.state == IPPJobState::canceled) text += "; canceled there";
    if (status.state == IPPJobState::aborted) text += "; stopped there before it was done";
    text += ".";
    // The backup's own message is left out once the job has completed.
    if (!completed && status.message) text += " " + *status.message;
    return text;
}

RemoteJobStatus FallbackDestination::record(RemoteJobStatus status, size_t member,
                                            const std::optional<std::string>& why) {
    std::lock_guard guard(lock_);
    // The member's id must be read before status.id is overwritten below. If the backup calls the
    // first job 57, the entry is id 1 for member 1 and remote id 57, and the caller sees 1.
    const int32_t id = jobs_.add({.member = member, .remoteID = status.id});
    if (why) why_[id] = *why;
    status.id = id;
    return status;
}

RemoteJobStatus FallbackDestination::forward(const ReceivedDocument& document,
                                             const std::vector<IPPAttribute>& jobAttributes) {
    // The backup takes the job with its attributes, else without them (the backup queue may not accept some).
    auto onBackup = [&](const std::string& why) {
        // If the second attempt throws as well, that exception leaves onBackup and nothing is
        // recorded.
        RemoteJobStatus status = [&] {
            try {
                return backup_->forward(document, jobAttributes);
            } catch (const std::exception&) {
                return backup_->forward(document, {});
            }
        }();
        status.message = message(status, why);
        return record(std::move(status), kBackup, why);
    };

    const QueueReadiness primary = primary_->readiness();
    if (primary.ready) {
        try {
            return record(primary_->forward(document, jobAttributes), kPrimary, std::nullopt);
        } catch (const std::exception&) {
            // Kept here because inside the inner handler the current exception would be the
            // backup's; the caller should learn why the primary refused.
            const std::exception_ptr refused = std::current_exception();
            try {
                // The backup is tried without asking its readiness first, since the primary has
                // already turned the job down.
                return onBackup("refused the job");
            } catch (const std::exception&) {
                std::rethrow_exception(refused);
            }
        }
    }
    // Asks the backup directly rather than using the remembered answer of backupIsReady(), which
    // may be old or not there yet.
    if (backup_->readiness().ready) return onBackup(primary.reason.value_or("isn't ready"));
    // With neither queue ready the primary still gets the job, and whatever it throws goes to the
    // caller.
    return record(primary_->forward(document, jobAttributes), kPrimary, std::nullopt);
}

// Returns copies made under the lock, so callers can talk to a member after it is released. An id
// not in the table gives nullopt.
std::optional<FallbackDestination::Placed> FallbackDestination::placed(int32_t id) {
    std::lock_guard guard(lock_);
    auto placement = jobs_.find(id);
    if (!placement) return std::nullopt;
    std::optional<std::string> why;
    if (auto found = why_.find(id); found != why_.end()) why = found->second;
    return Placed{*placement, std::move(why)};
}

std::optional<RemoteJobStatus> FallbackDestination::status(int32_t remoteJob) {
    auto job = placed(remoteJob);
    if (!job) return std::nullopt;
    const bool onBackup = job->placement.member == kBackup;
    auto status = (onBackup ? backup_ : primary_)->status(job->placement.remoteID);
    if (!status) return std::nullopt;
    // Rebuilt from the present state at each call, so "Sent to" turns into "Printed on" once the
    // backup has completed the job.
    if (onBackup) status->message = message(*status, job->why.value_or("isn't ready"));
    // The member answered with its own number; the caller knows the job by the id issued here.
    status->id = remoteJob;
    return status;
}

ForwardedJobName FallbackDestination::forwardedJobName(int32_t remoteJob) {
    auto job = placed(remoteJob);
    if (!job) return ForwardedJobName{.id = remoteJob, .cupsJob = false, .printer = std::nullopt};
    const bool onBackup = job->placement.member == kBackup;
    ForwardedJobName name = (onBackup ? backup_ : primary_)->forwardedJobName(job->placement.remoteID);
    name.printer = onBackup ? backupName_ : primaryName_;
    return name;
}

void FallbackDestination::cancel(int32_t remoteJob, const std::optional<std::string>& user) {
    auto job = placed(remoteJob);
    // Unlike status(), which answers an unknown id with nullopt, this throws before either member
    // is contacted.
    if (!job) throw ForwardedJobError(remoteJob);
    (job->placement.member == kBackup ? backup_ : primary_)->cancel(job->placement.remoteID, user);
}

}  // namespace tarnix
