// What the rest of the service reads of a printer: how busy it is, its IPP description as it stands now and its
// newest jobs. Everything is copied under the lock; the destination is asked outside it.
#include "printer/virtual_printer.h"

#include <algorithm>

namespace tarnix {

VirtualPrinter::Activity VirtualPrinter::activity() const {
    std::lock_guard guard(lock_);
    Activity activity;
    for (const auto& [id, job] : jobs_) {
        if (!job->state.isTerminal()) ++activity.activeJobs;
        activity.pendingDocuments += job->pendingDocuments;
    }
    if (!jobOrder_.empty()) {
        auto newest = jobs_.find(jobOrder_.back());
        if (newest != jobs_.end()) activity.lastJobAt = newest->second->createdAt;
    }
    return activity;
}

std::vector<IPPAttribute> VirtualPrinter::currentAttributes() const {
    RequestContext context;
    context.hostAndPort = fallbackHostAndPort_;
    context.secure = false;
    return description()->all(printerContext(context));
}

std::vector<Job> VirtualPrinter::recentJobs(int64_t limit) const {
    std::vector<Job> recent;
    std::lock_guard guard(lock_);
    auto count = static_cast<size_t>(std::clamp<int64_t>(limit, 0, static_cast<int64_t>(jobOrder_.size())));
    recent.reserve(count);
    for (auto id = jobOrder_.rbegin(); id != jobOrder_.rbegin() + static_cast<std::ptrdiff_t>(count); ++id) {
        auto found = jobs_.find(*id);
        if (found != jobs_.end()) recent.push_back(*found->second);
    }
    return recent;
}

}  // namespace tarnix
