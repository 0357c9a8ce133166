// Tests of the IPP message model: lookups, constructors, accessors, dates, rendering, equality.
#include "wire/ipp_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono;

// Tests the message model on values built in memory, without encoding or decoding bytes. Each test
// builds its own data, and several take the shared message with two printer groups, whose layout
// they rely on. Value behaviour is mostly checked through tables of rows, where a new case is one
// more line. The helper here turns calendar fields into a time point for the date test; it counts
// from sys_days, which is in UTC, so the results do not depend on the machine's time zone.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, milliseconds ms = {}) {
    return sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s} + ms;
}

// Holds one operation group and two printer groups, with four attributes in all. The name
// printer-name occurs in both printer groups and only-in-second just in the later one, which tells
// a search of the first group from a search across groups. Tests rely on the group order and on
// the request ID 7.
IPPMessage messageWithTwoPrinterGroups() {
    return IPPMessage{2, 0, 0x000B, 7,
                      {IPPAttributeGroup(IPPGroupTag::operation, {IPPAttribute("attributes-charset", IPPValue::charset("utf-8"))}),
                       IPPAttributeGroup(IPPGroupTag::printer, {IPPAttribute("printer-name", IPPValue::name("First"))}),
                       IPPAttributeGroup(IPPGroupTag::printer,
                                         {IPPAttribute("printer-name", IPPValue::name("Second")),
                                          IPPAttribute("only-in-second", IPPValue::integer(1))})}};
}

// Lookup by tag settles on the first matching group and does not go on to later ones.
TEST(IPPMessageTest, GroupReturnsTheFirstGroupWithTheTag) {
    IPPMessage message = messageWithTwoPrinterGroups();
    const IPPAttributeGroup* printer = message.group(IPPGroupTag::printer);
    // Has to be fatal, since the next line dereferences the pointer.
    ASSERT_NE(printer, nullptr);
    EXPECT_EQ((*printer)["printer-name"]->value()->stringValue(), "First");
    EXPECT_EQ(message.group(IPPGroupTag::job), nullptr);
    ASSERT_NE(message.attribute("printer-name", IPPGroupTag::printer), nullptr);
    EXPECT_EQ(message.attribute("printer-name", IPPGroupTag::printer)->value()->stringValue(), "First");
    // The attribute exists, but in the second printer group. The search ends with the first
    // printer group, so the answer is null.
    EXPECT_EQ(message.attribute("only-in-second", IPPGroupTag::printer), nullptr);
    EXPECT_EQ(message.attribute("printer-name", IPPGroupTag::job), nullptr);
    // Mutable access changes the message in place.
    message.group(IPPGroupTag::printer)->attributes.clear();
    // Index 1 is the first printer group. Seeing it empty shows that group() pointed into the
    // message and not at a copy.
    EXPECT_TRUE(message.groups[1].attributes.empty());
}

// Groups are joined in message order, and attributes keep their order within a group: 1 + 1 + 2
// gives 4. The repeated printer-name stays in twice.
TEST(IPPMessageTest, AllAttributesConcatenatesGroupsWithDuplicates) {
    IPPMessage message = messageWithTwoPrinterGroups();
    std::vector<IPPAttribute> all = message.allAttributes();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].name, "attributes-charset");
    EXPECT_EQ(all[1].name, "printer-name");
    EXPECT_EQ(all[2].name, "printer-name");
    EXPECT_EQ(all[3].name, "only-in-second");
}

TEST(IPPMessageTest, AttributesOfGroupsJoinsOnlyTheGroupsWithTheTag) {
    const IPPMessage message = messageWithTwoPrinterGroups();
    const std::vector<IPPAttribute> printer = message.attributesOfGroups(IPPGroupTag::printer);
    // One attribute from the first printer group and two from the second, in that order.
    ASSERT_EQ(printer.size(), 3u);
    EXPECT_EQ(printer[0].value()->stringValue(), "First");
    EXPECT_EQ(printer[1].value()->stringValue(), "Second");
    EXPECT_EQ(printer[2].name, "only-in-second");
    EXPECT_EQ(message.attributesOfGroups(IPPGroupTag::operation).size(), 1u);
    // A tag without groups gives an empty list, where group() gives null.
    EXPECT_TRUE(message.attributesOfGroups(IPPGroupTag::job).empty());
    // The joined list answers the first of a name across the groups, which group() alone does not see.
    ASSERT_NE(firstAttribute(printer, "only-in-second"), nullptr);
    // When a name repeats across groups, the earlier group wins, because the joined list keeps the
    // group order.
    EXPECT_EQ(firstAttribute(printer, "printer-name")->value()->stringValue(), "First");
}

