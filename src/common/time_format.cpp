// Time formatting without std::format or chrono time zones.
#include "common/time_format.h"

#include <cctype>
#include <ctime>

namespace tarnix::timefmt {

namespace {

// Returns an empty string when the expansion and its terminator do not fit in the 256 bytes, since
// strftime then reports a length of 0.
std::string format(const std::tm& tm, const char* pattern) {
    char buffer[256];
    size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
    return std::string(buffer, n);
}

// Reads exactly `count` ASCII digits, so a sign or a blank fails. Checks the bounds itself and
// writes `out` only on success.
bool digits(std::string_view s, size_t pos, size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = s[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string formatUTC(Clock::time_point t, const char* pattern) {
    std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    // The _r form fills the caller's own `tm`, so threads formatting at once share no buffer.
    gmtime_r(&secs, &tm);
    return format(tm, pattern);
}

std::string formatLocal(Clock::time_point t, const char* pattern) {
    std::time_t secs = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return format(tm, pattern);
}

std::string formatLocalWithOffset(Clock::time_point t, const std::string& pattern, ZeroOffset zero) {
    // With "%z" last, the offset is the final five characters, which both the "Z" replacement and
    // the colon insertion below count back from.
    std::string text = formatLocal(t, (pattern + "%z").c_str());
    if (zero == ZeroOffset::zulu && text.ends_with("+0000")) return text.substr(0, text.size() - 5) + "Z";
    // strftime's %z gives "+0200"; the internet form wants "+02:00".
    if (text.size() >= 5) text.insert(text.size() - 2, ":");
    return text;
}

std::string iso8601Local(Clock::time_point t) { return formatLocalWithOffset(t, "%Y-%m-%dT%H:%M:%S"); }

std::string iso8601(Clock::time_point t) {
    // to_time_t truncates toward zero; floor so that instants before 1970 format correctly too.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    // Half a second before 1970 floors to -1 and gives 1969-12-31T23:59:59Z; truncation would give
    // 1970-01-01T00:00:00Z.
    return formatUTC(Clock::time_point(secs), "%Y-%m-%dT%H:%M:%SZ");
}

std::optional<Clock::time_point> parseISO8601(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The length test must come before the direct indexing of `s`, up to s[16]. The chain stops at
    // the first failure, so the six numbers are read only once all are set.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
        s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    // Second 60 admits a leap second, which the sum below carries into the next minute: 23:59:60
    // becomes 00:00:00 of the next day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    size_t pos = 19;
    std::chrono::nanoseconds fraction{0};
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        long long nanos = 0;
        int places = 0;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            // Digits past the ninth are consumed but dropped, so a longer fraction is cut to
            // nanoseconds, not refused.
            if (places < 9) {
                nanos = nanos * 10 + (s[pos] - '0');
                ++places;
            }
            ++pos;
        }
        // A point needs at least one digit. The count then drives the scaling: ".25" has nanos 25
        // and 2 places, so seven multiplications give 250000000.
        if (places == 0) return std::nullopt;
        while (places++ < 9) nanos *= 10;
        fraction = std::chrono::nanoseconds(nanos);
    }
    long offsetSeconds = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
        size_t mpos = pos + 3;
        // The colon is optional: "+0200" and "+02:00" read alike.
        if (mpos < s.size() && s[mpos] == ':') ++mpos;
        if (!digits(s, mpos, 2, om)) return std::nullopt;
        offsetSeconds = sign * (oh * 3600L + om * 60L);
        pos = mpos + 2;
    } else {
        // Without a zone the text names no single instant, so it is refused.
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                    std::chrono::day(static_cast<unsigned>(day))};
    // Catches days the month lacks, such as 30 February, which the 1 to 31 check lets through.
    if (!ymd.ok()) return std::nullopt;
    // Whole seconds cannot overflow for any four-digit year; the clock's own count (nanoseconds) can, so an
    // instant outside the clock's range is no time at all.
    const std::chrono::sys_seconds secs = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                                          std::chrono::minutes(minute) + std::chrono::seconds(second) -
                                          std::chrono::seconds(offsetSeconds);
    constexpr auto kFirst = std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min());
    // One second is held back so that adding a fraction, always below a second, cannot pass the
    // clock's maximum.
    constexpr auto kLast = std::chrono::floor<std::chrono::seconds>(Clock::time_point::max()) - std::chrono::seconds(1);
    if (secs < kFirst || secs > kLast) return std::nullopt;
    return Clock::time_point(secs) + std::chrono::duration_cast<Clock::duration>(fraction);
}

}  // namespace tarnix::timefmt
