// The process-wide mark of an orderly stop.
#include "common/service_stop.h"

#include <atomic>

namespace tarnix::ServiceStop {

namespace {
std::atomic<bool> stopBegun{false};
}

void begin() noexcept { stopBegun.store(true, std::memory_order_release); }

bool underway() noexcept { return stopBegun.load(std::memory_order_acquire); }

}  // namespace tarnix::ServiceStop
