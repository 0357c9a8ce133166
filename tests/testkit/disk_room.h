// Disk budgets for request-body stores in tests that are not about the disk.
#pragma once

#include <cstdint>
#include <optional>

#include "wire/body_store.h"

namespace tarnix::test {

// The default budgets on a file system of 1 TiB with half of it free, whatever this computer's disk holds.
inline DiskBudget roomToSpare() {
    DiskBudget budget;
    budget.room = [] {
        return std::optional<DiskRoom>(DiskRoom{.size = int64_t{1} << 40, .available = int64_t{1} << 39});
    };
    return budget;
}

}  // namespace tarnix::test
