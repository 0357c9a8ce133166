// A budget of costly work per key: a bucket of `capacity` tokens refilled by one every `refill`, so that a burst
// may spend the bucket at once and a steady stream no more than the refill allows.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarnix {

class CheckBudget {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // Full buckets are forgotten (a key without an entry has a full one) when more than this many keys are held.
    static constexpr size_t kPruneAbove = 10000;

    CheckBudget(int64_t capacity, std::chrono::seconds refill);

    // Takes one token of the key's bucket: absent when it was there, otherwise how long until the next one comes
    // (whole seconds, at least 1); nothing is taken then.
    std::optional<std::chrono::seconds> take(const std::string& key, TimePoint now);

    int64_t capacity() const noexcept { return capacity_; }
    std::chrono::seconds refill() const noexcept { return refill_; }

private:
    struct Bucket {
        int64_t tokens = 0;
        // When the bucket last gained a token, or was made.
        TimePoint filled;
    };
    // Brings the bucket up to date: one token for every whole refill since it was last filled.
    void refillWithLockHeld(Bucket& bucket, TimePoint now) const;

    const int64_t capacity_;
    const std::chrono::seconds refill_;
    std::mutex mutex_;  // guards buckets_
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace tarnix