TEST(IPPMessageTest, VersionString) {
    IPPMessage message;
    message.majorVersion = 1;
    message.minorVersion = 1;
    EXPECT_EQ(message.versionString(), "1.1");
    message.majorVersion = 2;
    message.minorVersion = 0;
    EXPECT_EQ(message.versionString(), "2.0");
    // The parts must print as decimal numbers, not as characters, and with all their digits: 255
    // and 10 give 255.10.
    message.majorVersion = 255;
    message.minorVersion = 10;
    EXPECT_EQ(message.versionString(), "255.10");
}

// Names match by exact case and full length, so neither Media nor the prefix medi finds media. Of
// two attributes with the same name, the first is returned.
TEST(IPPAttributeGroupTest, SubscriptFindsTheFirstExactName) {
    IPPAttributeGroup group(IPPGroupTag::job, {IPPAttribute("media", IPPValue::keyword("iso_a4_210x297mm")),
                                               IPPAttribute("media", IPPValue::keyword("na_letter_8.5x11in"))});
    ASSERT_NE(group["media"], nullptr);
    EXPECT_EQ(group["media"]->value()->stringValue(), "iso_a4_210x297mm");
    EXPECT_EQ(group["Media"], nullptr);
    EXPECT_EQ(group["medi"], nullptr);
    // Compares pointers: both forms of lookup must return the same stored attribute, not just
    // equal ones.
    EXPECT_EQ(group.attribute("media"), group["media"]);
}

// The list holds x-dimension twice with different values, so a search that returned the last match
// would be noticed.
TEST(IPPAttributeGroupTest, FirstAttributeOfAListIsTheFirstExactName) {
    std::vector<IPPAttribute> members = {IPPAttribute("x-dimension", IPPValue::integer(21000)),
                                         IPPAttribute("y-dimension", IPPValue::integer(29700)),
                                         IPPAttribute("x-dimension", IPPValue::integer(1))};
    // The expected result is an address inside the list above, which makes this a check of
    // identity. The list must not grow or shrink while the cases are in use, or the pointers would
    // dangle.
    struct Case {
        const char* name;
        const IPPAttribute* found;
    };
    const Case cases[] = {{"x-dimension", &members[0]}, {"y-dimension", &members[1]}, {"X-Dimension", nullptr},
                          {"x-dim", nullptr},           {"", nullptr}};
    for (const auto& c : cases) {
        // The const view selects the const overload; the next line runs the same case through the
        // mutable one.
        EXPECT_EQ(firstAttribute(std::as_const(members), c.name), c.found) << c.name;
        EXPECT_EQ(firstAttribute(members, c.name), c.found) << c.name;
    }
    // Passing a temporary works here because the result is null. A match would point into a list
    // that is gone after the statement.
    EXPECT_EQ(firstAttribute(std::vector<IPPAttribute>{}, "x-dimension"), nullptr);
    // The mutable form changes the list in place.
    firstAttribute(members, "x-dimension")->values = {IPPValue::integer(5)};
    // Reads through the list itself, to show that the assignment reached the stored element.
    EXPECT_EQ(members[0].value()->intValue(), 5);
}

// Covers the four ways in: no attribute, an attribute without values, one with text, and one whose
// value is not text.
TEST(IPPAttributeGroupTest, FirstValueTextIsTheTextOfTheFirstValueOnly) {
    IPPAttribute noValues("job-name", IPPValue::keyword("x"));
    // The attribute is built with a value and then emptied, so the attribute exists but has no
    // first value.
    noValues.values.clear();
    const IPPAttribute twoValues("document-format",
                                 {IPPValue::keyword("application/pdf"), IPPValue::keyword("image/urf")});
    const IPPAttribute number("copies", IPPValue::integer(2));
    // Null is accepted, so the result of a lookup can be passed on without a check in between.
    EXPECT_EQ(firstValueText(nullptr), std::nullopt);
    EXPECT_EQ(firstValueText(&noValues), std::nullopt);
    EXPECT_EQ(firstValueText(&twoValues), "application/pdf");
    // Numbers are not converted: an integer 2 gives no text instead of "2".
    EXPECT_EQ(firstValueText(&number), std::nullopt);
}

