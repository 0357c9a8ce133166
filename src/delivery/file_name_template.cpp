// File-name patterns: checking, rendering and the cleaning rule for names.
#include "delivery/file_name_template.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

#include "common/time_format.h"
#include "common/utf8.h"
#include "common/white_space.h"

namespace tarnix {
namespace {

// ICU uses a negative value for "no character"; the cast would turn it into a huge code point, so
// it is ruled out first.
bool isLineBreak(UChar32 c) { return c >= 0 && whitespace::isLineBreak(static_cast<char32_t>(c)); }

// White space as names are trimmed of it: the Unicode White_Space class without line breaks.
bool isBlank(UChar32 c) { return c >= 0 && whitespace::isBlank(static_cast<char32_t>(c)); }

// Picks the characters that sanitizeFileName turns into a space: those that separate paths or that
// common file systems refuse, control characters such as tab, line breaks, and the bidirectional
// controls, which can make a name display in another order than it is stored.
bool becomesBlank(UChar32 c) {
    switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            return true;
        default:
            break;
    }
    return u_charType(c) == U_CONTROL_CHAR || isLineBreak(c) || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
}

// One grapheme-cluster iterator per thread: ICU iterators keep state and must not be shared.
icu::BreakIterator& characterBreaks() {
    // If the creation throws, the variable stays uninitialised and the next call on this thread
    // tries again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("ICU character breaks are not available");
        return made;
    }();
    return *iterator;
}

// The offsets (in UTF-16 units) at which each user-perceived character of `text` ends.
std::vector<int32_t> characterEnds(const icu::UnicodeString& text) {
    std::vector<int32_t> ends;
    icu::BreakIterator& breaks = characterBreaks();
    // The iterator is reused, so each use has to set its text first. Empty text gives no ends;
    // otherwise the last end equals the text's length.
    breaks.setText(text);
    for (int32_t at = breaks.next(); at != icu::BreakIterator::DONE; at = breaks.next()) ends.push_back(at);
    return ends;
}

// Both offsets must lie on code point boundaries. U+00E9 is one UTF-16 unit but two bytes, and an
// emoji outside the basic plane is two units and four bytes, so units cannot stand in for bytes.
int64_t utf8Length(const icu::UnicodeString& text, int32_t from, int32_t to) {
    int64_t bytes = 0;
    for (int32_t i = from; i < to;) {
        const UChar32 c = text.char32At(i);
        bytes += U8_LENGTH(c);
        i += U16_LENGTH(c);
    }
    return bytes;
}

template <class Predicate>
icu::UnicodeString trimmed(const icu::UnicodeString& text, Predicate trims) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && trims(text.char32At(start))) start += U16_LENGTH(text.char32At(start));
    while (end > start) {
        // Steps back a whole code point, so a surrogate pair at the end is tested and removed as
        // one.
        const int32_t last = text.moveIndex32(end, -1);
        if (!trims(text.char32At(last))) break;
        end = last;
    }
    return icu::UnicodeString(text, start, end - start);
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(decodeUTF8Lossy(text));
}

bool isSeparator(char c) { return c == ' ' || c == '-' || c == '_' || c == '.' || c == ','; }

// Drops empty words and runs of separator-only words, so that an empty value between " - " leaves one " - ",
// and trims separators at both ends.
std::string tidy(const std::string& text) {
    std::vector<std::string> kept;
    bool lastKeptSeparatorsOnly = false;
    size_t start = 0;
    // A start equal to the size still gets a pass, which yields an empty word that is skipped; the
    // next start is then past the size and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        bool separatorsOnly = true;
        for (char c : word) separatorsOnly = separatorsOnly && isSeparator(c);
        // The first of several separator words wins. "2026-11-04 -  - Pass" splits into the date,
        // "-", an empty word, "-" and "Pass", and comes out as "2026-11-04 - Pass".
        if (separatorsOnly && !kept.empty() && lastKeptSeparatorsOnly) continue;
        kept.push_back(word);
        lastKeptSeparatorsOnly = separatorsOnly;
    }
    std::string joined;
    for (const auto& word : kept) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    size_t first = 0;
    size_t last = joined.size();
    while (first < last && isSeparator(joined[first])) ++first;
    while (last > first && isSeparator(joined[last - 1])) --last;
    // Text made of separators alone ends up empty here, which render() answers with the date and
    // time.
    return joined.substr(first, last - first);
}

// The match is exact, case included, so "Date" or " date" names no token.
std::optional<FileNameTemplate::Token> tokenNamed(std::string_view raw) {
    for (auto token : FileNameTemplate::allTokens()) {
        if (FileNameTemplate::rawValue(token) == raw) return token;
    }
    return std::nullopt;
}

