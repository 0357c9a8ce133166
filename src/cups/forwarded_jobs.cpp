// Issuing job ids of our own for jobs placed on several printers.
#include "cups/forwarded_jobs.h"

#include <limits>

namespace tarnix {

int32_t ForwardedJobs::add(Placement placement) {
    // Entries are never removed, so at most 2^31 - 1 ids are ever in use: the loop ends.
    while (placed_.contains(next_)) next_ = next_ == std::numeric_limits<int32_t>::max() ? 1 : next_ + 1;
    const int32_t id = next_;
    next_ = next_ == std::numeric_limits<int32_t>::max() ? 1 : next_ + 1;
    placed_.emplace(id, placement);
    return id;
}

std::optional<ForwardedJobs::Placement> ForwardedJobs::find(int32_t id) const {
    auto found = placed_.find(id);
    if (found == placed_.end()) return std::nullopt;
    return found->second;
}

}  // namespace tarnix
