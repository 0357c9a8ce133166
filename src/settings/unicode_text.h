// Unicode rules for the names and paths in settings: trimming, letter case, canonical equivalence and counting
// of user-perceived characters, on UTF-8 text. Text that is not valid UTF-8 is read with U+FFFD in place of each
// bad sequence; nothing here fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnix::unicode {

// `text` without the space separators (category Zs: the blank, the no-break space and the like) and tabs at
// either end; line breaks are kept.
std::string trimmed(std::string_view text);

// Full lower-case mapping, not tied to any language ("İ" becomes "i̇", "ẞ" becomes "ß").
std::string lowercased(std::string_view text);

// Whether the texts are canonically equivalent ("é" as one scalar or as "e" and a combining accent).
bool canonicallyEqual(std::string_view a, std::string_view b);
// The canonical decomposition (NFD) of the text: canonically equivalent texts give the same bytes, so it serves
// as a key in sets and maps.
std::string canonicalKey(std::string_view text);

// Whether the texts are equal ignoring letter case: canonical caseless matching with full case folding, so
// "STRASSE" equals "straße".
bool equalIgnoringCase(std::string_view a, std::string_view b);

// Whether the texts are canonically equivalent once both are lower-cased.
bool equalLowercased(std::string_view a, std::string_view b);

// The number of user-perceived characters (extended grapheme clusters).
size_t characterCount(std::string_view text);

// Whether the code point has the White_Space property (blanks, tabs and line breaks of every kind).
bool isWhiteSpace(char32_t c);

// The Unicode scalars of UTF-8 text; each bad sequence gives one U+FFFD.
std::u32string scalars(std::string_view text);

}  // namespace tarnix::unicode