TEST(IPPAttributeTest, ConstructorsAndFirstValue) {
    IPPAttribute none("empty", std::vector<IPPValue>{});
    // An attribute may hold no values, and value() is then null, so callers need to check before
    // they dereference it.
    EXPECT_EQ(none.value(), nullptr);
    IPPAttribute one("copies", IPPValue::integer(2));
    ASSERT_EQ(one.values.size(), 1u);
    EXPECT_EQ(one.value()->intValue(), 2);
    IPPAttribute many("sides", {IPPValue::keyword("one-sided"), IPPValue::keyword("two-sided-long-edge")});
    ASSERT_EQ(many.values.size(), 2u);
    // With several values, value() gives the first; the others are reached through values.
    EXPECT_EQ(many.value()->stringValue(), "one-sided");
}

// Each shorthand must equal the general string() constructor called with the same tag and text, so
// the two ways of building a value can be mixed.
TEST(IPPValueTest, ConvenienceConstructorsCarryTheirTags) {
    struct Row {
        IPPValue value;
        IPPValueTag tag;
    };
    const Row rows[] = {
        {IPPValue::keyword("k"), IPPValueTag::keyword},
        {IPPValue::name("n"), IPPValueTag::nameWithoutLanguage},
        {IPPValue::text("t"), IPPValueTag::textWithoutLanguage},
        {IPPValue::uri("ipp://h/"), IPPValueTag::uri},
        {IPPValue::uriScheme("ipps"), IPPValueTag::uriScheme},
        {IPPValue::charset("utf-8"), IPPValueTag::charset},
        {IPPValue::naturalLanguage("en"), IPPValueTag::naturalLanguage},
        {IPPValue::mimeMediaType("application/pdf"), IPPValueTag::mimeMediaType},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tag.name());
        EXPECT_EQ(row.value.kind(), IPPValue::Kind::string);
        // Fatal, because the next line dereferences the result.
        ASSERT_NE(row.value.as<IPPValue::String>(), nullptr);
        EXPECT_EQ(row.value.as<IPPValue::String>()->tag, row.tag);
        // tag() gives the raw wire byte, while the tag stored in the string case is the typed
        // form, hence the rawValue() call.
        EXPECT_EQ(row.value.tag(), row.tag.rawValue());
        EXPECT_EQ(row.value, IPPValue::string(row.tag, *row.value.stringValue()));
    }
}

// An accessor asked about the wrong kind of value gives an empty optional or a null pointer; it
// neither converts nor throws.
TEST(IPPValueTest, AccessorsAnswerOnlyForTheirCases) {
    EXPECT_EQ(IPPValue::keyword("one-sided").stringValue(), "one-sided");
    // Text with a language gives the text alone, without the language.
    EXPECT_EQ(IPPValue::stringWithLanguage(IPPValueTag::textWithLanguage, "fr", "Rapport").stringValue(), "Rapport");
    EXPECT_FALSE(IPPValue::integer(1).stringValue());
    EXPECT_EQ(IPPValue::integer(-7).intValue(), -7);
    // Integers and enumerations share intValue(), although they are different kinds and do not
    // compare equal.
    EXPECT_EQ(IPPValue::enumeration(5).intValue(), 5);
    EXPECT_FALSE(IPPValue::boolean(true).intValue());
    EXPECT_FALSE(IPPValue::range(1, 2).intValue());
    // Compares the optional with false, which an empty optional does not equal, so this checks
    // that a value is present and that it is false. The EXPECT_FALSE on the next line checks that
    // there is none.
    EXPECT_EQ(IPPValue::boolean(false).boolValue(), false);
    EXPECT_FALSE(IPPValue::integer(1).boolValue());
    IPPValue collection = IPPValue::collection({IPPAttribute("x-dimension", IPPValue::integer(100))});
    ASSERT_NE(collection.collectionValue(), nullptr);
    EXPECT_EQ(collection.collectionValue()->at(0).name, "x-dimension");
    EXPECT_EQ(IPPValue::keyword("x").collectionValue(), nullptr);
    // Resolution and range both carry numbers, but as() goes by the kind held and gives null for
    // the other one.
    EXPECT_EQ(IPPValue::resolution(1, 2, 3).as<IPPValue::Range>(), nullptr);
}

