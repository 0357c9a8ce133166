// The two counters that keep one client from swamping the service with requests or guessing the printing password
// (its open connections are counted by ConnectionShares). Each is keyed by the text the caller passes (the access
// gate passes limitKey of the address and its kind) and takes the time from its caller; none runs a timer: old
// entries are pruned during calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarnix {

using TimePoint = std::chrono::system_clock::time_point;

// At most perMinute requests per key in any 60 seconds (a sliding window).
class RateLimiter {
public:
    static constexpr std::chrono::seconds kWindow{60};

    explicit RateLimiter(int64_t perMinute);

    // True when the request may go on; it is then counted. A refused request is not counted, so a client at the
    // limit gets in again as soon as its oldest counted request is 60 seconds old.
    bool allow(const std::string& key, TimePoint now);

    int64_t perMinute() const noexcept { return perMinute_; }

private:
    const int64_t perMinute_;
    std::mutex mutex_;  // guards recent_ and lastSweep_
    std::unordered_map<std::string, std::deque<TimePoint>> recent_;
    TimePoint lastSweep_ = TimePoint::min();
};

// Wrong passwords per key; a key with `limit` failures inside the window is locked out.
class FailureCounter {
public:
    // Idle keys are pruned only when more than this many are held.
    static constexpr size_t kPruneAbove = 10000;

    FailureCounter(int64_t limit, std::chrono::seconds window);

    bool isLocked(const std::string& key, TimePoint now);
    void recordFailure(const std::string& key, TimePoint now);
    // Counts an attempt as a failure before it is checked, in one step with the lock test: false (nothing
    // counted) when the key is locked. However many attempts of one key arrive at once, at most `limit` of them
    // inside the window get through to the costly check; one that turns out right is given back by
    // recordSuccess.
    bool beginAttempt(const std::string& key, TimePoint now);
    // Forgets every failure of the key.
    void recordSuccess(const std::string& key);

    int64_t limit() const noexcept { return limit_; }
    std::chrono::seconds window() const noexcept { return window_; }

private:
    bool withinWindow(TimePoint t, TimePoint now) const { return now - t < window_; }
    bool lockedWithLockHeld(const std::string& key, TimePoint now) const;
    void recordWithLockHeld(const std::string& key, TimePoint now);

    const int64_t limit_;
    const std::chrono::seconds window_;
    std::mutex mutex_;  // guards failures_
    std::unordered_map<std::string, std::deque<TimePoint>> failures_;
};

}  // namespace tarnix
