// Writing a record's text out whole, for the job log and the spool sidecars.
#pragma once

#include <string_view>

namespace tarnix {

// Writes all of a record's `text` to `fd`, going on after short writes and interrupted calls; false (with errno
// set) when a write fails.
bool writeRecord(int fd, std::string_view text);

}  // namespace tarnix
