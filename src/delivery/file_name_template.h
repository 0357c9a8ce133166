// File-name patterns of folder printers ("{date} {time} {job}") and the cleaning rule that makes any text safe
// as (part of) a file name.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarnix {

// Names are cut by user-perceived characters (grapheme clusters) so that a cut never splits an accented letter
// or an emoji. A file name on Linux may hold at most 255 bytes, so every cut also keeps the UTF-8 text within
// `maxBytes`: a 200-character name of CJK text would otherwise be 600 bytes and every save would fail. The
// default leaves 55 bytes for what the folder destination appends (" - part N", " - page NN", " (1000)" and
// the extension) and for the prefix and suffix of the printers' UUID files.
inline constexpr int64_t kMaxNameBytes = 200;
//
// The rule: every "/", "\", ":", "*", "?", '"', "<", ">", "|", control character, line or paragraph separator
// and bidirectional formatting character (which can make "gnp.exe" read as "exe.png") becomes a blank;
// runs of blanks become one; blanks and "." are trimmed at both ends; a text longer than `limit` characters
// or `maxBytes` bytes keeps its first whole characters within both and is trimmed of blanks (not dots) again.
// Invalid UTF-8 becomes U+FFFD first. The result is never "." or "..", never holds "/" or a control
// character, and may be empty.
std::string sanitizeFileName(std::string_view text, int64_t limit, int64_t maxBytes = kMaxNameBytes);

// The number of user-perceived characters of a UTF-8 text.
int64_t characterCount(std::string_view text);

class FileNameTemplate {
public:
    // The six tokens, in the order messages list them.
    enum class Token { date, time, job, user, device, printer };

    // The values of one rendering.
    struct Values {
        std::chrono::system_clock::time_point date{};
        std::string job;
        std::string user;
        std::string device;
        std::string printer;
    };

    // Why a pattern cannot be used: a lower-case fragment without a final full stop.
    class Problem : public Error {
    public:
        explicit Problem(std::string message) : Error(std::move(message)) {}
        bool operator==(const Problem& other) const { return message() == other.message(); }
    };

    // A pattern has at most this many characters.
    static constexpr int64_t kMaxPatternCharacters = 200;
    // Token values and the whole rendered name are cut to these many characters, and to kMaxNameBytes.
    static constexpr int64_t kValueLimit = 120;
    static constexpr int64_t kNameLimit = 200;

    // Throws Problem with the text of problem(in:) when the pattern cannot be used.
    explicit FileNameTemplate(std::string pattern);

    // "{date} {time} {job}"
    static const FileNameTemplate& standard();

    // The first fault of the pattern, or absent when it can be used.
    static std::optional<std::string> problem(std::string_view pattern);

    // The raw value written between braces: "date", "time", "job", "user", "device", "printer".
    static std::string_view rawValue(Token token);
    // A one-line description of the token for people.
    static std::string_view summary(Token token);
    static const std::vector<Token>& allTokens();

    const std::string& pattern() const { return pattern_; }

    // The file name without extension: never empty, never "." or "..", never holding "/" or a control
    // character, at most kNameLimit characters and kMaxNameBytes bytes. Never throws on any values.
    std::string render(const Values& values) const;

    // Whether the pattern contains "{" + the token's raw value + "}".
    bool uses(Token token) const;

    // The pattern rendered with fixed example values (2026-11-04 09:55:02 UTC, "Boarding Pass", "mobile",
    // "Tolvens-iPhone" and the given printer name), to show what a pattern gives.
    std::string example(const std::string& printer) const;

    // "2026-03-05" and "14.07.09" in the local time zone, as names show the date and time.
    static std::string formatDate(std::chrono::system_clock::time_point date);
    static std::string formatTime(std::chrono::system_clock::time_point date);

    bool operator==(const FileNameTemplate&) const = default;

    // A template of a pattern that was never checked: rendering drops unknown tokens and keeps an unmatched "{"
    // and what follows as literal text.
    static FileNameTemplate unchecked(std::string pattern);

private:
    struct Unchecked {};
    FileNameTemplate(std::string pattern, Unchecked) : pattern_(std::move(pattern)) {}

    std::string pattern_;
};

}  // namespace tarnix
