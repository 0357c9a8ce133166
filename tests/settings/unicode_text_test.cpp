// Trimming, letter case and canonical equivalence of settings text.
#include "settings/unicode_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

#include "common/white_space.h"

namespace tarnix::unicode {
namespace {

TEST(UnicodeTextTest, TrimmingRemovesSpaceSeparatorsAndTabsButKeepsLineBreaks) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\xC2\xA0" "a\xE3\x80\x80", "a"},  // tab, no-break space, ideographic space
        {"\na\n", "\na\n"},
        {" \r\n ", "\r\n"},
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not a space separator
        {"   ", ""},
        {"", ""},
        {" \xFF ", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimmed(c.text), c.trimmed) << c.text;
}

TEST(UnicodeTextTest, LetterCaseAndCanonicalEquivalence) {
    EXPECT_EQ(lowercased("\xC3\x84RGER \xC4\xB0"), "\xC3\xA4rger i\xCC\x87");
    EXPECT_TRUE(equalIgnoringCase("STRASSE", "stra\xC3\x9F" "e"));
    EXPECT_FALSE(equalLowercased("STRASSE", "stra\xC3\x9F" "e"));
    EXPECT_TRUE(equalLowercased("CAF\xC3\x89", "cafe\xCC\x81"));
    EXPECT_TRUE(equalIgnoringCase("CAF\xC3\x89", "cafe\xCC\x81"));
    EXPECT_TRUE(canonicallyEqual("caf\xC3\xA9", "cafe\xCC\x81"));
    EXPECT_FALSE(canonicallyEqual("Caf\xC3\xA9", "caf\xC3\xA9"));
    EXPECT_EQ(canonicalKey("caf\xC3\xA9"), canonicalKey("cafe\xCC\x81"));
}

TEST(UnicodeTextTest, CharactersAreWhatAReaderSees) {
    EXPECT_EQ(characterCount("abc"), 3u);
    EXPECT_EQ(characterCount("e\xCC\x81"), 1u);
    EXPECT_EQ(characterCount("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"), 1u);  // a flag: two regional indicators
    EXPECT_EQ(characterCount("\r\n"), 1u);
    EXPECT_TRUE(isWhiteSpace(U'\u2028'));
    EXPECT_TRUE(isWhiteSpace(U'\u00A0'));
    EXPECT_FALSE(isWhiteSpace(U'\u200B'));
}

// The common layer lists the White_Space characters itself; ICU, which the settings read text with, must agree on
// every code point, as must the blanks (tab and space separators) that trimming removes.
TEST(UnicodeTextTest, TheListedWhiteSpaceIsICUs) {
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        const auto scalar = static_cast<char32_t>(c);
        ASSERT_EQ(whitespace::isWhiteSpace(scalar), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))) << c;
        ASSERT_EQ(whitespace::isBlank(scalar), c == U'\t' || u_charType(c) == U_SPACE_SEPARATOR) << c;
    }
}

}  // namespace
}  // namespace tarnix::unicode