// The expected tags are written as plain bytes and not through the named constants, so a changed
// constant shows up here. Kind and tag are checked apart, because one kind can cover many tags:
// the string case takes its tag from the value, as 0x45 for a URI.
TEST(IPPValueTest, WireTagOfEveryCase) {
    struct Row {
        IPPValue value;
        uint8_t tag;
        IPPValue::Kind kind;
    };
    const Row rows[] = {
        {IPPValue::integer(1), 0x21, IPPValue::Kind::integer},
        {IPPValue::boolean(true), 0x22, IPPValue::Kind::boolean},
        {IPPValue::enumeration(3), 0x23, IPPValue::Kind::enumeration},
        {IPPValue::uri("ipp://x/"), 0x45, IPPValue::Kind::string},
        {IPPValue::stringWithLanguage(IPPValueTag::nameWithLanguage, "en", "n"), 0x36,
         IPPValue::Kind::stringWithLanguage},
        {IPPValue::octetString({1, 2}), 0x30, IPPValue::Kind::octetString},
        {IPPValue::dateTime(Bytes(11, 0)), 0x31, IPPValue::Kind::dateTime},
        {IPPValue::dpi(300), 0x32, IPPValue::Kind::resolution},
        {IPPValue::range(1, 5), 0x33, IPPValue::Kind::range},
        {IPPValue::collection({}), 0x34, IPPValue::Kind::collection},
        {IPPValue::outOfBand(IPPValueTag::unknown), 0x12, IPPValue::Kind::outOfBand},
        {IPPValue::unknownTag(0x7F, {}), 0x7F, IPPValue::Kind::unknownTag},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.debugText());
        EXPECT_EQ(row.value.tag(), row.tag);
        EXPECT_EQ(row.value.kind(), row.kind);
    }
}

// With one argument the same figure serves both directions, and the unit is 3, dots per inch.
// dpi(300) therefore equals resolution(300, 300, 3).
TEST(IPPValueTest, DpiRepeatsXWhenYIsAbsent) {
    IPPValue value = IPPValue::dpi(300);
    ASSERT_NE(value.as<IPPValue::Resolution>(), nullptr);
    EXPECT_EQ(*value.as<IPPValue::Resolution>(), (IPPValue::Resolution{300, 300, 3}));
    EXPECT_EQ(value.debugText(), "300x300dpi");
    EXPECT_EQ(IPPValue::dpi(300, 600), IPPValue::resolution(300, 600, 3));
    EXPECT_EQ(IPPValue::resolution(300, 300, 4).debugText(), "300x300dpcm");
    // Rendering does not reject a unit it has no name for: 7 prints the same suffix as 4.
    EXPECT_EQ(IPPValue::resolution(300, 300, 7).debugText(), "300x300dpcm");
}

TEST(IPPValueTest, DateIsTheElevenOctetsOfRFC2579InUTC) {
    // The year comes first as two big-endian bytes: 2025 is 0x07E9. After month, day, hour, minute
    // and second come the tenths, so 750 ms gives 7. The last three bytes are a plus sign (0x2B)
    // and a zero offset in hours and minutes.
    EXPECT_EQ(IPPValue::date(utc(2025, 1, 1, 0, 0, 0, milliseconds{750})),
              IPPValue::dateTime({0x07, 0xE9, 0x01, 0x01, 0x00, 0x00, 0x00, 0x07, 0x2B, 0x00, 0x00}));
    // Tenths are cut off, not rounded: 999 ms gives 9. Rounding up would need a carry through the
    // seconds, since the time is already at 59.
    EXPECT_EQ(IPPValue::date(utc(2025, 12, 15, 14, 30, 59, milliseconds{999})).debugText(),
              "<dateTime 07e90c0f0e1e3b092b0000>");
    // A leap day: 29 February is 0x02 0x1D.
    EXPECT_EQ(IPPValue::date(utc(2024, 2, 29, 23, 59, 1)),
              IPPValue::dateTime({0x07, 0xE8, 0x02, 0x1D, 0x17, 0x3B, 0x01, 0x00, 0x2B, 0x00, 0x00}));
    EXPECT_EQ(IPPValue::date(system_clock::time_point{}),
              IPPValue::dateTime({0x07, 0xB2, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2B, 0x00, 0x00}));
    // Before 1970 the fraction still counts forward from the whole second.
    EXPECT_EQ(IPPValue::date(utc(1969, 12, 31, 23, 59, 59, milliseconds{500})),
              IPPValue::dateTime({0x07, 0xB1, 0x0C, 0x1F, 0x17, 0x3B, 0x3B, 0x05, 0x2B, 0x00, 0x00}));
}

