// Unicode rules for settings text, on ICU.
#include "settings/unicode_text.h"

#include "common/white_space.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace tarnix::unicode {

namespace {

// Applies ICU's rules to UTF-8 settings text. Text bound for ICU is converted here to UTF-16, with
// U+FFFD for bad sequences, and string results are written back as UTF-8. The comparisons first
// try plain byte equality, then compare decomposed forms, so canonically equivalent spellings
// match. An ICU failure is not reported to callers: decomposition gives the text back unchanged
// and counting falls back to code points.
icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Canonical decomposition (NFD). The normalizer is a process-wide singleton of ICU's, safe to share.
icu::UnicodeString decomposed(const icu::UnicodeString& text) {
    // ICU calls do nothing when status already holds a failure, so it has to start as success.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString out = nfd->normalize(text, status);
    return U_FAILURE(status) ? text : out;
}

}  // namespace

std::string trimmed(std::string_view text) {
    // Trimming stops at a bad sequence, so reading the rest with U+FFFD in place gives what reading first would.
    std::string out;
    fromUTF8(whitespace::trimmedBlanks(text)).toUTF8String(out);
    return out;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString u = fromUTF8(text);
    // The root locale keeps the result independent of the computer's language; under Turkish rules
    // "I" would become a dotless "ı".
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return decomposed(fromUTF8(a)) == decomposed(fromUTF8(b));
}

std::string canonicalKey(std::string_view text) {
    std::string out;
    // "é" as one scalar (C3 A9) gives the bytes 65 CC 81, the same as "e" with a combining accent.
    decomposed(fromUTF8(text)).toUTF8String(out);
    return out;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Canonical caseless match: NFD(fold(NFD(x))) of both sides are the same.
    auto key = [](std::string_view text) {
        icu::UnicodeString u = decomposed(fromUTF8(text));
        u.foldCase(U_FOLD_CASE_DEFAULT);
        // Folding can leave text that is no longer in NFD, so it is decomposed again before the
        // comparison.
        return decomposed(u);
    };
    return key(a) == key(b);
}

bool equalLowercased(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Lower-casing is narrower than folding: "STRASSE" becomes "strasse" but "straße" keeps its
    // "ß", so these two differ here.
    return canonicallyEqual(lowercased(a), lowercased(b));
}

size_t characterCount(std::string_view text) {
    const icu::UnicodeString u = fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The fallback counts "e" with a combining accent as 2, where the iterator counts 1.
    if (U_FAILURE(status) || !characters) return static_cast<size_t>(u.countChar32());
    // The iterator refers to u without copying it, so u must stay alive and unchanged while
    // counting.
    characters->setText(u);
    size_t count = 0;
    // Starts at boundary 0; each next() then ends one character, and empty text gives 0.
    characters->first();
    while (characters->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

bool isWhiteSpace(char32_t c) { return whitespace::isWhiteSpace(c); }

std::u32string scalars(std::string_view text) {
    const icu::UnicodeString u = fromUTF8(text);
    std::u32string out;
    out.reserve(static_cast<size_t>(u.length()));
    // The index counts UTF-16 units, and moveIndex32 steps over a surrogate pair as one: "😀a" has
    // length 3 and is read at 0 and 2.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(u.char32At(i)));
    return out;
}

}  // namespace tarnix::unicode
