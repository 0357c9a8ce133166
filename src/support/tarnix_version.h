// The version of the service, shown by --version ("Tarnix 0.9.4") and reported to the companion application.
#pragma once

#include <string_view>

namespace tarnix::TarnixVersion {

inline constexpr std::string_view current = "0.9.4";

}  // namespace tarnix::TarnixVersion
