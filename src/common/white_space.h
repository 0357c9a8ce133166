// White space as people type it: every character with the Unicode White_Space property, the ideographic
// and Ogham spaces and line breaks of every kind included. Names, addresses and search words are cut and trimmed
// by this one rule, so that a blank pasted from another script neither slips into an address nor splits nothing.
// The property's 25 characters are listed here rather than asked of ICU, so that every layer can use the rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnix::whitespace {

// Whether the code point has the White_Space property.
bool isWhiteSpace(char32_t c);

// Whether the code point breaks a line: LF, VT, FF, CR, NEL, the line and the paragraph separator.
bool isLineBreak(char32_t c);

// White space that does not break a line: the tab and the space separators (the blank, the no-break space,
// the ideographic space and the like).
bool isBlank(char32_t c);

// Whether any character of the UTF-8 text is white space. A bad UTF-8 sequence is not white space.
bool contains(std::string_view text);

// The text without white space at either end; the rest, bad sequences included, as it was.
std::string trimmed(std::string_view text);

// The text without blanks (white space that does not break a line) at either end; line breaks are kept.
std::string trimmedBlanks(std::string_view text);

// The pieces of the text between runs of white space, none of them empty.
std::vector<std::string> words(std::string_view text);

}  // namespace tarnix::whitespace
