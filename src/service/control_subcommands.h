// The subcommands that talk to the running service or help set it up: control, password, certificate and icon.
// Each takes the arguments after its name and ends the process itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

[[noreturn]] void runControl(const std::vector<std::string>& arguments);
[[noreturn]] void runPassword(const std::vector<std::string>& arguments);
[[noreturn]] void runCertificate(const std::vector<std::string>& arguments);
[[noreturn]] void runIcon(const std::vector<std::string>& arguments);

// A printing password is typed on a phone, so its length is counted in characters as people see them ("ää" is
// two), not in bytes.
inline constexpr size_t kMinimumPasswordCharacters = 4;
bool longEnoughPassword(std::string_view password);

// The text the control subcommand prints for an answer: pretty JSON with the protocol's keys and a line break.
std::string controlAnswerText(const struct ControlResponse& answer);

}  // namespace tarnix