// Fixes the exact text for each kind of value, which other tests compare against, so a change of
// format shows up in more places than this one.
TEST(IPPValueTest, DebugTextOfEveryKind) {
    struct Row {
        IPPValue value;
        const char* text;
    };
    // The rows include edge cases: the smallest 32-bit integer, empty text, a date of only 8
    // octets, which is printed as it is, and a range of negative numbers, where -5 to -1 reads
    // -5--1. In collections, members are separated by spaces and the values of one member by
    // commas; a member without values keeps its name and equals sign.
    const Row rows[] = {
        {IPPValue::integer(3), "3"},
        {IPPValue::integer(-42), "-42"},
        {IPPValue::integer(INT32_MIN), "-2147483648"},
        {IPPValue::enumeration(5), "5"},
        {IPPValue::boolean(true), "true"},
        {IPPValue::boolean(false), "false"},
        {IPPValue::keyword("one-sided"), "one-sided"},
        {IPPValue::text(""), ""},
        {IPPValue::stringWithLanguage(IPPValueTag::textWithLanguage, "en", "Report"), "Report [en]"},
        {IPPValue::stringWithLanguage(IPPValueTag::nameWithLanguage, "fr", "Rapport"), "Rapport [fr]"},
        {IPPValue::octetString(Bytes(16, 0xAB)), "<16 octets>"},
        {IPPValue::octetString({}), "<0 octets>"},
        {IPPValue::dateTime({0x07, 0xE9, 0x0C, 0x0F, 0x0E, 0x1E, 0x00, 0x00, 0x2B, 0x00, 0x00}),
         "<dateTime 07e90c0f0e1e00002b0000>"},
        {IPPValue::dateTime({0x07, 0xE9, 0x0C, 0x0F, 0x0E, 0x1E, 0x00, 0x00}), "<dateTime 07e90c0f0e1e0000>"},
        {IPPValue::dpi(600), "600x600dpi"},
        {IPPValue::resolution(-1, 2, 4), "-1x2dpcm"},
        {IPPValue::range(1, 100), "1-100"},
        {IPPValue::range(-5, -1), "-5--1"},
        {IPPValue::collection({}), "{}"},
        {IPPValue::collection({IPPAttribute("media-size", IPPValue::collection({
                                                              IPPAttribute("x-dimension", IPPValue::integer(100)),
                                                              IPPAttribute("y-dimension", IPPValue::integer(200)),
                                                          })),
                               IPPAttribute("media-type", IPPValue::keyword("stationery"))}),
         "{media-size={x-dimension=100 y-dimension=200} media-type=stationery}"},
        {IPPValue::collection({IPPAttribute("empty", std::vector<IPPValue>{}),
                               IPPAttribute("list", {IPPValue::integer(1), IPPValue::integer(2)})}),
         "{empty= list=1,2}"},
        {IPPValue::outOfBand(IPPValueTag::noValue), "<noValue>"},
        {IPPValue::outOfBand(IPPValueTag::unsupported), "<unsupported>"},
        {IPPValue::outOfBand(IPPValueTag::unknown), "<unknown>"},
        {IPPValue::outOfBand(IPPValueTag::notSettable), "<notSettable>"},
        {IPPValue::outOfBand(IPPValueTag::deleteAttribute), "<deleteAttribute>"},
        {IPPValue::outOfBand(IPPValueTag::adminDefine), "<adminDefine>"},
        {IPPValue::unknownTag(0x7F, Bytes(6, 0)), "<tag 0x7f, 6 octets>"},
        {IPPValue::unknownTag(0x11, {}), "<tag 0x11, 0 octets>"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.value.debugText(), row.text);
        // The text must stay on one line, which holds for rows added later too.
        EXPECT_EQ(row.value.debugText().find('\n'), std::string::npos);
    }
}

