// The one date form of our JSON records: ISO 8601 in UTC to the whole second, "2026-03-01T09:30:00Z".
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tarnix::json {

// Reads "2026-03-01T09:30:00Z"; an offset in place of "Z" is accepted, a fraction not. A year the clock cannot
// hold, or an offset that carries the time out of those years, is no time. Write times with timefmt::iso8601.
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view value);

}  // namespace tarnix::json
