// The `agent` subcommand: the login agent of one user, run in that user's session.
#pragma once

#include <string>
#include <vector>

namespace tarnix {

// Runs the agent with the arguments after "agent"; ends the process itself (status 0, or 2 through fail()).
[[noreturn]] void runAgent(const std::vector<std::string>& arguments);

}  // namespace tarnix
