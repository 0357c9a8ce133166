/*
 * Checks how a file name pattern is judged, how it is filled in with a document's values, and how
 * text is made fit for one file name. Most tests are tables whose rows go through one call and are
 * compared with an exact result. A pattern passes the rule check before it is rendered, except
 * through `unchecked`. Each value is sanitized and cut by itself, then the joined name is tidied
 * and cut again. The later tests look at byte limits and at values chosen to break out of a name.
 */
#include "delivery/file_name_template.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace tarnix {
namespace {

using Clock = std::chrono::system_clock;

// 2026-03-05 14:07:09 in the local time zone.
Clock::time_point localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // `std::tm` counts years from 1900 and months from 0, so March 2026 goes in as 126 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // With -1, `mktime` works out itself whether daylight saving applies on that day. A fixed 0 or
    // 1 could move the hour, and the rendered "14.07.09" would no longer match.
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(FileNameTemplateTest, ProblemsAreReportedInRuleOrder) {
    const std::string tokens = "use {date}, {time}, {job}, {user}, {device}, {printer}";
    struct Case {
        std::string pattern;
        std::optional<std::string> problem;
    };
    // Where a pattern breaks several rules, the first one in rule order is the one reported.
    // "{job}" is 5 characters, so 195 more make exactly 200 and pass, while 196 make 201 and fail.
    // A token runs from a { to the next }, which is why "{{date}}" is reported as "{{date}" and
    // not as a stray brace. `std::nullopt` means the pattern is accepted.
    const std::vector<Case> cases{
        {"", "the file name pattern is empty"},
        {"   ", "the file name pattern is empty"},
        {"{job}" + std::string(196, 'x'), "the file name pattern is longer than 200 characters"},
        {"{job}" + std::string(195, 'x'), std::nullopt},
        // Characters, not bytes: 195 three-byte characters and a token are 200 characters.
        {"{job}" + repeated("\xE6\x9B\xB8", 195), std::nullopt},
        {"{date}/{job}", "a file name can't contain / or :"},
        {"{job}:{time}", "a file name can't contain / or :"},
        {"{job", "a { has no matching }"},
        {"job}", "a } has no matching {"},
        {"{job}}", "a } has no matching {"},
        {"}{job}", "a } has no matching {"},
        {"Scan", "the file name pattern needs at least one token, such as {date} or {job}"},
        {"{Date}", "{Date} is not a file name token; " + tokens},
        {"{ job }", "{ job } is not a file name token; " + tokens},
        {"{{date}}", "{{date} is not a file name token; " + tokens},
        {"{date} {time} {job}", std::nullopt},
        {"{job} - {user} - {device} on {printer}", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileNameTemplate::problem(c.pattern), c.problem) << c.pattern;
    }
    // The constructor applies the same rules and throws. Token names are case-sensitive, so
    // "{Job}" is unknown.
    EXPECT_THROW(FileNameTemplate("{Job}"), FileNameTemplate::Problem);
    EXPECT_EQ(FileNameTemplate::standard().pattern(), "{date} {time} {job}");
}

TEST(FileNameTemplateTest, RendersValuesSanitizedAndTidied) {
    const auto when = localTime(2026, 3, 5, 14, 7, 9);
    struct Case {
        std::string pattern;
        FileNameTemplate::Values values;
        std::string expected;
    };
    // The values are given by position: time, job, user, device, printer. A separator next to an
    // empty value goes with it, so "Report -  - Tolvens-iPhone" becomes "Report - Tolvens-iPhone".
    // When nothing is left of a name, the date and time stand in for it.
    const std::vector<Case> cases{
        {"{date} {time} {job}", {when, "Report", "", "", ""}, "2026-03-05 14.07.09 Report"},
        {"{job} - {user} - {device}", {when, "Report", "", "Tolvens-iPhone", ""}, "Report - Tolvens-iPhone"},
        {"{date} {time} - {job}", {when, "", "", "", ""}, "2026-03-05 14.07.09"},
        {"{device}", {when, "Report", "", "", ""}, "2026-03-05 14.07.09"},
        {"{job}", {when, "a/b:c\nd", "", "", ""}, "a b c d"},
        {"{job} {user}", {when, ". . ..", "mobile", "", ""}, "mobile"},
        // Never checked: an unknown token vanishes, an unmatched brace stays as text (then sanitized).
        {"{job}{nope} x", {when, "Report", "", "", ""}, "Report x"},
        {"{job} {user", {when, "Report", "", "", ""}, "Report {user"},
        {"{printer} {job}", {when, "Report", "", "", "Front Desk"}, "Front Desk Report"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileNameTemplate::unchecked(c.pattern).render(c.values), c.expected) << c.pattern;
    }

    const FileNameTemplate job("{job}");
    // Each value has its own limit of 120 characters, applied before the name is put together.
    EXPECT_EQ(job.render({when, std::string(130, 'j'), "", "", ""}), std::string(120, 'j'));
    const FileNameTemplate long_("{job} {user} {printer}");
    // Joined, the values take 120 + 1 + 120 + 1 + 1 = 243 bytes. The cut to 200 leaves the job,
    // the blank and 79 of the b's, and the printer is lost.
    const std::string rendered = long_.render({when, std::string(120, 'a'), std::string(120, 'b'), "", "p"});
    EXPECT_EQ(rendered, std::string(120, 'a') + " " + std::string(79, 'b'));

    // Only a token counts as a use. The plain word "device" in a pattern does not.
    EXPECT_TRUE(FileNameTemplate("{date} {device}").uses(FileNameTemplate::Token::device));
    EXPECT_FALSE(FileNameTemplate("{date} device").uses(FileNameTemplate::Token::device));
}

TEST(FileNameTemplateTest, ExampleUsesTheFixedValues) {
    // The expected text is formatted from this instant with the class's own functions, so the test
    // holds in any time zone.
    const auto date = Clock::time_point(std::chrono::seconds(1'793'786'102));
    EXPECT_EQ(FileNameTemplate("{job} {user} {device} {printer}").example("Desk"), "Boarding Pass mobile Tolvens-iPhone Desk");
    EXPECT_EQ(FileNameTemplate::standard().example("Desk"),
              FileNameTemplate::formatDate(date) + " " + FileNameTemplate::formatTime(date) + " Boarding Pass");
}

TEST(FileNameTemplateTest, SanitizeCleansTrimsAndCutsWholeCharacters) {
    struct Case {
        std::string text;
        int64_t limit;
        std::string expected;
    };
    // The limit counts characters, not bytes. Forbidden characters become blanks, then blanks and
    // dots are trimmed from both ends. Some literals are split in two because a hex escape takes
    // in every hex digit after it: "\xFFb" would be read as one escape.
    const std::vector<Case> cases{
        {"  a/b:c  ..", 120, "a b c"},
        {std::string(130, 'x'), 120, std::string(120, 'x')},
        {"..hidden..", 120, "hidden"},
        {"a\\b*c?d\"e<f>g|h", 120, "a b c d e f g h"},
        // Cut to 5 characters, then blanks (not dots) trimmed again.
        {"abcd efgh", 5, "abcd"},
        {"ab.. efgh", 4, "ab.."},
        // e + combining acute accent is one character; a family emoji of seven scalars is one character.
        {"e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 2, "e\xCC\x81" "e\xCC\x81"},
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 x", 1,
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"},
        // Invalid UTF-8 becomes U+FFFD.
        {"a\xFF" "b", 120, "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeFileName(c.text, c.limit), c.expected) << c.text;
    }
    // The byte limit keeps whole characters: the seven-scalar emoji does not fit 17 bytes at all.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    // The family emoji takes 18 bytes, so a limit of 18 keeps one of the two. At 17 not even the
    // first fits, and the result is empty instead of a piece of it.
    EXPECT_EQ(sanitizeFileName(family + family, 120, 18), family);
    EXPECT_EQ(sanitizeFileName(family + " x", 120, 17), "");
    EXPECT_EQ(sanitizeFileName("ab cd", 120, 3), "ab");
}

// Names that have to fit Linux's 255-byte file names with every suffix the folder destination appends.
TEST(FileNameTemplateTest, NamesFitInBytesAndCutOnCharacterBoundaries) {
    const std::string cjk = "\xE6\x9B\xB8";                     // three bytes
    const std::string emoji = "\xF0\x9F\x93\x84";                // four bytes
    const std::string accented = "e\xCC\x81";                    // two scalars, three bytes, one character
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // two scalars, eight bytes, one character
    const auto when = localTime(2026, 3, 5, 14, 7, 9);
    const FileNameTemplate standard = FileNameTemplate::standard();
    const FileNameTemplate job("{job}");
    for (const std::string& piece : {cjk, emoji, accented, flag, std::string("x")}) {
        for (const auto* tmpl : {&standard, &job}) {
            const std::string name = tmpl->render({when, repeated(piece, 300), "", "", ""});
            EXPECT_LE(name.size(), static_cast<size_t>(FileNameTemplate::kNameLimit)) << tmpl->pattern();
            // The cut falls between whole pieces: what is left of the job is a run of whole pieces.
            const std::string tail = tmpl == &job ? name : name.substr(std::string("2026-03-05 14.07.09 ").size());
            EXPECT_EQ(tail.size() % piece.size(), 0u) << tmpl->pattern() << " " << piece;
            EXPECT_EQ(tail, repeated(piece, static_cast<int>(tail.size() / piece.size())));
            // This suffix is 33 bytes long, so a name of 200 bytes grows to 233 and still fits in
            // 255.
            const std::string longest = name + " - part 99 - page 9999 (1000).png";
            EXPECT_LE(longest.size(), 255u);
        }
    }
    // A CJK job value keeps its 120 characters; the whole name is then cut to 200 bytes.
    EXPECT_EQ(sanitizeFileName(repeated(cjk, 200), 120, 1000), repeated(cjk, 120));
    // 66 characters of three bytes make 198 bytes, and a 67th would make 201.
    EXPECT_EQ(job.render({when, repeated(cjk, 200), "", "", ""}), repeated(cjk, 66));
    EXPECT_EQ(sanitizeFileName(repeated(cjk, 200), 120), repeated(cjk, 66));
}

// Whatever a client sends as job, user or device name, and whatever the printer is called, the name is
// usable as one file name in the folder.
TEST(FileNameTemplateTest, HostileValuesGiveSafeNames) {
    const auto when = localTime(2026, 3, 5, 14, 7, 9);
    // The last value is built with its length, so the nul in its middle stays part of the string.
    const std::vector<std::string> hostile{
        ".", "..", "/", "../../etc/passwd", "/etc/passwd", "a/../../b", "\x01\x02\x7F", "\n\r\t",
        "name\0with nul", "\xE2\x80\xAE" "gnp.exe", "  . .  ", "\xC2\x85\xE2\x80\xA8\xE2\x80\xA9",
        "....................", "\xFF\xFE", "-rf", "~", std::string(1000, '/'), std::string("a\0b", 3),
    };
    const std::vector<std::string> patterns{"{job}", "{user}", "{device}", "{printer}", "{job}{user}{device}",
                                            "{date} {time} {job}"};
    for (const auto& value : hostile) {
        for (const auto& pattern : patterns) {
            const std::string name = FileNameTemplate(pattern).render({when, value, value, value, value});
            // Values such as "/" or ".." sanitize to nothing. The name must then fall back to the
            // date and time, since an empty one would point at the folder itself.
            EXPECT_FALSE(name.empty()) << pattern;
            EXPECT_NE(name, ".");
            EXPECT_NE(name, "..");
            EXPECT_EQ(name.find('/'), std::string::npos) << name;
            EXPECT_EQ(name.find('\0'), std::string::npos) << name;
            // `unsigned char` matters here: as signed chars, the bytes of UTF-8 text would be
            // negative and count as below 0x20.
            for (unsigned char c : name) EXPECT_FALSE(c < 0x20 || c == 0x7F) << pattern << ": " << name;
            EXPECT_EQ(name.find("\xE2\x80\xAE"), std::string::npos) << name;
            EXPECT_EQ(name.find("\xC2\x85"), std::string::npos) << name;
            EXPECT_NE(name.front(), '.') << name;
            EXPECT_LE(name.size(), 200u);
        }
    }
}

}  // namespace
}  // namespace tarnix
