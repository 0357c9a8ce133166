/*
 * Checks UTF-8 decoding and cutting, overflow-checked integer arithmetic, and the conversion of
 * times to and from ISO 8601 text. The UTF-8 tests run tables of valid, malformed and truncated
 * byte strings and compare both the result and how far the input was consumed or cut. The
 * arithmetic and time tests sit close to the limits of their types, where a wrong result would
 * otherwise look like an ordinary value.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/checked.h"
#include "common/time_format.h"

namespace tarnix {
namespace {

TEST(DecodeUTF8Lossy, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // U+FFFD, the replacement character, in its three UTF-8 bytes.
    const std::string R = "\xEF\xBF\xBD";
    // Literals such as "a\xFF" "b" are split because a hex escape takes in every hex digit after
    // it. The count of replacements depends on where a sequence stops being possible: F4 allows
    // only 80 to 8F next, so F4 90 80 80 fails at once and each of its four bytes is replaced
    // alone.
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x96\xA8", "\xF0\x9F\x96\xA8"},          // printer emoji, four bytes
        {"a\xFF" "b", "a" + R + "b"},                         // byte never valid
        {"\xC3", R},                                          // truncated at the end
        {"\xE2\x82" "x", R + "x"},                            // truncated three-byte sequence is one U+FFFD
        {"\xC0\xAF", R + R},                                  // overlong: both bytes invalid
        {"\xED\xA0\x80", R + R + R},                          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},                  // above U+10FFFF
        {"\x80\x80", R + R},                                  // lone continuation bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeUTF8Lossy(c.input), c.expected) << c.input;
    }
}

TEST(NextScalar, DecodesOneSequenceAndStepsOverBadOnes) {
    struct Case {
        std::string input;
        std::optional<char32_t> scalar;
        size_t length;  // bytes stepped over
    };
    // F4 8F BF could still become a character, so its three bytes go in one step. ED A0 cannot, so
    // only ED is passed and the next call starts at A0.
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xC3\xA9x", U'\u00E9', 2},
        {"\xE2\x80\xA8", U'\u2028', 3},
        {"\xF0\x9F\x96\xA8", U'\U0001F5A8', 4},
        {"\xFF" "a", std::nullopt, 1},
        {"\xE2\x82" "x", std::nullopt, 2},               // the maximal invalid subpart goes as one
        {"\xC0\xAF", std::nullopt, 1},                    // overlong
        {"\xED\xA0\x80", std::nullopt, 1},               // surrogate
        {"\x80", std::nullopt, 1},
        {"\xF4\x8F\xBF", std::nullopt, 3},               // cut short at the end
    };
    for (const auto& c : cases) {
        // The position is both input and output. It moves on for a bad sequence too, which lets a
        // caller's loop get past it.
        size_t at = 0;
        EXPECT_EQ(nextScalar(c.input, at), c.scalar) << c.input;
        EXPECT_EQ(at, c.length) << c.input;
    }
}

TEST(UTF8Cut, NeverCutsInsideACharacter) {
    const std::string printer = "\xF0\x9F\x96\xA8";  // four bytes
    struct Case {
        std::string text;
        size_t limit;
        std::string prefix;  // at most `limit` bytes
        std::string first;   // the first `limit` characters
    };
    // One limit is read in two units. In "ab\xC3\xA9" the last character fills bytes three and
    // four, so a limit of 3 bytes backs up to "ab", while 3 characters take the whole text.
    const Case cases[] = {
        {"", 3, "", ""},
        {"abc", 3, "abc", "abc"},
        {"abcd", 3, "abc", "abc"},
        {"ab\xC3\xA9", 3, "ab", "ab\xC3\xA9"},
        {"ab\xC3\xA9", 4, "ab\xC3\xA9", "ab\xC3\xA9"},
        {printer + "x", 3, "", printer + "x"},
        {printer + "x", 4, printer, printer + "x"},
        {printer + printer, 1, "", printer},
        {"a\xC3\xA9" + printer + "z", 0, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8Prefix(c.text, c.limit), c.prefix) << c.text << " " << c.limit;
        EXPECT_EQ(firstCharacters(c.text, c.limit), c.first) << c.text << " " << c.limit;
    }
}

TEST(Checked, OverflowIsAbsent) {
    // 2^40 does not fit in 32 bits, so this passes only if the product is formed in the wider
    // type.
    EXPECT_EQ(checked::mul<size_t>(1u << 20, 1u << 20), size_t(1) << 40);
    // The product is 2^32, which would wrap to 0.
    EXPECT_FALSE(checked::mul<uint32_t>(65536u, 65536u));
    // Three factors give 10^9, which still fits; the fourth overflows, so each step needs its
    // check.
    EXPECT_FALSE(checked::mul<uint32_t>(1000u, 1000u, 1000u, 1000u));
    EXPECT_FALSE(checked::add<int32_t>(INT32_MAX, 1));
    // Plain conversion would give 70000 - 65536 = 4464 here, and 4294967295 for the -1 below.
    EXPECT_FALSE((checked::cast<uint16_t>(70000)));
    EXPECT_FALSE((checked::cast<uint32_t>(-1)));
    EXPECT_EQ((checked::cast<uint8_t>(255)), 255);
}

TEST(TimeFormat, ISO8601RoundTrip) {
    using namespace std::chrono;
    auto t = sys_days(year(2025) / 1 / 1) + hours(13) + minutes(5) + seconds(9);
    EXPECT_EQ(timefmt::iso8601(t), "2025-01-01T13:05:09Z");
    EXPECT_EQ(timefmt::parseISO8601("2025-01-01T13:05:09Z"), t);
    // The offset is subtracted: 14:05:09 at +01:00 is 13:05:09 UTC.
    EXPECT_EQ(timefmt::parseISO8601("2025-01-01T14:05:09+01:00"), t);
    EXPECT_EQ(timefmt::parseISO8601("2025-01-01T13:05:09.500Z"), t + milliseconds(500));
    // Before 1970 the count is negative, here -3540.5 seconds. Fractions must round down to -3541,
    // giving 23:00:59; cutting toward zero would give 23:01:00.
    EXPECT_EQ(timefmt::iso8601(sys_days(year(1969) / 12 / 31) + hours(23) + milliseconds(59500)),
              "1969-12-31T23:00:59Z");
    // Years the clock cannot hold (its count is in nanoseconds) are no time, not a wrapped-around one.
    for (const char* bad : {"", "2025-01-01", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z",
                            "2025-01-01T00:00:00", "2025-01-01T00:00:00Zjunk", "4404-03-01T09:30:00Z",
                            "1000-01-01T00:00:00Z", "2262-12-31T23:59:59-12:00"}) {
        // The text must match whole: a missing time or offset, a day the calendar lacks and
        // trailing characters each yield no value.
        EXPECT_FALSE(timefmt::parseISO8601(bad)) << bad;
    }
}

}  // namespace
}  // namespace tarnix
