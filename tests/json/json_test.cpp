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

}  // namespace
}  // namespace tarnix::json
