// The small text chores: ASCII letter case and trimming.
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnix {
namespace {

TEST(TextTest, ASCIILetterCaseLeavesEveryOtherByte) {
    struct Case {
        std::string text;
        std::string lowered;
    };
    const Case cases[] = {
        {"", ""},
        {"Content-Type: Application/IPP", "content-type: application/ipp"},
        {"AZ@[`az{", "az@[`az{"},                           // the neighbours of the letters stay
        {"\xC3\x84RGER", "\xC3\x84rger"},                     // "Ä" is no ASCII letter: its bytes stay
        {"\xC4\xB0STANBUL", "\xC4\xB0stanbul"},               // nor is the dotted capital I
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(text::asciiLowercased(c.text), c.lowered) << c.text;
    static_assert(text::asciiLowercased('Q') == 'q' && text::asciiLowercased('\xC3') == '\xC3');
}

TEST(TextTest, EqualIgnoringASCIICase) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"Basic ", "basic ", true},
        {"HTTPS", "https", true},
        {"", "", true},
        {"https", "http", false},                       // a prefix is not equal
        {"\xC3\x84", "\xC3\xA4", false},                // "Ä" and "ä" differ outside ASCII
        {"[", "{", false},                              // 0x5B and 0x7B differ by the case bit but are no letters
        {"@", "`", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::equalIgnoringASCIICase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(text::equalIgnoringASCIICase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(TextTest, TrimmingTakesOnlyTheNamedCharactersAtTheEnds) {
    struct Case {
        std::string text;
        std::string characters;  // empty: the default, blanks and tabs
        std::string trimmed;
    };
    const Case cases[] = {
        {"  a b\t", "", "a b"},
        {"\t \t", "", ""},
        {"", "", ""},
        {"\r\nvalue \n", "", "\r\nvalue \n"},          // line breaks are no blanks
        {" \r\nvalue\v\f ", std::string(text::kASCIIWhiteSpace), "value"},
        {"\xC2\xA0" "a", "", "\xC2\xA0" "a"},          // nor is a no-break space
        {"//ipp/print/", "/", "ipp/print"},
        {"/ ipp / ", "/ ", "ipp"},
        {"..host.local. ", ". ", "host.local"},
        {"[fe80::1]", "[] ", "fe80::1"},
        {"a", "/", "a"},
    };
    for (const auto& c : cases) {
        const std::string_view got =
            c.characters.empty() ? text::trimmed(c.text) : text::trimmed(c.text, c.characters);
        EXPECT_EQ(got, c.trimmed) << c.text;
    }
}

TEST(TextTest, TrimmingOneEnd) {
    EXPECT_EQ(text::trimmedStart(" \t key = v \t"), "key = v \t");
    EXPECT_EQ(text::trimmedEnd(" \t key = v \t"), " \t key = v");
    EXPECT_EQ(text::trimmedEnd("line\r\n\r\n", "\r\n"), "line");
    EXPECT_EQ(text::trimmedEnd("\r\nline", "\r\n"), "\r\nline");
    EXPECT_EQ(text::trimmedStart(" \t "), "");
    EXPECT_EQ(text::trimmedEnd(" \t "), "");
    EXPECT_EQ(text::trimmedEnd(""), "");
}

}  // namespace
}  // namespace tarnix