std::string valueOf(FileNameTemplate::Token token, const FileNameTemplate::Values& values) {
    switch (token) {
        case FileNameTemplate::Token::date: return FileNameTemplate::formatDate(values.date);
        case FileNameTemplate::Token::time: return FileNameTemplate::formatTime(values.date);
        case FileNameTemplate::Token::job: return values.job;
        case FileNameTemplate::Token::user: return values.user;
        case FileNameTemplate::Token::device: return values.device;
        case FileNameTemplate::Token::printer: return values.printer;
    }
    return {};
}

}  // namespace

// Cleans first and measures afterwards, so characters that are dropped do not count against the
// limits. The cut then keeps whole user-perceived characters while both the character limit and
// the byte limit hold.
std::string sanitizeFileName(std::string_view text, int64_t limit, int64_t maxBytes) {
    const icu::UnicodeString input = unicode(text);
    icu::UnicodeString cleaned;
    for (int32_t i = 0; i < input.length();) {
        UChar32 c = input.char32At(i);
        i += U16_LENGTH(c);
        if (becomesBlank(c)) c = ' ';
        // Collapses runs of spaces, those made from replaced characters included: "a/: b" becomes
        // "a b".
        if (c == ' ' && cleaned.length() > 0 && cleaned.charAt(cleaned.length() - 1) == u' ') continue;
        cleaned.append(c);
    }
    // Dots go from both ends too, so ".." becomes empty and ".profile" loses the dot that would
    // hide the file on Unix systems.
    icu::UnicodeString name = trimmed(cleaned, [](UChar32 c) { return isBlank(c) || c == '.'; });

    const std::vector<int32_t> ends = characterEnds(name);
    const int64_t bytes = utf8Length(name, 0, name.length());
    if (static_cast<int64_t>(ends.size()) <= limit && bytes <= maxBytes) return utf8(name);

    int32_t cut = 0;
    int64_t keptBytes = 0;
    for (size_t n = 0; n < ends.size() && static_cast<int64_t>(n) < limit; ++n) {
        const int64_t more = utf8Length(name, cut, ends[n]);
        // A character that does not fit is left out whole, so no accent or joined emoji is split.
        // With 5 bytes allowed, three two-byte letters keep two, 4 bytes, because the third would
        // make 6.
        if (keptBytes + more > maxBytes) break;
        keptBytes += more;
        cut = ends[n];
    }
    // The cut may fall just after a blank, so the end is trimmed again and the result can be
    // shorter than the limit.
    return utf8(trimmed(icu::UnicodeString(name, 0, cut), isBlank));
}

// Counts user-perceived characters, the same measure that sanitizeFileName holds its limit to, not
// bytes or code points.
int64_t characterCount(std::string_view text) { return static_cast<int64_t>(characterEnds(unicode(text)).size()); }

FileNameTemplate::FileNameTemplate(std::string pattern) : pattern_(std::move(pattern)) {
    if (auto fault = problem(pattern_)) throw Problem(*fault);
}

// Skips problem(), so render() has to cope with patterns that break its rules.
FileNameTemplate FileNameTemplate::unchecked(std::string pattern) { return FileNameTemplate(std::move(pattern), Unchecked{}); }

const FileNameTemplate& FileNameTemplate::standard() {
    static const FileNameTemplate standard("{date} {time} {job}");
    return standard;
}

// The order here is the order in which problem() lists the tokens in its message.
const std::vector<FileNameTemplate::Token>& FileNameTemplate::allTokens() {
    static const std::vector<Token> tokens{Token::date, Token::time, Token::job, Token::user, Token::device, Token::printer};
    return tokens;
}

std::string_view FileNameTemplate::rawValue(Token token) {
    switch (token) {
        case Token::date: return "date";
        case Token::time: return "time";
        case Token::job: return "job";
        case Token::user: return "user";
        case Token::device: return "device";
        case Token::printer: return "printer";
    }
    return {};
}

std::string_view FileNameTemplate::summary(Token token) {
    switch (token) {
        case Token::date: return "the date, 2026-11-04";
        case Token::time: return "the time, 10.15.02";
        case Token::job: return "the document's name";
        case Token::user: return "the name the phone sent";
        case Token::device: return "the device's name";
        case Token::printer: return "this printer's name";
    }
    return {};
}

