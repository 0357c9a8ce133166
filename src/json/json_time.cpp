// Reading the dates of JSON records.
#include "json/json_time.h"

#include <charconv>
#include <type_traits>

#include "common/time_format.h"

namespace tarnix::json {

namespace {

// The years a time may lie in: the clock counts nanoseconds since 1970 and so holds September 1677 to April
// 2262 only; a time outside would overflow it. Whole years inside that span, with room for an offset.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;
static_assert(std::is_same_v<std::chrono::system_clock::duration, std::chrono::nanoseconds>);

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view value) {
    bool zulu = value.size() == 20 && (value[19] == 'Z' || value[19] == 'z');
    bool offset = value.size() == 25 && (value[19] == '+' || value[19] == '-') && value[22] == ':';
    if (!zulu && !offset) return std::nullopt;
    int namedYear = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + 4, namedYear);
    if (error != std::errc() || end != value.data() + 4 || namedYear < kFirstYear || namedYear > kLastYear) {
        return std::nullopt;
    }
    auto time = timefmt::parseISO8601(value);
    // An offset may carry the time out of those years, and the writer would give it back as a year not read.
    using std::chrono::sys_days, std::chrono::year;
    if (time && (*time < sys_days(year(kFirstYear) / 1 / 1) || *time >= sys_days(year(kLastYear + 1) / 1 / 1))) {
        return std::nullopt;
    }
    return time;
}

}  // namespace tarnix::json
