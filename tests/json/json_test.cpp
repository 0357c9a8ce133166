// Reading and writing JSON text: the styles, the repair of bad UTF-8, numbers, and the depth limit.
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnix::json {
namespace {

TEST(JSONWriteTest, StylesLayOutTheSameValueAsTheyPromise) {
    const Value value = Value::parse(R"({"b": [1, "a/b"], "a": {}, "c": [], "d": {"z": true, "y": null}})");
    struct Case {
        Style style;
        std::string expected;
    };
    const Case cases[] = {
        {kLineStyle, R"({"a":{},"b":[1,"a/b"],"c":[],"d":{"y":null,"z":true}})"},
        {kEscapedLineStyle, R"({"a":{},"b":[1,"a\/b"],"c":[],"d":{"y":null,"z":true}})"},
        {kFileStyle,
         "{\n  \"a\" : {},\n  \"b\" : [\n    1,\n    \"a/b\"\n  ],\n  \"c\" : [],\n  \"d\" : {\n    \"y\" : null,\n"
         "    \"z\" : true\n  }\n}"},
        {kEscapedFileStyle,
         "{\n  \"a\" : {},\n  \"b\" : [\n    1,\n    \"a\\/b\"\n  ],\n  \"c\" : [],\n  \"d\" : {\n    \"y\" : null,\n"
         "    \"z\" : true\n  }\n}"},
    };
    for (const auto& c : cases) {
        const std::string written = write(value, c.style);
        EXPECT_EQ(written, c.expected);
        EXPECT_EQ(parse(written), value) << written;
    }
}

TEST(JSONWriteTest, KeysSortInCodePointOrder) {
    Value value = Value::object();
    value["\xC3\xA9"] = 1;  // é, U+00E9
    value["z"] = 2;
    value["Z"] = 3;
    value["\xF0\x9F\x98\x80"] = 4;  // U+1F600, after U+FFFF
    value["\xEF\xBD\x81"] = 5;      // U+FF41
    EXPECT_EQ(write(value), "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1,\"\xEF\xBD\x81\":5,\"\xF0\x9F\x98\x80\":4}");
}

TEST(JSONWriteTest, TextIsEscapedAndBadUTF8BecomesReplacementCharacters) {
    Value value = Value::array();
    value.push_back(std::string("quote\" back\\ tab\t nl\n bell\x07 nul") + std::string(1, '\0'));
    value.push_back(std::string("bad \xFF\xC3 end \xE2\x82"));
    value.push_back(std::string("lone \xED\xA0\x80 surrogate"));
    Value keyed = Value::object();
    keyed[std::string("k\xFE")] = "v";
    value.push_back(keyed);
    const std::string written = write(value);
    EXPECT_EQ(written,
              "[\"quote\\\" back\\\\ tab\\t nl\\n bell\\u0007 nul\\u0000\","
              "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\","
              "\"lone \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate\","
              "{\"k\xEF\xBF\xBD\":\"v\"}]");
    EXPECT_NO_THROW(parse(written));
}

TEST(JSONWriteTest, NumbersKeepTheirValueAndWholeDoublesHaveNoFraction) {
    Value value = Value::array({150.0, 35.5, -0.25, 1e21, int64_t{-9223372036854775807 - 1}, uint64_t{18446744073709551615u}});
    const std::string written = write(value);
    EXPECT_EQ(written, "[150,35.5,-0.25,1e+21,-9223372036854775808,18446744073709551615]");
    const Value again = parse(written);
    EXPECT_EQ(again[1].get<double>(), 35.5);
    EXPECT_EQ(again[3].get<double>(), 1e21);

    EXPECT_THROW(write(Value(std::numeric_limits<double>::infinity())), WriteError);
    EXPECT_THROW(write(Value(std::numeric_limits<double>::quiet_NaN())), WriteError);
}

TEST(JSONParseTest, FailuresDescribeThemselvesOnOneLineWithoutThePrefix) {
    for (const std::string text : {"", "{", "[1,]", "{\"a\" 1}", "[1e400]", "[\"\xFF\"]", "[\"a\nb\"]", "nul"}) {
        try {
            parse(text);
            ADD_FAILURE() << "parsed: " << text;
        } catch (const SyntaxError& e) {
            const std::string message = e.message();
            EXPECT_FALSE(message.empty());
            EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

TEST(JSONParseTest, DocumentsHoldAnObjectOrAnArray) {
    EXPECT_TRUE(parseDocument("[]").is_array());
    EXPECT_TRUE(parseDocument(" {} ").is_object());
    for (const char* scalar : {"1", "\"text\"", "true", "null"}) {
        EXPECT_NO_THROW(parse(scalar));
        EXPECT_THROW(parseDocument(scalar), SyntaxError) << scalar;
    }
}

TEST(JSONParseTest, NestingIsLimited) {
    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(parse(nested(kMaxDepth)));
    EXPECT_THROW(parse(nested(kMaxDepth + 1)), SyntaxError);
    // Far deeper input fails just as quickly and without exhausting the stack.
    EXPECT_THROW(parse(std::string(1000000, '[')), SyntaxError);

    const Value deepest = parse(nested(kMaxDepth));
    EXPECT_EQ(write(deepest), nested(kMaxDepth));
}

// Text a phone chose (a job name) and a program reads back: every control character comes out as an escape, so
// the text holds none raw and reads back as it went in (bad UTF-8 repaired).
TEST(JSONWriteTest, ControlCharactersAreEscapedWhateverTheirRange) {
    struct Case {
        std::string text;
        std::string written;  // the string as written, quotes included
    };
    const Case cases[] = {
        {"del\x7f", R"("del\u007f")"},
        {"nel\xc2\x85 csi\xc2\x9b" "31m", R"("nel\u0085 csi\u009b31m")"},
        {"esc\x1b[2J bell\x07", R"("esc\u001b[2J bell\u0007")"},
        {"two\nlines\r", R"("two\nlines\r")"},
        {"bad \xff\xc3(", "\"bad \xef\xbf\xbd\xef\xbf\xbd(\""},
        {"nbsp\xc2\xa0 and \xc2\xbf", "\"nbsp\xc2\xa0 and \xc2\xbf\""},  // printable, just past the C1 range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        for (const Style style : {kLineStyle, kFileStyle}) {
            const std::string written = write(Value::array({c.text}), style);
            EXPECT_NE(written.find(c.written), std::string::npos) << written;
            for (size_t i = 0; i < written.size(); ++i) {
                const auto byte = static_cast<unsigned char>(written[i]);
                EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7f) << written;
                if (byte == 0xc2 && i + 1 < written.size()) {
                    EXPECT_GE(static_cast<unsigned char>(written[i + 1]), 0xa0) << written;
                }
            }
            if (c.text.find('\xff') == std::string::npos) {
                EXPECT_EQ(parse(written).at(0), c.text);
            }
        }
    }
}

// Brackets inside strings, escaped quotes among them, are text and do not count towards the depth.
TEST(JSONParseTest, BracketsInStringsAreNotNesting) {
    const std::string brackets(3 * kMaxDepth, '[');
    EXPECT_EQ(parse("[\"" + brackets + "\"]").at(0), brackets);
    EXPECT_EQ(parse(R"(["\"[[", "\\"])").at(1), "\\");
    EXPECT_THROW(parse(R"(["\"", )" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "]"), SyntaxError);
}

// A NUL byte never ends the text early: whatever follows would otherwise be lost without a word.
TEST(JSONParseTest, NULBytesAreRefusedWherever) {
    using namespace std::string_literals;
    const std::string cases[] = {
        "\0{\"owner\":\"alice\"}"s,                    // at the start
        "{\"owner\":\0\"alice\"}"s,                    // between tokens
        "{\"owner\":\"alice\"}\0"s,                    // after a whole document
        "{\"owner\":\"alice\"}\0{\"printers\":[]}"s,   // a second document after it
        "{\"owner\":\"al\0ice\"}"s,                    // inside a string
        "{\"owner\":\"alice\\\0\"}"s,                  // escaped inside a string
        "[1, 2\0]"s,                                   // inside an array
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        try {
            parse(text);
            ADD_FAILURE() << "read";
        } catch (const SyntaxError& e) {
            EXPECT_NE(std::string(e.what()).find("NUL"), std::string::npos) << e.what();
        }
        EXPECT_THROW(parseDocument(text), SyntaxError);
    }
    // An escaped NUL is a character like any other.
    EXPECT_EQ(parse(R"(["a\u0000b"])").at(0), "a\0b"s);
}

// A control line at the socket's 4 MiB limit, all small objects in one array: the parser's work grows with the
// length of the text, so this ends well within ctest's time-out (the figure lives in bench/json).
TEST(JSONParseTest, AnArrayOfManySmallObjectsIsRead) {
    const std::string element = R"({"a":1},)";
    const size_t count = (4u << 20) / element.size() - 1;
    std::string text = "[";
    text.reserve(4u << 20);
    for (size_t i = 0; i < count; ++i) text += element;
    text += "{}]";
    const Value value = parse(text);
    ASSERT_TRUE(value.is_array());
    EXPECT_EQ(value.size(), count + 1);
    EXPECT_EQ(value.at(count - 1).at("a"), 1);
}

}  // namespace
}  // namespace tarnix::json