// Returns the first fault found, or nothing for a good pattern. The checks of the whole text come
// first; then the braces are walked from left to right, pos standing just after the last token
// closed.
std::optional<std::string> FileNameTemplate::problem(std::string_view pattern) {
    if (trimmed(unicode(pattern), isBlank).isEmpty()) return "the file name pattern is empty";
    if (characterCount(pattern) > kMaxPatternCharacters) return "the file name pattern is longer than 200 characters";
    if (pattern.find_first_of("/:") != std::string_view::npos) return "a file name can't contain / or :";

    static constexpr std::string_view kUnmatchedClose = "a } has no matching {";
    int tokens = 0;
    size_t pos = 0;
    for (;;) {
        const size_t open = pattern.find('{', pos);
        if (open == std::string_view::npos) break;
        // Looks only at the plain text before this brace, so "a} {job}" is caught here although a
        // proper token follows.
        if (pattern.substr(pos, open - pos).find('}') != std::string_view::npos) return std::string(kUnmatchedClose);
        const size_t close = pattern.find('}', open + 1);
        if (close == std::string_view::npos) return "a { has no matching }";
        // Reaches to the first closing brace, so braces do not nest: "{a{job}" is read as the
        // unknown token "a{job".
        const std::string_view inner = pattern.substr(open + 1, close - open - 1);
        if (!tokenNamed(inner)) {
            std::string list;
            for (auto token : allTokens()) {
                if (!list.empty()) list += ", ";
                list += "{" + std::string(rawValue(token)) + "}";
            }
            return "{" + std::string(inner) + "} is not a file name token; use " + list;
        }
        ++tokens;
        pos = close + 1;
    }
    // The loop ends without looking at the text after the last token, so a stray brace there is
    // found here.
    if (pattern.find('}', pos) != std::string_view::npos) return std::string(kUnmatchedClose);
    if (tokens == 0) return "the file name pattern needs at least one token, such as {date} or {job}";
    return std::nullopt;
}

std::string FileNameTemplate::render(const Values& values) const {
    std::string text;
    size_t pos = 0;
    for (;;) {
        const size_t open = pattern_.find('{', pos);
        if (open == std::string::npos) {
            text += pattern_.substr(pos);
            break;
        }
        const size_t close = pattern_.find('}', open + 1);
        // Only an unchecked pattern can get here; its unclosed brace and everything after it are
        // copied as plain text.
        if (close == std::string::npos) {
            text += pattern_.substr(pos);
            break;
        }
        text += pattern_.substr(pos, open - pos);
        // A token that is not known, possible only in an unchecked pattern, adds nothing to the
        // name.
        if (auto token = tokenNamed(std::string_view(pattern_).substr(open + 1, close - open - 1))) {
            // Each value is cleaned and shortened on its own, so a very long job name cannot push
            // out the tokens after it. Values are appended to text while the scan goes over
            // pattern_, so a job called "{user}" is not expanded.
            text += sanitizeFileName(valueOf(*token, values), kValueLimit);
        }
        pos = close + 1;
    }
    // The joined text is cleaned again, since the pieces together can exceed the limit or bring
    // blanks side by side. tidy() comes last and only takes away, so the name stays within the
    // limit.
    std::string name = tidy(sanitizeFileName(text, kNameLimit));
    // Happens when the tokens used have no value, as with the pattern "{user}" and an empty user.
    if (name.empty()) return formatDate(values.date) + " " + formatTime(values.date);
    return name;
}

bool FileNameTemplate::uses(Token token) const {
    // The braces are part of the search, so the plain word "date" in a pattern does not count as
    // the token.
    return pattern_.find("{" + std::string(rawValue(token)) + "}") != std::string::npos;
}

std::string FileNameTemplate::example(const std::string& printer) const {
    Values values;
    // Seconds since the Unix epoch, 2026-11-04 09:55:02 UTC. A fixed moment keeps the example
    // steady from call to call, though its hour follows the local time zone.
    values.date = std::chrono::system_clock::time_point(std::chrono::seconds(1'793'786'102));
    values.job = "Boarding Pass";
    values.user = "mobile";
    values.device = "Tolvens-iPhone";
    values.printer = printer;
    return render(values);
}

std::string FileNameTemplate::formatDate(std::chrono::system_clock::time_point date) {
    // With the year first and fixed widths, names that begin with the date sort by day.
    return timefmt::formatLocal(date, "%Y-%m-%d");
}

std::string FileNameTemplate::formatTime(std::chrono::system_clock::time_point date) {
    // Dots, because sanitizeFileName would turn colons into spaces and "10:15:02" into "10 15 02".
    return timefmt::formatLocal(date, "%H.%M.%S");
}

}  // namespace tarnix
