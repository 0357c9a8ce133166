// How many file descriptors the process has open, its open-files limit, and raising that limit.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnix {

namespace OpenFiles {

// The descriptors open in the process: the entries of /dev/fd less the one the listing holds or, when no
// descriptor is left to list it with (the very moment the count matters most), the descriptors below the limit
// that poll() finds open. Absent when neither can be had.
std::optional<int64_t> count();

// The descriptors below `below` that are open, found with poll() and without opening one.
std::optional<int64_t> countByPolling(int64_t below);

// The soft limit of open files; absent when it cannot be read or is unlimited.
std::optional<int64_t> limit();

// Raises the soft limit towards `target` (to the hard limit when that is lower) and returns the soft limit then
// in force; a refusal is ignored. The limit is never lowered: an unlimited soft limit, or one already at or above
// the target, stays as it is. A negative target changes nothing. Absent when the limit cannot be read or is
// unlimited.
std::optional<int64_t> raiseLimit(int64_t target);

// The soft limit raiseLimit sets, given the current soft and hard limits (absent for unlimited) and the target;
// absent when nothing is to change.
std::optional<int64_t> raisedSoftLimit(std::optional<int64_t> soft, std::optional<int64_t> hard, int64_t target);

}  // namespace OpenFiles

}  // namespace tarnix
