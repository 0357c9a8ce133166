// The sharing plan and its name rules.
#include "cups/sharing_plan.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "common/text.h"
#include "common/white_space.h"
#include "settings/sharing_names.h"
#include "settings/unicode_text.h"

namespace tarnix {

namespace {

// DNS-SD instance names are at most 63 bytes; the host part leaves room for the printer name.
constexpr size_t kMaxServiceNameBytes = 64;
// The text around the printer's name, number included, stays below this, so at most 51 bytes. Of
// the 63 a whole name may have, at least 12 are then left for the printer.
constexpr size_t kMaxFrameBytes = 52;

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// toUTF8String appends to its argument, so it needs the fresh, empty string.
std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The text without its last user-perceived character.
std::string withoutLastCharacter(const std::string& text) {
    // Works on UTF-16, so every position below is an index into u, not a byte offset in text.
    const icu::UnicodeString u = fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    int32_t cut = 0;
    if (U_SUCCESS(status) && characters) {
        characters->setText(u);
        cut = characters->last();
        // last() moves to the end of the text, and previous() to the start of the final character.
        // An accent or emoji made of several code points goes as a whole. In an empty text there
        // is no earlier boundary, and DONE becomes 0.
        cut = characters->previous();
        if (cut == icu::BreakIterator::DONE) cut = 0;
    } else {
        // Without a break iterator, one code point is dropped instead. moveIndex32 steps over a
        // surrogate pair as one, so no half of it stays behind.
        cut = u.length() > 0 ? u.moveIndex32(u.length(), -1) : 0;
    }
    return toUTF8(u.tempSubStringBetween(0, cut));
}

// Trimmed of every white space and line break at both ends.
// Bad sequences come out as U+FFFD, as ICU reads them.
std::string trimmedOfWhiteSpaceAndLines(const std::string& text) { return toUTF8(fromUTF8(whitespace::trimmed(text))); }

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at every position
// without end. One pass over three blanks with two-to-one leaves two.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// ASCII case-insensitive search for an ASCII needle.
size_t findIgnoringASCIICase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (text::equalIgnoringASCIICase(text.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text::equalIgnoringASCIICase(text.substr(0, prefix.size()), prefix);
}

// The value of a hex digit in either case, or -1 for another character, which percentDecoded takes
// as a broken escape.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isValidUTF8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        // The range allowed for the second byte. Some lead bytes narrow it: E0 and F0 to refuse
        // overlong forms, ED to refuse surrogates, F4 to refuse values above U+10FFFF. Leads C0
        // and C1 are refused outright, as they could only start overlong forms.
        uint32_t lo = 0x80, hi = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid; this also keeps the loop below
        // inside the string.
        if (i + length > text.size()) return false;
        for (size_t j = 1; j < length; ++j) {
            const auto c = static_cast<unsigned char>(text[i + j]);
            if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

// Percent-decoded; absent when an escape is broken or the bytes are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: "%4" at the end is broken, while "%41" gives 4 * 16 + 1 = 65,
        // an "A". The decoded character is not read again, so "%2541" becomes "%41".
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked on the whole result, because one character may be spread over several escapes, such
    // as "%C3%A9".
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

// One character of a format as a regular expression that matches exactly it.
void appendEscaped(icu::UnicodeString& pattern, UChar32 c) {
    // Letters and digits must stay bare, as a backslash would give many of them a special meaning.
    // Everything else becomes a braced code point, "." for instance \x{2E}, and the braces keep a
    // following digit out of the number.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        pattern.append(c);
        return;
    }
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\x{%X}", static_cast<unsigned>(c));
    pattern.append(icu::UnicodeString(escaped, -1, icu::UnicodeString::kInvariant));
}

// The regular expression of a name format: literal text escaped character by character, "{printer}" as
// ".+" and "{host}" as "[^ ]+", anchored at both ends.
icu::UnicodeString formatPattern(std::string_view format) {
    // For "{printer} @ {host}" the result is ^.+\x{20}\x{40}\x{20}[^ ]+$, so the host may hold no
    // blank while the printer's name may.
    icu::UnicodeString pattern(u"^");
    const icu::UnicodeString text = fromUTF8(format);
    const icu::UnicodeString printer(u"{printer}");
    const icu::UnicodeString host(u"{host}");
    for (int32_t i = 0; i < text.length();) {
        if (text.compare(i, printer.length(), printer) == 0) {
            pattern.append(u".+");
            i += printer.length();
        } else if (text.compare(i, host.length(), host) == 0) {
            pattern.append(u"[^ ]+");
            i += host.length();
        } else {
            appendEscaped(pattern, text.char32At(i));
            i = text.moveIndex32(i, 1);
        }
    }
    pattern.append(u"$");
    return pattern;
}

// Tells whether the whole text fits the pattern, ignoring case. An ICU error counts as no match,
// so a queue is then not taken for another instance's printer.
bool patternMatches(const icu::UnicodeString& pattern, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, UREGEX_CASE_INSENSITIVE, parse, status));
    if (U_FAILURE(status) || !compiled) return false;
    // The matcher refers to this string instead of copying it, so it must be a named variable that
    // outlives the matcher.
    const icu::UnicodeString subject = fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(subject, status));
    if (U_FAILURE(status) || !matcher) return false;
    const bool found = matcher->matches(status);
    return U_SUCCESS(status) && found;
}

