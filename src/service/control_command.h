// The `control` subcommand: one operation sent to the running service over its control socket, the answer
// printed as JSON.
#pragma once

#include <string>
#include <vector>

namespace tarnix {

struct ControlResponse;

// Takes the arguments after "control"; ends the process itself: 0 when the service answered ok, 1 when it
// refused (the answer is printed all the same), 2 through fail() on an error.
[[noreturn]] void runControl(const std::vector<std::string>& arguments);

// The text the control subcommand prints for an answer: pretty JSON with the protocol's keys and a line break.
std::string controlAnswerText(const ControlResponse& answer);

}  // namespace tarnix
