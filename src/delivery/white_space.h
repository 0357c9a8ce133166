// White space as people type it: every character with the Unicode White_Space property (ICU), the ideographic
// and Ogham spaces and line breaks of every kind included. Names, addresses and search words are cut and trimmed
// by this one rule, so that a blank pasted from another script neither slips into an address nor splits nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnix::whitespace {

// Whether the code point has the White_Space property.
bool isWhiteSpace(char32_t c);

// Whether any character of the UTF-8 text is white space. A bad UTF-8 sequence is not white space.
bool contains(std::string_view text);

// The text without white space at either end; the rest, bad sequences included, as it was.
std::string trimmed(std::string_view text);

// The pieces of the text between runs of white space, none of them empty.
std::vector<std::string> words(std::string_view text);

}  // namespace tarnix::whitespace
