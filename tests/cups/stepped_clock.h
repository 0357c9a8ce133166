// A steady clock that stands still until a test moves it on; asks on the background workers read it while the
// test moves it.
#pragma once

#include <atomic>
#include <chrono>

namespace tarnix::testing_support {

class SteppedClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    std::chrono::steady_clock::time_point operator()() const { return now_.load(); }
    SteppedClock& operator+=(std::chrono::steady_clock::duration step) {
        now_ = now_.load() + step;
        return *this;
    }

private:
    std::atomic<TimePoint> now_{TimePoint(std::chrono::hours(1))};
};

}  // namespace tarnix::testing_support
