// White space by the Unicode property: which characters count, trimming, and splitting into words.
#include "common/white_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix {
namespace {

// U+1680 Ogham space mark, U+205F medium mathematical space, U+3000 ideographic space, U+00A0 no-break space,
// U+2028 line separator, U+0085 next line.
const std::string kOgham = "\xE1\x9A\x80";
const std::string kMath = "\xE2\x81\x9F";
const std::string kIdeographic = "\xE3\x80\x80";
const std::string kNoBreak = "\xC2\xA0";

TEST(WhiteSpaceTest, TheUnicodePropertyDecides) {
    for (const char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                             U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(whitespace::isWhiteSpace(c)) << static_cast<uint32_t>(c);
    }
    // Zero-width characters and the byte order mark are not white space; nor is anything beyond Unicode.
    for (const char32_t c : {U'a', U'_', U'\u200B', U'\u2060', U'\uFEFF', U'\u180E', char32_t{0x110000}}) {
        EXPECT_FALSE(whitespace::isWhiteSpace(c)) << static_cast<uint32_t>(c);
    }
    // Every white space character either breaks a line or is a blank, never both.
    for (const char32_t c : {U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u2028', U'\u2029'}) {
        EXPECT_TRUE(whitespace::isLineBreak(c) && !whitespace::isBlank(c)) << static_cast<uint32_t>(c);
    }
    for (const char32_t c : {U' ', U'\t', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(whitespace::isBlank(c) && !whitespace::isLineBreak(c)) << static_cast<uint32_t>(c);
    }
    EXPECT_FALSE(whitespace::isBlank(U'\u200B'));
    EXPECT_FALSE(whitespace::isLineBreak(U'\u2027'));
}

TEST(WhiteSpaceTest, TrimmingAndWords) {
    struct Case {
        std::string text;
        std::string trimmed;
        std::vector<std::string> words;
        std::string trimmedBlanks;  // line breaks kept
    };
    const Case cases[] = {
        {"", "", {}, ""},
        {kOgham + kMath + kIdeographic, "", {}, ""},
        {kIdeographic + "a@b.org" + kOgham, "a@b.org", {"a@b.org"}, "a@b.org"},
        {" x" + kMath + "y\t", "x" + kMath + "y", {"x", "y"}, "x" + kMath + "y"},
        {"report" + kIdeographic + kIdeographic + "anna" + kNoBreak + "pdf", "report" + kIdeographic + kIdeographic + "anna" + kNoBreak + "pdf", {"report", "anna", "pdf"}, "report" + kIdeographic + kIdeographic + "anna" + kNoBreak + "pdf"},
        // A bad sequence is kept as it is and splits nothing.
        {" \xFF" "a\xC3 ", "\xFF" "a\xC3", {"\xFF" "a\xC3"}, "\xFF" "a\xC3"},
        {"caf\xC3\xA9", "caf\xC3\xA9", {"caf\xC3\xA9"}, "caf\xC3\xA9"},
        // Line breaks: white space, but not blanks.
        {kNoBreak + "\r\nname\xE2\x80\xA8\t", "name", {"name"}, "\r\nname\xE2\x80\xA8"},
        {"\n", "", {}, "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whitespace::trimmed(c.text), c.trimmed) << c.text;
        EXPECT_EQ(whitespace::words(c.text), c.words) << c.text;
        EXPECT_EQ(whitespace::trimmedBlanks(c.text), c.trimmedBlanks) << c.text;
        EXPECT_EQ(whitespace::contains(c.text), !c.text.empty() && c.words != std::vector<std::string>{c.text})
            << c.text;
    }
}

}  // namespace
}  // namespace tarnix