// The pairs mostly differ in a single respect, so a failing line names the part that the
// comparison missed.
TEST(IPPValueTest, EqualityComparesCaseTagAndPayload) {
    EXPECT_NE(IPPValue::keyword("a"), IPPValue::name("a"));
    // The same number under another kind is a different value.
    EXPECT_NE(IPPValue::integer(3), IPPValue::enumeration(3));
    EXPECT_EQ(IPPValue::integer(3), IPPValue::integer(3));
    EXPECT_NE(IPPValue::stringWithLanguage(IPPValueTag::textWithLanguage, "en", "x"),
              IPPValue::stringWithLanguage(IPPValueTag::textWithLanguage, "de", "x"));
    EXPECT_NE(IPPValue::stringWithLanguage(IPPValueTag::textWithLanguage, "en", "x"),
              IPPValue::stringWithLanguage(IPPValueTag::nameWithLanguage, "en", "x"));
    EXPECT_NE(IPPValue::resolution(300, 300, 3), IPPValue::resolution(300, 300, 4));
    // The same octets, but one is a plain octet string and the other a date.
    EXPECT_NE(IPPValue::octetString({1}), IPPValue::dateTime({1}));
    EXPECT_NE(IPPValue::outOfBand(IPPValueTag::noValue), IPPValue::outOfBand(IPPValueTag::unknown));
    EXPECT_EQ(IPPValue::collection({IPPAttribute("a", IPPValue::integer(1))}),
              IPPValue::collection({IPPAttribute("a", IPPValue::integer(1))}));
    EXPECT_NE(IPPValue::collection({IPPAttribute("a", IPPValue::integer(1))}),
              IPPValue::collection({IPPAttribute("b", IPPValue::integer(1))}));
    EXPECT_NE(IPPValue::unknownTag(0x7F, {1}), IPPValue::unknownTag(0x7E, {1}));
    // The order of values counts: 1,2 is not equal to 2,1.
    EXPECT_NE(IPPAttribute("a", {IPPValue::integer(1), IPPValue::integer(2)}),
              IPPAttribute("a", {IPPValue::integer(2), IPPValue::integer(1)}));
    EXPECT_NE(IPPAttributeGroup(IPPGroupTag::job), IPPAttributeGroup(IPPGroupTag::printer));
    IPPMessage a = messageWithTwoPrinterGroups();
    IPPMessage b = a;
    EXPECT_EQ(a, b);
    // The shared message has request ID 7, so this is the only difference between the two copies.
    b.requestID = 8;
    EXPECT_NE(a, b);
}

TEST(IPPValueTest, CopiesAreDeep) {
    IPPValue original = IPPValue::collection({IPPAttribute("a", IPPValue::keyword("x"))});
    IPPValue copy = original;
    // Changes a value inside the nested member list of the copy. If both objects shared that list,
    // the original would read {a=y} as well.
    copy.as<IPPValue::Collection>()->members[0].values[0] = IPPValue::keyword("y");
    EXPECT_EQ(original.debugText(), "{a=x}");
    EXPECT_EQ(copy.debugText(), "{a=y}");
    IPPValue moved = std::move(copy);
    // After the move only the new object is read, as the source may be left in another state.
    EXPECT_EQ(moved.debugText(), "{a=y}");
}

// The stream operators matter to the tests as well: GoogleTest uses them to print both sides of a
// failed comparison.
TEST(IPPMessageTest, PrintsForLogsAndTestFailures) {
    std::ostringstream out;
    IPPMessage message{1, 1, 2, 7,
                       {IPPAttributeGroup(IPPGroupTag::job, {IPPAttribute("sides", {IPPValue::keyword("one-sided"),
                                                                                    IPPValue::keyword("x")}),
                                                             IPPAttribute("copies", IPPValue::integer(2))})}};
    out << message;
    // The code prints as a plain number, because the same field holds an operation in a request
    // and a status in a response, and the number alone does not tell which.
    EXPECT_EQ(out.str(), "IPP 1.1 code 2 request 7 job {sides=one-sided,x copies=2}");
    std::ostringstream codes;
    // Each code type prints its own name, in the spelling that belongs to it: Print-Job for an
    // operation, lower case with hyphens for statuses and states, and camel case for tags.
    codes << IPPOperation(IPPOperation::printJob) << ' ' << IPPStatus(IPPStatus::serverErrorBusy) << ' '
          << IPPJobState(IPPJobState::pendingHeld) << ' ' << IPPPrinterState(IPPPrinterState::stopped) << ' '
          << IPPValueTag(IPPValueTag::noValue) << ' ' << IPPGroupTag(IPPGroupTag::eventNotification);
    EXPECT_EQ(codes.str(), "Print-Job server-error-busy pending-held stopped noValue eventNotification");
}

}  // namespace
}  // namespace tarnix
