// Local times with their offset from UTC, in several time zones.
#include "common/time_format.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace tarnix {
namespace {

using namespace std::chrono;

// Sets TZ for one test and puts back what was there; localtime_r reads TZ only after tzset().
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* before = ::getenv("TZ")) before_ = before;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (before_) {
            ::setenv("TZ", before_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> before_;
};

TEST(TimeFormatTest, LocalTimesCarryTheirOffsetWithAColon) {
    struct Case {
        const char* zone;
        const char* numeric;  // "%H:%M:%S" with a numeric offset
        const char* zulu;     // the same where a zero offset is written "Z"
        const char* iso;
    };
    const Case cases[] = {
        {"UTC0", "13:05:09+00:00", "13:05:09Z", "2025-01-01T13:05:09+00:00"},
        {"CET-1", "14:05:09+01:00", "14:05:09+01:00", "2025-01-01T14:05:09+01:00"},
        {"NST3:30", "09:35:09-03:30", "09:35:09-03:30", "2025-01-01T09:35:09-03:30"},
        {"NPT-5:45", "18:50:09+05:45", "18:50:09+05:45", "2025-01-01T18:50:09+05:45"},
    };
    const auto t = sys_days(year(2025) / 1 / 1) + hours(13) + minutes(5) + seconds(9);
    for (const auto& c : cases) {
        TimeZone zone(c.zone);
        EXPECT_EQ(timefmt::formatLocalWithOffset(t, "%H:%M:%S"), c.numeric) << c.zone;
        EXPECT_EQ(timefmt::formatLocalWithOffset(t, "%H:%M:%S", timefmt::ZeroOffset::zulu), c.zulu) << c.zone;
        EXPECT_EQ(timefmt::iso8601Local(t), c.iso) << c.zone;
        EXPECT_EQ(timefmt::parseISO8601(timefmt::iso8601Local(t)), t) << c.zone;
    }
}

}  // namespace
}  // namespace tarnix
