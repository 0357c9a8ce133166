// Token buckets per key.
#include "access/check_budget.h"

#include <algorithm>

namespace tarnix {

// Grants or refuses work by key, computing refills from elapsed time whenever a key is asked
// about, so no timer runs. take() finds or makes the bucket under the mutex, brings it up to date,
// then spends a token or reports the wait. The refill is raised to at least one second, since it
// is later a divisor.
CheckBudget::CheckBudget(int64_t capacity, std::chrono::seconds refill)
    : capacity_(capacity), refill_(std::max(refill, std::chrono::seconds(1))) {}

void CheckBudget::refillWithLockHeld(Bucket& bucket, TimePoint now) const {
    if (bucket.tokens >= capacity_) {
        bucket.filled = now;
        return;
    }
    // A clock that went back gives nothing and moves nothing.
    if (now <= bucket.filled) return;
    const auto steps = (now - bucket.filled) / refill_;
    if (steps <= 0) return;
    if (steps >= capacity_ - bucket.tokens) {
        bucket.tokens = capacity_;
        bucket.filled = now;
        return;
    }
    // The unfinished part of a refill carries over: with a 10 s refill, 25 s adds 2 tokens and
    // moves `filled` by 20 s, leaving 5 s counted.
    bucket.tokens += static_cast<int64_t>(steps);
    bucket.filled += steps * refill_;
}

std::optional<std::chrono::seconds> CheckBudget::take(const std::string& key, TimePoint now) {
    std::lock_guard lock(mutex_);
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
        if (buckets_.size() > kPruneAbove) {
            for (auto it = buckets_.begin(); it != buckets_.end();) {
                // Refilled first, so buckets that have become full since their last use can go
                // too.
                refillWithLockHeld(it->second, now);
                it = it->second.tokens >= capacity_ ? buckets_.erase(it) : std::next(it);
            }
        }
        found = buckets_.emplace(key, Bucket{.tokens = capacity_, .filled = now}).first;
    }
    Bucket& bucket = found->second;
    refillWithLockHeld(bucket, now);
    if (bucket.tokens > 0) {
        // The refill runs from the moment the bucket is no longer full.
        if (bucket.tokens == capacity_) bucket.filled = now;
        --bucket.tokens;
        return std::nullopt;
    }
    const auto wait = std::chrono::ceil<std::chrono::seconds>(bucket.filled + refill_ - now);
    return std::max(wait, std::chrono::seconds(1));
}

}  // namespace tarnix
