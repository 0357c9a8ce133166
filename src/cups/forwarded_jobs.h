// The job ids of a destination that sends jobs to more than one printer. Each printer numbers its jobs on its
// own (two network printers both start at 1), so such a destination hands the printer ids of its own and keeps
// which printer took each job under which of that printer's ids: status questions and cancellations then reach
// that job and no other printer's job that happens to carry the same number.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/error.h"

namespace tarnix {

// A status question or cancellation for a job id this destination never handed out.
class ForwardedJobError : public Error {
public:
    explicit ForwardedJobError(int32_t id)
        : Error("job " + std::to_string(id) + " was not sent on by this printer") {}
};

// Not locked: the destination that owns it guards it with its own lock.
class ForwardedJobs {
public:
    struct Placement {
        // Which of the destination's printers took the job (its index among them).
        size_t member = 0;
        // The job's id at that printer.
        int32_t remoteID = 0;
        bool operator==(const Placement&) const = default;
    };

    // Records a job and returns the id the destination answers with: 1, 2, 3 ..., wrapping from 2147483647 to
    // 1 and skipping ids still recorded.
    int32_t add(Placement placement);
    std::optional<Placement> find(int32_t id) const;

private:
    int32_t next_ = 1;
    std::map<int32_t, Placement> placed_;
};

}  // namespace tarnix
