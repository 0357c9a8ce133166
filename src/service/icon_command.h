// The `icon` subcommand: draws the printer icon into a PNG file.
#pragma once

#include <string>
#include <vector>

namespace tarnix {

// Takes the arguments after "icon"; ends the process itself (status 0, or 2 through fail()).
[[noreturn]] void runIcon(const std::vector<std::string>& arguments);

}  // namespace tarnix
