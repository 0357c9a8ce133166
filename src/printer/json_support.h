// Helpers shared by the printer's JSON records: text made safe to encode, the one date form they read, and
// writing a record out whole.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

// Text for a JSON record: repaired where it is not UTF-8, so that the encoder never refuses it.
std::string jsonText(const std::string& value);

// The records' one date form, "2026-03-01T09:30:00Z"; an offset in place of "Z" is accepted, a fraction not.
// A year the clock cannot hold, or an offset that carries the time out of those years, is no time.
std::optional<std::chrono::system_clock::time_point> parseJSONTime(std::string_view value);

// Writes all of a record's `text` to `fd`, going on after short writes and interrupted calls; false (with errno
// set) when a write fails.
bool writeRecord(int fd, std::string_view text);

}  // namespace tarnix
