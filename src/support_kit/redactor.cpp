// Redaction of log lines with ICU regular expressions.
#include "support_kit/redactor.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/file_descriptor.h"

namespace tarnix {

struct Redactor::Entry {
    std::unique_ptr<icu::RegexPattern> pattern;
    // A replacement template in which "$" and "\" stand for themselves.
    icu::UnicodeString replacement;
};

namespace {

using EntryList = std::vector<std::shared_ptr<const Redactor::Entry>>;

// The matcher's limit per search, in ICU's ticks of 10,000 steps: enough for the searches of log lines thousands
// of characters long, and short of the quadratic ones a hostile line provokes (a long run of letters without "@"
// costs the e-mail pattern one scan from every starting position).
constexpr int32_t kMatchTimeLimit = 1000;

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The name with every ASCII character that means something in a pattern behind a backslash (a backslash before
// any other non-letter is a plain character too).
std::string escapedForPattern(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F && !std::isalnum(byte)) out += '\\';
        out += c;
    }
    return out;
}

icu::UnicodeString literalReplacement(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return fromUTF8(out);
}

// The entry, or nothing when the pattern does not compile.
std::shared_ptr<const Redactor::Entry> compile(const std::string& pattern, std::string_view replacement,
                                               uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(fromUTF8(pattern), flags, where, status));
    if (U_FAILURE(status) || !compiled) return nullptr;
    return std::make_shared<const Redactor::Entry>(Redactor::Entry{std::move(compiled), literalReplacement(replacement)});
}

// User-perceived characters, as the names' lengths are counted.
size_t characterCount(const std::string& text) {
    const icu::UnicodeString unicode = fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters) return static_cast<size_t>(unicode.countChar32());
    characters->setText(unicode);
    size_t count = 0;
    while (characters->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

// Names of two characters or more, each once, in the order first given.
std::vector<std::string> usableNames(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& name : names) {
        if (characterCount(name) < 2 || !seen.insert(name).second) continue;
        out.push_back(name);
    }
    return out;
}