// Adds up bytes, not characters, because the DNS-SD limit is in bytes.
size_t bytes(std::initializer_list<std::string_view> pieces) {
    size_t total = 0;
    for (auto piece : pieces) total += piece.size();
    return total;
}

}  // namespace

SharingPlan::Rules::Rules(std::string hostName, const std::set<std::string>& localHostNames, uint16_t port,
                          const std::set<std::string>& ownUUIDs, std::vector<std::string> only,
                          std::vector<std::string> exclude, std::string nameFormat,
                          std::map<std::string, std::string> names)
    : hostName(std::move(hostName)),
      port(port),
      only(std::move(only)),
      exclude(std::move(exclude)),
      nameFormat(std::move(nameFormat)),
      names(std::move(names)) {
    // Lower-cased because pointsBackAtTarnix looks for them in a lower-cased URI.
    for (const auto& uuid : ownUUIDs) this->ownUUIDs.insert(unicode::lowercased(uuid));
    this->localHostNames = {"localhost", "127.0.0.1", "::1", "[::1]", "0.0.0.0"};
    auto add = [this](const std::string& name) {
        if (name.empty()) return;
        const std::string lower = unicode::lowercased(name);
        // Each name is known with and without ".local": "Mac.local" adds "mac.local",
        // "mac.local.local" and "mac", the last by cutting the six characters of ".local".
        this->localHostNames.insert(lower);
        this->localHostNames.insert(lower + ".local");
        if (lower.ends_with(".local")) this->localHostNames.insert(lower.substr(0, lower.size() - 6));
    };
    // The member, not the parameter, whose text has been moved out by now.
    add(this->hostName);
    for (const auto& name : localHostNames) add(name);
}

std::string SharingPlan::slug(std::string_view text) { return sharing::slug(text); }

std::optional<std::pair<std::string, uint16_t>> SharingPlan::hostAndPort(std::string_view uri) {
    auto found = sharing::hostAndPort(uri);
    if (!found) return std::nullopt;
    return std::make_pair(found->host, found->port);
}

std::string SharingPlan::serviceName(std::string_view printer, std::string_view host, std::string_view format,
                                     std::optional<int> number) {
    const std::string numberSuffix = number ? " " + std::to_string(*number) : "";
    std::string hostText(host);
    std::string prefix;
    std::string suffix;
    auto frame = [&] {
        // With no host left, the whole format is given up and the name stands alone, instead of
        // ending in a dangling " @ ".
        const std::string used = hostText.empty() ? "{printer}" : std::string(format);
        const size_t at = used.find("{printer}");
        prefix = at == std::string::npos ? used : used.substr(0, at);
        suffix = at == std::string::npos ? "" : used.substr(at + 9);
        // The name goes in at the first placeholder only; later ones are dropped. This comes
        // before the host is filled in, so that the host's own text is left as it is.
        replaceAll(suffix, "{printer}", "");
        replaceAll(prefix, "{host}", hostText);
        replaceAll(suffix, "{host}", hostText);
    };
    frame();
    // Shortens the host until the frame fits, rebuilding it each time. With "{printer} @ {host}"
    // and a host of 60 ASCII characters, " @ " takes 3 bytes, so 48 of the host stay; with the
    // number " 2" it is 46. Each round takes a character, so the loop ends at the latest with an
    // empty host.
    while (bytes({prefix, suffix, numberSuffix}) >= kMaxFrameBytes && !hostText.empty()) {
        hostText = withoutLastCharacter(hostText);
        frame();
    }
    std::string name = trimmedOfWhiteSpaceAndLines(std::string(printer));
    // Only the printer's name is cut here. The number is counted but kept whole, otherwise two
    // long names that differ only by number would come out the same.
    while (bytes({prefix, name, numberSuffix, suffix}) >= kMaxServiceNameBytes && !name.empty()) {
        name = withoutLastCharacter(name);
    }
    // Cutting can leave a blank at the end, which would double the one before the number or the
    // suffix.
    name = unicode::trimmed(name);
    if (name.empty()) name = "Printer";
    return prefix + name + numberSuffix + suffix;
}

