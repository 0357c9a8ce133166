// A shared printer made of a primary queue and a backup queue: jobs go to the backup while the primary cannot
// take them or refuses them, and their status messages say so in a whole sentence.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cups/forwarded_jobs.h"
#include "cups/readiness.h"
#include "cups/refreshed_answer.h"

namespace tarnix {

class FallbackDestination final : public ForwardingDestination {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // How long the backup's readiness serves capabilities().
    static constexpr std::chrono::seconds kBackupCheckLifetime{10};

    FallbackDestination(std::shared_ptr<ForwardingMember> primary, std::string primaryName,
                        std::shared_ptr<ForwardingMember> backup, std::string backupName, Clock clock = {});

    // The primary's attributes; while it is not ready and the backup is, shown idle and accepting with a
    // printer-state-message saying that jobs print on the backup. Never waits on the backup: its readiness is
    // asked in the background (see backupIsReady).
    std::optional<std::vector<IPPAttribute>> capabilities() override;
    std::optional<std::vector<std::string>> liveDocumentFormats() override;

    // The returned status carries an id of this destination's own (see ForwardedJobs).
    RemoteJobStatus forward(const ReceivedDocument& document, const std::vector<IPPAttribute>& jobAttributes) override;
    std::optional<RemoteJobStatus> status(int32_t remoteJob) override;
    // Throws ForwardedJobError for an id this destination never handed out.
    void cancel(int32_t remoteJob, const std::optional<std::string>& user) override;
    // The primary's or the backup's own number and kind of job, on that queue's name; this destination's id
    // alone for an id it never handed out.
    ForwardedJobName forwardedJobName(int32_t remoteJob) override;

private:
    static constexpr size_t kPrimary = 0;
    static constexpr size_t kBackup = 1;

    struct Placed {
        ForwardedJobs::Placement placement;
        // Why the job went to the backup; absent for a job on the primary.
        std::optional<std::string> why;
    };

    // Whether the backup could take a job, as it last said; asked again in the background once that is
    // kBackupCheckLifetime old. A backup not heard from yet counts as not ready, so that phones see the
    // primary's own state until the backup is known to take its jobs.
    bool backupIsReady();
    // "Printed on <backup> because <primary> <why>.", else "Sent to <backup> because ..." ("...; canceled there."
    // and the like once it ended otherwise) with the backup's own message after it.
    std::string message(const RemoteJobStatus& status, const std::string& why) const;
    RemoteJobStatus record(RemoteJobStatus status, size_t member, const std::optional<std::string>& why);
    std::optional<Placed> placed(int32_t id);

    const std::shared_ptr<ForwardingMember> primary_;
    const std::shared_ptr<ForwardingMember> backup_;
    const std::string primaryName_;
    const std::string backupName_;

    std::mutex lock_;  // guards jobs_ and why_
    ForwardedJobs jobs_;
    std::map<int32_t, std::string> why_;
    // Whether the backup is ready; guarded by its own lock.
    RefreshedAnswer<bool> backupReady_;
};

}  // namespace tarnix