// The home folder is replaced only where the path ends: before the end of the text, a separator, white space, a
// quotation mark, a closing bracket or punctuation, or a sentence's final mark. A query or fragment right after
// it ("?", "#", "&", "=") goes with it up to the next blank or quotation mark.
constexpr std::string_view kHomeEnding =
    R"re((?:(?=$|[/\\\s"'`“”‘’)\]}>,;:]|[.!?](?:\s|$))|[?#&=][^\s"'`“”‘’]*))re";
constexpr std::string_view kHostBefore = R"re((?<![\p{L}\p{N}_.-]))re";
constexpr std::string_view kHostAfter = R"re((?![\p{L}\p{N}_-]|\.[\p{L}\p{N}_-]))re";

struct Candidate {
    std::string pattern;
    std::string replacement;
    size_t length;
};

const std::shared_ptr<const Redactor::Entry>& emailPattern() {
    static const auto entry = compile(R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})re", "<email>", 0);
    return entry;
}

const EntryList& scrubTable() {
    static const EntryList table = [] {
        std::string tailnet = "[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.";
        tailnet += escapedForPattern(Redactor::kTailnetSuffix);
        const std::pair<std::string, std::string_view> rows[] = {
            {R"re([A-Za-z0-9._%+-]+@<device>)re", "<email>"},
            {R"re(/Users/[^/\s"']+)re", "/Users/<user>"},
            {R"re(/home/[^/\s"']+)re", "/home/<user>"},
            {tailnet, "<tailnet name>"},
            {R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re", "<ip>"},
            {R"re((?<![\w:])(?:[0-9A-Fa-f]{0,4}:){3,7}[0-9A-Fa-f]{0,4}(?:%[\w-]+)?(?![\w:]))re", "<ip>"},
            {R"re((?<![\w:])(?=:*[0-9A-Fa-f])(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4})*)?::(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4})*)?(?:%[\w-]+)?(?![\w:]))re",
             "<ip>"},
            {"\"[^\"\n]*\"", "\"<text>\""},
            {"“[^”\n]*”", "“<text>”"},
            {"'[^'\n]{2,}'", "'<text>'"},
        };
        EntryList entries;
        for (const auto& [pattern, replacement] : rows) {
            if (auto entry = compile(pattern, replacement, 0)) entries.push_back(std::move(entry));
        }
        return entries;
    }();
    return table;
}

// One pass: every match in `text` replaced. False when the matcher gave up (time or memory limit). The search
// loop is our own: RegexMatcher::replaceAll ends quietly at a search that hits the limit and hands back the text
// with the rest unreplaced, which would let a line out half redacted.
bool replaceAll(const Redactor::Entry& entry, icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(entry.pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher) return false;
    matcher->setTimeLimit(kMatchTimeLimit, status);
    icu::UnicodeString result;
    while (matcher->find(status)) {
        matcher->appendReplacement(result, entry.replacement, status);
        if (U_FAILURE(status)) return false;
    }
    if (U_FAILURE(status)) return false;
    matcher->appendTail(result);
    text = std::move(result);
    return true;
}

// The pieces of `text` split at line feeds that follow no carriage return (a CR LF pair stays inside its piece,
// as one character), empty pieces dropped.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
        if (i > start) pieces.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (text.size() > start) pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

Redactor::Redactor() = default;

Redactor::Redactor(const std::vector<std::string>& userNames, const std::optional<std::string>& homePath,
                   const std::vector<std::string>& hostNames, const std::vector<std::string>& names,
                   const std::string& label) {
    std::vector<Candidate> named;
    if (homePath) {
        std::string home = *homePath;
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        const size_t length = characterCount(home);
        if (length >= 2) named.push_back({escapedForPattern(home) + std::string(kHomeEnding), "~", length});
    }
    for (const auto& host : usableNames(hostNames)) {
        named.push_back({std::string(kHostBefore) + escapedForPattern(host) + std::string(kHostAfter), "<device>",
                         characterCount(host)});
    }
    std::vector<std::string> others = usableNames(names);
    std::sort(others.begin(), others.end());
    for (size_t i = 0; i < others.size(); ++i) {
        named.push_back({escapedForPattern(others[i]), "<" + label + " " + std::to_string(i + 1) + ">",
                         characterCount(others[i])});
    }
    std::stable_sort(named.begin(), named.end(), [](const Candidate& a, const Candidate& b) { return a.length > b.length; });

    std::vector<Candidate> users;
    for (const auto& user : usableNames(userNames)) {
        users.push_back({"\\b" + escapedForPattern(user) + "\\b", "<user>", characterCount(user)});
    }
    std::stable_sort(users.begin(), users.end(), [](const Candidate& a, const Candidate& b) { return a.length > b.length; });
    named.insert(named.end(), users.begin(), users.end());

    for (const auto& candidate : named) {
        if (auto entry = compile(candidate.pattern, candidate.replacement, UREGEX_CASE_INSENSITIVE)) {
            literals_.push_back(std::move(entry));
        }
    }
}

std::string Redactor::redact(std::string_view text) const {
    icu::UnicodeString current = fromUTF8(text);
    const auto pass = [&current](const std::shared_ptr<const Entry>& entry) {
        return entry == nullptr || replaceAll(*entry, current);
    };
    if (!pass(emailPattern())) return std::string(kUnredactable);
    for (const auto& entry : literals_) {
        if (!pass(entry)) return std::string(kUnredactable);
    }
    for (const auto& entry : scrubTable()) {
        if (!pass(entry)) return std::string(kUnredactable);
    }
    return toUTF8(current);
}

std::vector<std::string> Redactor::tail(std::string_view text, size_t count) const {
    const std::vector<std::string_view> pieces = lines(text);
    const size_t first = pieces.size() > count ? pieces.size() - count : 0;
    std::vector<std::string> out;
    for (size_t i = first; i < pieces.size(); ++i) out.push_back(redact(pieces[i]));
    return out;
}

std::vector<std::string> Redactor::tailOfFile(const std::filesystem::path& path, size_t count) const {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    const auto size = static_cast<uint64_t>(info.st_size);
    const uint64_t start = size > kMaxTailBytes ? size - kMaxTailBytes : 0;
    std::string bytes;
    bytes.resize(static_cast<size_t>(size - start));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(file.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
        if (n < 0) return {};
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    std::string_view text = bytes;
    // Reading from the middle of the file: the first piece is the end of a line cut off, so it goes.
    if (start > 0) {
        const std::vector<std::string_view> pieces = lines(text);
        if (!pieces.empty()) text.remove_prefix(static_cast<size_t>(pieces.front().end() - text.begin()));
    }
    // Bad UTF-8 becomes U+FFFD as each line is redacted; a bad sequence never takes in a line feed, so splitting
    // first gives the same lines as decoding the whole file first.
    return tail(text, count);
}

}  // namespace tarnix
