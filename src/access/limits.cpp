// Sliding-window rate and wrong-password lockout.
#include "access/limits.h"

#include <algorithm>

namespace tarnix {

RateLimiter::RateLimiter(int64_t perMinute) : perMinute_(perMinute) {}

bool RateLimiter::allow(const std::string& key, TimePoint now) {
    const TimePoint cutoff = now - kWindow;
    std::lock_guard lock(mutex_);
    auto dropOld = [cutoff](std::deque<TimePoint>& times) {
        while (!times.empty() && times.front() <= cutoff) times.pop_front();
    };
    // Idle clients are forgotten at most once a minute, so memory stays bounded without a timer.
    if (lastSweep_ == TimePoint::min() || now - lastSweep_ > kWindow) {
        for (auto it = recent_.begin(); it != recent_.end();) {
            dropOld(it->second);
            it = it->second.empty() ? recent_.erase(it) : std::next(it);
        }
        lastSweep_ = now;
    }
    auto& times = recent_[key];
    dropOld(times);
    if (static_cast<int64_t>(times.size()) < perMinute_) {
        times.push_back(now);
        return true;
    }
    return false;
}

FailureCounter::FailureCounter(int64_t limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

bool FailureCounter::isLocked(const std::string& key, TimePoint now) {
    std::lock_guard lock(mutex_);
    return lockedWithLockHeld(key, now);
}

bool FailureCounter::lockedWithLockHeld(const std::string& key, TimePoint now) const {
    auto it = failures_.find(key);
    if (it == failures_.end()) return false;
    const auto recent = std::count_if(it->second.begin(), it->second.end(),
                                      [&](TimePoint t) { return withinWindow(t, now); });
    return recent >= limit_;
}

void FailureCounter::recordFailure(const std::string& key, TimePoint now) {
    std::lock_guard lock(mutex_);
    recordWithLockHeld(key, now);
}

bool FailureCounter::beginAttempt(const std::string& key, TimePoint now) {
    std::lock_guard lock(mutex_);
    if (lockedWithLockHeld(key, now)) return false;
    recordWithLockHeld(key, now);
    return true;
}

void FailureCounter::recordWithLockHeld(const std::string& key, TimePoint now) {
    if (failures_.size() > kPruneAbove) {
        std::erase_if(failures_, [&](const auto& entry) {
            return std::none_of(entry.second.begin(), entry.second.end(),
                                [&](TimePoint t) { return withinWindow(t, now); });
        });
    }
    auto& times = failures_[key];
    std::erase_if(times, [&](TimePoint t) { return !withinWindow(t, now); });
    times.push_back(now);
}

void FailureCounter::recordSuccess(const std::string& key) {
    std::lock_guard lock(mutex_);
    failures_.erase(key);
}

}  // namespace tarnix
