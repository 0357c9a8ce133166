// The `password` subcommand: asks for a printing password and has the running service require it, or clears it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

// Takes the arguments after "password"; ends the process itself (status 0, or 2 through fail()).
[[noreturn]] void runPassword(const std::vector<std::string>& arguments);

// A printing password is typed on a phone, so its length is counted in characters as people see them ("ää" is
// two), not in bytes.
inline constexpr size_t kMinimumPasswordCharacters = 4;
bool longEnoughPassword(std::string_view password);

}  // namespace tarnix
