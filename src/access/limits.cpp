// Sliding-window rate and wrong-password lockout.
#include "access/limits.h"

#include <algorithm>

namespace tarnix {

// Keeps two per-key limits in memory, each behind its own mutex and with the current time passed
// in by the caller. RateLimiter stores the times of admitted requests and refuses once a window is
// full. FailureCounter stores the times of wrong passwords together with the number of checks
// under way, so that parallel guesses cannot exceed the limit. A caller pairs each beginCheck that
// returns begun with one endCheck, which frees the place, records the outcome and wakes waiting
// callers.
RateLimiter::RateLimiter(int64_t perMinute) : perMinute_(perMinute) {}

// Refused calls are not recorded, so retrying does not prolong the refusal. With a limit of 2 and
// requests admitted at 0 s and 10 s, the next is admitted exactly one window after the first.
// Trimming from the front relies on times being added in ascending order.
bool RateLimiter::allow(const std::string& key, TimePoint now) {
    const TimePoint cutoff = now - kWindow;
    std::lock_guard lock(mutex_);
    auto dropOld = [cutoff](std::deque<TimePoint>& times) {
        while (!times.empty() && times.front() <= cutoff) times.pop_front();
    };
    // Idle clients are forgotten at most once a minute, so memory stays bounded without a timer.
    if (lastSweep_ == TimePoint::min() || now - lastSweep_ > kWindow) {
        for (auto it = recent_.begin(); it != recent_.end();) {
            // Trimmed before the test, since an idle client's entry may still hold expired times
            // and would not look empty.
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

int64_t FailureCounter::recentFailures(const Entry& entry, TimePoint now) const {
    return std::count_if(entry.failures.begin(), entry.failures.end(),
                         [&](TimePoint t) { return withinWindow(t, now); });
}

bool FailureCounter::isLocked(const std::string& key, TimePoint now) {
    std::lock_guard lock(mutex_);
    return lockedWithLockHeld(key, now);
}

bool FailureCounter::lockedWithLockHeld(const std::string& key, TimePoint now) const {
    auto it = entries_.find(key);
    return it != entries_.end() && recentFailures(it->second, now) >= limit_;
}

void FailureCounter::recordFailure(const std::string& key, TimePoint now) {
    std::lock_guard lock(mutex_);
    recordWithLockHeld(key, now);
}

// Reserves a place for one password check. With a limit of 5, 3 failures and 2 checks under way,
// the caller waits: two wrong outcomes make it locked, one right outcome clears the failures and
// lets it begin. The deadline runs on the steady clock, apart from now, which stays fixed during
// the wait.
FailureCounter::Attempt FailureCounter::beginCheck(const std::string& key, TimePoint now,
                                                   std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Looked up anew in each round, because waiting releases the mutex and the entry may be
        // erased meanwhile.
        const auto it = entries_.find(key);
        const int64_t failures = it == entries_.end() ? 0 : recentFailures(it->second, now);
        const int64_t underWay = it == entries_.end() ? 0 : it->second.underWay;
        if (failures >= limit_) return Attempt::locked;
        if (failures + underWay < limit_) {
            ++entries_[key].underWay;
            return Attempt::begun;
        }
        // Every remaining guess is under way: whether this one may still be checked depends on how those end.
        if (std::chrono::steady_clock::now() >= deadline) return Attempt::busy;
        checkEnded_.wait_until(lock, deadline);
    }
}

// The place is freed and the failure recorded under one lock; otherwise a waiter could slip in
// between and get a guess too many.
void FailureCounter::endCheck(const std::string& key, TimePoint now, Outcome outcome) {
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.underWay > 0) --it->second.underWay;
        if (outcome == Outcome::wrong) {
            // This may prune the map and invalidate the iterator, which is therefore not used
            // afterwards in this branch.
            recordWithLockHeld(key, now);
        } else if (outcome == Outcome::right) {
            if (it != entries_.end()) it->second.failures.clear();
        }
        forgetIfEmptyWithLockHeld(key);
    }
    // Waiters for all keys share one condition variable, so waking a single one might pick a
    // caller whose key has not changed.
    checkEnded_.notify_all();
}

int64_t FailureCounter::checksUnderWay(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.underWay;
}

void FailureCounter::recordWithLockHeld(const std::string& key, TimePoint now) {
    // Pruning comes before the reference below is taken, as it may erase this very key. Entries
    // with checks under way stay, or their count would be lost.
    if (entries_.size() > kPruneAbove) {
        std::erase_if(entries_, [&](const auto& entry) {
            return entry.second.underWay == 0 &&
                   std::none_of(entry.second.failures.begin(), entry.second.failures.end(),
                                [&](TimePoint t) { return withinWindow(t, now); });
        });
    }
    auto& times = entries_[key].failures;
    std::erase_if(times, [&](TimePoint t) { return !withinWindow(t, now); });
    times.push_back(now);
}

// A missing entry reads as no failures and no checks, so erasing an empty one changes no answer.
void FailureCounter::forgetIfEmptyWithLockHeld(const std::string& key) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.underWay == 0 && it->second.failures.empty()) entries_.erase(it);
}

void FailureCounter::recordSuccess(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        // Checks under way keep their places; each is still ended by its own endCheck.
        it->second.failures.clear();
        forgetIfEmptyWithLockHeld(key);
    }
    checkEnded_.notify_all();
}

}  // namespace tarnix
