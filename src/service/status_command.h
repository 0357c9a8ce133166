// The `status` subcommand: the running service's health from its status file.
#pragma once

#include <string>
#include <vector>

namespace tarnix {

// Prints the summary (or the status file as JSON with its health) and exits 0 when the service runs, 1 when it
// is stopped or stuck, 3 when it never ran here, 2 through fail() on an error.
[[noreturn]] void runStatus(const std::vector<std::string>& arguments);

}  // namespace tarnix
