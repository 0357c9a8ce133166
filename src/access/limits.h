// The two counters that keep one client from swamping the service with requests or guessing the printing password
// (its open connections are counted by ConnectionShares). Each is keyed by the text the caller passes (the access
// gate passes limitKey of the address and its kind) and takes the time from its caller; none runs a timer: old
// entries are pruned during calls.
#pragma once

#include <chrono>
#include <condition_variable>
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

// Wrong passwords per key; a key with `limit` failures inside the window is locked out. Only wrong passwords
// count: a check under way is counted apart, so right passwords sent together are never taken for guesses.
class FailureCounter {
public:
    // Idle keys are pruned only when more than this many are held.
    static constexpr size_t kPruneAbove = 10000;

    enum class Attempt { begun, locked, busy };

    FailureCounter(int64_t limit, std::chrono::seconds window);

    bool isLocked(const std::string& key, TimePoint now);
    void recordFailure(const std::string& key, TimePoint now);
    // Forgets every failure of the key.
    void recordSuccess(const std::string& key);

    // Starts a check of the key's credentials: begun (and counted as under way) while its failures and the checks
    // already under way stay below the limit, so however many guesses of one key arrive at once, no more reach
    // the costly check than could still be wrong. Beyond that it waits, at most `wait`, for one under way to end:
    // locked when the failures alone reach the limit (nothing counted), busy when the wait ran out.
    Attempt beginCheck(const std::string& key, TimePoint now, std::chrono::milliseconds wait);
    // Ends a begun check: a wrong password is recorded as a failure, a right one forgets the failures, and a check
    // that did not run (neither) only stops being under way.
    enum class Outcome { right, wrong, notChecked };
    void endCheck(const std::string& key, TimePoint now, Outcome outcome);

    // The checks of the key under way.
    int64_t checksUnderWay(const std::string& key);

    int64_t limit() const noexcept { return limit_; }
    std::chrono::seconds window() const noexcept { return window_; }

private:
    struct Entry {
        std::deque<TimePoint> failures;
        int64_t underWay = 0;
    };
    bool withinWindow(TimePoint t, TimePoint now) const { return now - t < window_; }
    int64_t recentFailures(const Entry& entry, TimePoint now) const;
    bool lockedWithLockHeld(const std::string& key, TimePoint now) const;
    void recordWithLockHeld(const std::string& key, TimePoint now);
    void forgetIfEmptyWithLockHeld(const std::string& key);

    const int64_t limit_;
    const std::chrono::seconds window_;
    std::mutex mutex_;  // guards entries_
    std::condition_variable checkEnded_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tarnix