// An item must equal the queue's whole name or its whole description, ignoring case. An empty list
// matches no queue, so the caller has to test for an empty "only" list itself.
bool SharingPlan::matches(const CUPSQueue& queue, const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
        return unicode::equalIgnoringCase(item, queue.name) || unicode::equalIgnoringCase(item, queue.info);
    });
}

bool SharingPlan::pointsBackAtTarnix(const CUPSQueue& queue, const Rules& rules) {
    const std::string lower = unicode::lowercased(queue.deviceURI);
    // When the escapes cannot be decoded, the checks go on with the text as it came.
    const std::string uri = percentDecoded(lower).value_or(lower);
    for (const auto& uuid : rules.ownUUIDs) {
        // An empty UUID is in every text; it names no printer.
        if (!uuid.empty() && uri.find(uuid) != std::string::npos) return true;
    }
    if (queue.makeAndModel.starts_with("Tarnix")) return true;
    if (uri.starts_with("dnssd://")) {
        // The text behind the last placeholder ends every name serviceName makes from an
        // unshortened host. With "{printer} @ {host}" and host "Mac", " @ mac._ipp" is searched
        // for, which also finds "._ipps".
        const size_t last = rules.nameFormat.rfind("{printer}");
        if (last != std::string::npos) {
            std::string tail = rules.nameFormat.substr(last + 9);
            replaceAll(tail, "{host}", rules.hostName);
            tail = unicode::lowercased(tail);
            // An empty tail would leave just "._ipp" to search for, and every IPP queue found by
            // DNS-SD would be skipped.
            if (!tail.empty() && uri.find(tail + "._ipp") != std::string::npos) return true;
        }
        if (uri.find(unicode::lowercased(" @ " + rules.hostName + "._ipp")) != std::string::npos) return true;
    }
    if (auto address = hostAndPort(uri)) {
        // Host and port must both fit: another print service on this computer, at a different
        // port, can still be shared.
        const bool ourPort = address->second == rules.port || address->second == rules.securePort;
        if (rules.localHostNames.contains(address->first) && ourPort) return true;
    }
    return false;
}

std::optional<std::string> SharingPlan::anotherTarnix(const CUPSQueue& queue, const Rules& rules) {
    // Without both placeholders the pattern says too little: "{printer}" alone becomes ^.+$, which
    // fits every name, and other makers' printers would be skipped.
    if (rules.nameFormat.find("{printer}") == std::string::npos || rules.nameFormat.find("{host}") == std::string::npos) {
        return std::nullopt;
    }
    const icu::UnicodeString pattern = formatPattern(rules.nameFormat);
    // Case is kept here, since the name found is returned and shown in the reason for skipping.
    const std::string uri = percentDecoded(queue.deviceURI).value_or(queue.deviceURI);
    if (startsWithIgnoringASCIICase(uri, "dnssd://")) {
        const std::string_view rest = std::string_view(uri).substr(8);
        const size_t end = findIgnoringASCIICase(rest, "._ipp");
        if (end == std::string_view::npos) return std::nullopt;
        const std::string candidate(rest.substr(0, end));
        if (patternMatches(pattern, candidate)) return candidate;
        return std::nullopt;
    }
    if (startsWithIgnoringASCIICase(uri, "ipp://") || startsWithIgnoringASCIICase(uri, "ipps://")) {
        auto address = hostAndPort(unicode::lowercased(uri));
        // Another instance listens where this one does, over IPP and over IPPS.
        const bool samePort = address && (address->second == rules.port || address->second == rules.securePort);
        // An address holds no printer name, so the queue's description is tested. The port alone
        // would not do, as other IPP printers may listen there too.
        if (samePort && patternMatches(pattern, queue.info)) return queue.info;
    }
    return std::nullopt;
}

