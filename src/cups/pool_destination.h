// One shared printer standing for several: each job goes to a member that can take it now, taking turns, and the
// printer offers only what every member can do.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cups/forwarded_jobs.h"
#include "cups/readiness.h"

namespace tarnix {

// Merging the capabilities of several printers into what all of them honour.
namespace PoolCapabilities {

// Attributes that tell a printer's live state rather than what it can do.
const std::set<std::string>& liveState();

// A media size in hundredths of millimetres.
struct Size {
    int32_t x = 0;
    int32_t y = 0;
    auto operator<=>(const Size&) const = default;
};

// The first member's attributes narrowed to what every other member supports too.
std::vector<IPPAttribute> intersect(const std::vector<std::vector<IPPAttribute>>& lists);
// The media sizes every list's media-col-database names; absent when a list has none.
std::optional<std::set<Size>> sharedSizes(const std::vector<std::vector<IPPAttribute>>& lists);

}  // namespace PoolCapabilities

class PoolDestination final : public ForwardingDestination {
public:
    struct Named {
        std::shared_ptr<ForwardingMember> destination;
        // Shown in status messages: "Sent to <name>."
        std::string name;
    };

    // Throws std::invalid_argument for an empty list.
    explicit PoolDestination(std::vector<Named> members);

    const std::vector<Named>& members() const { return members_; }

    // The returned status carries an id of the pool's own: members number their jobs each on their own, so
    // two members' jobs may share an id.
    RemoteJobStatus forward(const ReceivedDocument& document, const std::vector<IPPAttribute>& jobAttributes) override;
    // Absent for an id the pool never handed out.
    std::optional<RemoteJobStatus> status(int32_t remoteJob) override;
    // Throws ForwardedJobError for an id the pool never handed out.
    void cancel(int32_t remoteJob, const std::optional<std::string>& user) override;
    // The member's own number and kind of job, on the member's name; the pool's id alone for an id it never
    // handed out.
    ForwardedJobName forwardedJobName(int32_t remoteJob) override;
    std::optional<std::vector<IPPAttribute>> capabilities() override;
    std::optional<std::vector<std::string>> liveDocumentFormats() override;

    // The order in which members are tried for the next job: ready and idle, ready and busy (both in turn
    // from this job's starting member), then the rest in member order. Advances the turn.
    std::vector<size_t> order();
    // "Printed on <name>.", else "Sent to <name>." ("Sent to <name>; canceled there." and the like once it ended
    // otherwise) with the member's own message after it.
    std::string message(const RemoteJobStatus& status, size_t member) const;

private:
    const std::vector<Named> members_;

    std::mutex lock_;  // guards turn_ and jobs_
    uint64_t turn_ = 0;
    ForwardedJobs jobs_;
};

}  // namespace tarnix
