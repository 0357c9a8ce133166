// Typed reading: which faults are reported where, and how paths render.
#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::json {
namespace {

// Pool is the target of the typed reads in the first two tests. Its fromJSON() decodes one element
// of the "pools" array: name and members are required, while size may be missing or null.
struct Pool {
    std::string name;
    std::vector<std::string> members;
    std::optional<int32_t> size;

    // Braced initializers are evaluated left to right, so a pool with several faults reports the
    // one in name first, then members, then size.
    static Pool fromJSON(const Reader& reader) {
        return Pool{reader.get<std::string>("name"), reader.get<std::vector<std::string>>("members"),
                    reader.getOptional<int32_t>("size")};
    }
    bool operator==(const Pool&) const = default;
};

// Parsing stays outside the try, so malformed test text surfaces as its own exception and not as a
// decode fault. The final return makes a read that unexpectedly succeeds show up as a text
// mismatch.
std::string failure(const std::string& text, const IndexNamer& namer = {}) {
    const Value value = parse(text);
    try {
        Reader(value)["pools"].as<std::vector<Pool>>();
    } catch (const DecodeError& e) {
        return e.describe(namer);
    }
    return "no failure";
}

TEST(JSONReaderTest, FaultsNameTheirPathInThreeForms) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Positions are rendered from one: array index 1 reads "item 2". A null in a required field is
    // a wrong type and not a missing one. The out-of-range case is one past the int32_t maximum,
    // 2147483647.
    const Case cases[] = {
        {R"({"pools": 1})", "pools has the wrong type"},
        {R"({})", "pools is missing"},
        {R"({"pools": null})", "pools has the wrong type"},
        {R"({"pools": [{"name": "a", "members": []}, 7]})", "pools, item 2 has the wrong type"},
        {R"({"pools": [{"members": []}]})", "pools, item 1, name is missing"},
        {R"({"pools": [{"name": null, "members": []}]})", "pools, item 1, name has the wrong type"},
        {R"({"pools": [{"name": "a", "members": ["x", 2]}]})", "pools, item 1, members, item 2 has the wrong type"},
        {R"({"pools": [{"name": "a", "members": ["x", null]}]})", "pools, item 1, members, item 2 has the wrong type"},
        {R"({"pools": [{"name": "a", "members": [], "size": 1.5}]})", "pools, item 1, size: 1.5 is not a whole number"},
        {R"({"pools": [{"name": "a", "members": [], "size": 2147483648}]})",
         "pools, item 1, size: 2147483648 is out of range"},
        {R"({"pools": [{"name": "a", "members": [], "size": true}]})", "pools, item 1, size has the wrong type"},
        {R"({"pools": [{"name": "a", "members": [], "size": "3"}]})", "pools, item 1, size has the wrong type"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.expected) << c.text;

    // The namer receives the path leading up to the index, and get_if yields null when its last
    // step is not a key. Index 0 after "pools" becomes "pool 1"; index 1 after "members" becomes
    // "printer 2".
    const IndexNamer poolNames = [](const Path& before, size_t index) {
        const auto* key = before.empty() ? nullptr : std::get_if<std::string>(&before.back());
        return std::string(key && *key == "pools" ? "pool " : "printer ") + std::to_string(index + 1);
    };
    EXPECT_EQ(failure(R"({"pools": [{"name": "a", "members": ["x", 2]}]})", poolNames),
              "pools, pool 1, members, printer 2 has the wrong type");
}

TEST(JSONReaderTest, NullAndMissingOptionalsAreAbsentAndWholeNumbersMayBeWrittenWithAFraction) {
    const Value value = parse(R"({"pools": [{"name": "a", "members": ["x"], "size": null},
                                             {"name": "b", "members": [], "size": 3.0}]})");
    const auto pools = Reader(value)["pools"].as<std::vector<Pool>>();
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0], (Pool{"a", {"x"}, std::nullopt}));
    // The 3.0 in the text has no fractional part and reads as the integer 3, whereas 1.5 is
    // refused in the table above.
    EXPECT_EQ(pools[1], (Pool{"b", {}, 3}));
}

TEST(JSONReaderTest, IntegerRangesAndMaps) {
    // "big" is 2^64 - 1, the uint64_t maximum, and "min" is -2^63, the int64_t minimum. 1e19
    // exceeds the int64_t maximum of about 9.22e18 but is an ordinary double.
    const Value value = parse(R"({"big": 18446744073709551615, "min": -9223372036854775808, "e": 1e19,
                                  "map": {"b": "2", "a": "1"}, "badMap": {"a": 1}})");
    const Reader reader(value);
    EXPECT_EQ(reader.get<uint64_t>("big"), 18446744073709551615u);
    EXPECT_EQ(reader.get<int64_t>("min"), std::numeric_limits<int64_t>::min());
    EXPECT_THROW(reader.get<int64_t>("big"), DecodeError);
    EXPECT_THROW(reader.get<int64_t>("e"), DecodeError);
    EXPECT_EQ(reader.get<double>("e"), 1e19);
    const auto map = reader.get<std::map<std::string, std::string>>("map");
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    try {
        reader.get<std::map<std::string, std::string>>("badMap");
        ADD_FAILURE();
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.kind(), DecodeError::Kind::wrongType);
        // A map key becomes a path step just as an object field does, so the message points at the
        // entry "a" and not only at the map.
        EXPECT_STREQ(e.what(), "badMap, a has the wrong type");
    }
}

TEST(JSONReaderTest, WritingLeavesAbsentFieldsOut) {
    Value object = Value::object();
    putOptional(object, "a", std::optional<int>{});
    // An optional that holds an empty list is present, so it is written as []; only the optional
    // without a value, "a", is dropped.
    putOptional(object, "b", std::optional<std::vector<std::string>>{std::vector<std::string>{}});
    putOptional(object, "c", std::optional<std::map<std::string, std::string>>{{{"k", "v"}}});
    EXPECT_EQ(write(object), R"({"b":[],"c":{"k":"v"}})");
}

}  // namespace
}  // namespace tarnix::json