std::string SharingPlan::displayName(const CUPSQueue& queue, const Rules& rules) {
    // Looked up by the exact queue name, case included, unlike the lists in matches. A configured
    // name that is blank falls through to the description.
    if (auto named = rules.names.find(queue.name); named != rules.names.end()) {
        std::string trimmed = unicode::trimmed(named->second);
        if (!trimmed.empty()) return trimmed;
    }
    std::string cleaned = queue.info;
    // Taking out a mark can leave two blanks side by side: "Laser (R) 5" becomes "Laser  5", then
    // "Laser 5". The collapsing repeats because one pass can leave pairs behind.
    for (const char* mark : {"(R)", "(r)", "(TM)", "(tm)", "\u00AE", "\u2122"}) replaceAll(cleaned, mark, "");
    while (cleaned.find("  ") != std::string::npos) replaceAll(cleaned, "  ", " ");
    cleaned = unicode::trimmed(cleaned);
    // A description made up only of marks is shown unchanged rather than as nothing.
    return cleaned.empty() ? queue.info : cleaned;
}

SharingPlan::SharingPlan(const std::vector<CUPSQueue>& queues, const Rules& rules) {
    for (const std::string& name : rules.only) {
        // Looks at all queues, also those skipped below for another reason, so only a name that
        // fits no queue at all is reported.
        const bool found = std::any_of(queues.begin(), queues.end(),
                                       [&name](const CUPSQueue& queue) { return matches(queue, {name}); });
        if (!found) unmatchedOnly.push_back(name);
    }
    // The order decides which of two queues whose names slug alike gets the "_2" path, and the path names the
    // spool and archive folders: it must not change with the locale the service happens to run under, so the
    // root collation is used, with numeric ordering and case ignored.
    std::vector<CUPSQueue> ordered = queues;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    // Without a collator the queues stay in the order given.
    if (U_SUCCESS(status) && collator) {
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        // Secondary strength ignores case but still tells accents apart, and numeric ordering puts
        // "Laser2" before "Laser10". Names that compare equal keep their given order through the
        // stable sort.
        collator->setStrength(icu::Collator::SECONDARY);
        std::stable_sort(ordered.begin(), ordered.end(), [&](const CUPSQueue& a, const CUPSQueue& b) {
            // A fresh status for each comparison: ICU calls do nothing when handed a status that
            // already holds an error.
            UErrorCode compared = U_ZERO_ERROR;
            return collator->compareUTF8(a.name, b.name, compared) == UCOL_LESS;
        });
    }

    std::set<std::string> paths;
    std::set<std::string> names;
    for (const auto& queue : ordered) {
        // The first reason that applies is the one shown. Our own printers are tested before
        // another instance's, because their names fit the same format and would otherwise be
        // reported as someone else's.
        std::optional<std::string> reason;
        if (!rules.only.empty() && !matches(queue, rules.only)) {
            reason = "not in --only";
        } else if (matches(queue, rules.exclude)) {
            reason = "excluded";
        } else if (queue.isTemporary) {
            reason = "temporary queue";
        } else if (pointsBackAtTarnix(queue, rules)) {
            reason = "prints back into Tarnix";
        } else if (auto other = anotherTarnix(queue, rules)) {
            reason = "it's " + *other + ", shared by another Tarnix, which phones can print to directly";
        }
        if (reason) {
            skipped.push_back({queue, *reason});
            // A skipped queue takes neither path nor name, so it never pushes a shared one to a
            // number.
            continue;
        }
        const std::string base = sharing::sharedPrinterPath(slug(queue.name));
        std::string path = base;
        // Compared in lower case, so paths that differ only in case count as taken. A second
        // "Laser" gets "_2", a third "_3", and a candidate already taken by a queue really named
        // that way is passed over.
        for (int n = 2; paths.contains(unicode::lowercased(path)); ++n) path = base + "_" + std::to_string(n);
        paths.insert(unicode::lowercased(path));

        const std::string display = displayName(queue, rules);
        std::string name = serviceName(display, rules.hostName, rules.nameFormat);
        // The whole name is built anew with the number, so that the shortening makes room for it:
        // "Laser @ mac" is followed by "Laser 2 @ mac".
        for (int n = 2; names.contains(unicode::lowercased(name)); ++n) {
            name = serviceName(display, rules.hostName, rules.nameFormat, n);
        }
        names.insert(unicode::lowercased(name));
        entries.push_back({queue, std::move(name), std::move(path)});
    }
}

}  // namespace tarnix
