// Time formatting without std::format or chrono time zones (g++ 12 has neither).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::timefmt {

using Clock = std::chrono::system_clock;

// "2025-01-01T00:00:00Z": ISO 8601 in UTC, whole seconds.
std::string iso8601(Clock::time_point t);
// "2025-01-01T01:00:00+01:00": ISO 8601 in this computer's time zone, whole seconds; for console lines.
std::string iso8601Local(Clock::time_point t);

// Parses the ISO 8601 forms we write and the common ones with a fraction or an offset
// ("2025-01-01T00:00:00Z", "2025-01-01T00:00:00.250Z", "2025-01-01T01:00:00+01:00"); absent otherwise.
std::optional<Clock::time_point> parseISO8601(std::string_view text);

// strftime in UTC or in the local time zone, POSIX locale.
std::string formatUTC(Clock::time_point t, const char* pattern);
std::string formatLocal(Clock::time_point t, const char* pattern);

// How a zero offset from UTC is written after a local time.
enum class ZeroOffset { numeric, zulu };  // "+00:00" or "Z"
// formatLocal of `pattern` followed by the offset from UTC as the internet form writes it ("+02:00", not
// strftime's "+0200"): "14:03:07+02:00" for "%H:%M:%S".
std::string formatLocalWithOffset(Clock::time_point t, const std::string& pattern,
                                  ZeroOffset zero = ZeroOffset::numeric);

}  // namespace tarnix::timefmt
