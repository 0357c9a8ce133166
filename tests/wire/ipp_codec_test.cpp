// Tests of IPP binary encoding and decoding: wire bytes, limits, every error case.
#include "wire/ipp_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix {
namespace {

// Builds wire bytes by hand.
struct Wire {
    // The message built so far. Each method appends to it and returns the builder itself, so calls
    // can be chained. Take a copy of this field at the end of a chain that starts from a temporary
    // Wire(), because a reference would dangle.
    Bytes bytes;
    Wire& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Wire& u16(uint16_t v) {
        appendBE16(bytes, v);
        return *this;
    }
    Wire& u32(uint32_t v) {
        appendBE32(bytes, v);
        return *this;
    }
    Wire& raw(std::string_view text) {
        append(bytes, text);
        return *this;
    }
    Wire& raw(const Bytes& more) {
        append(bytes, more);
        return *this;
    }
    // Eight bytes: version 2.0, the code and the request id. The first tag after it is therefore
    // at offset 8, which is where the offsets in the failure tests start counting.
    Wire& header(uint16_t code = 0x0002, uint32_t id = 1) { return u8(2).u8(0).u16(code).u32(id); }
    // One value: tag, name with its length, value with its length.
    Wire& value(uint8_t tag, std::string_view name, const Bytes& data) {
        // Both lengths are narrowed to 16 bits while the data is written whole, so this helper
        // suits only names and values of up to 65535 bytes. A name of 65536 bytes would get the
        // length 0.
        u8(tag).u16(static_cast<uint16_t>(name.size())).raw(name);
        return u16(static_cast<uint16_t>(data.size())).raw(data);
    }
    Wire& value(uint8_t tag, std::string_view name, std::string_view text) { return value(tag, name, bytesOf(text)); }
    // A collection opens with an ordinary value entry whose value is empty. Its name is the
    // attribute's name, or empty when the collection is itself a member's value.
    Wire& begin(std::string_view name) { return value(0x34, name, Bytes{}); }
    // A member's name travels as the value of this entry, and the entry's own name field stays
    // empty. The member's values follow as separate entries, also with empty names.
    Wire& member(std::string_view name) { return value(0x4A, "", name); }
    Wire& endCollection() { return value(0x37, "", Bytes{}); }
};

Bytes int32Bytes(int32_t v) {
    Bytes out;
    // The cast keeps the two's complement bits, so -2 becomes FF FF FF FE.
    appendBE32(out, static_cast<uint32_t>(v));
    return out;
}

// Returns the error that decoding throws, so that tests can compare it as a value.
IPPDecodingError decodeError(const Bytes& data) {
    try {
        IPPDecoder::decode(data);
    } catch (const IPPDecodingError& error) {
        return error;
    }
    // Records the failure without stopping the test. The error returned next only satisfies the
    // return type; the test has failed already, even if its caller expects that very kind.
    ADD_FAILURE() << "decoding did not fail";
    return IPPDecodingError::unbalancedCollection();
}

// A collection nested `levels` deep: {level={level=...{leaf=1}}}.
IPPValue nested(int levels) {
    // Starts with the innermost collection, which counts as level one, so the loop adds levels - 1
    // wrappers. nested(1) is {leaf=1} and nested(3) is {level={level={leaf=1}}}.
    IPPValue value = IPPValue::collection({IPPAttribute("leaf", IPPValue::integer(1))});
    for (int i = 1; i < levels; ++i) value = IPPValue::collection({IPPAttribute("level", value)});
    return value;
}

IPPMessage messageWith(IPPGroupTag tag, std::vector<IPPAttribute> attributes) {
    // Version, code and id equal the defaults of Wire::header(), so the result can be compared
    // directly with bytes built by hand.
    return IPPMessage{2, 0, 0x0002, 1, {IPPAttributeGroup(tag, std::move(attributes))}};
}

TEST(IPPEncoderTest, MessageWithoutGroupsIsTheHeaderAndTheEndTag) {
    IPPMessage message{1, 1, 0x000B, 0x01020304, {}};
    Bytes bytes = IPPEncoder::encode(message);
    // Two bytes of version, two of code, four of request id in big-endian order, then the end tag
    // 0x03. That makes nine bytes, so the document offset below is 9 although no document follows.
    EXPECT_EQ(bytes, (Bytes{0x01, 0x01, 0x00, 0x0B, 0x01, 0x02, 0x03, 0x04, 0x03}));
    IPPDecoder::Result result = IPPDecoder::decode(bytes);
    EXPECT_EQ(result.message, message);
    EXPECT_EQ(result.documentOffset, 9u);
}

TEST(IPPEncoderTest, LaterValuesOfAnAttributeHaveEmptyNames) {
    IPPMessage message = messageWith(IPPGroupTag::operation, {IPPAttribute("requested-attributes",
                                                                           {IPPValue::keyword("a"),
                                                                            IPPValue::keyword("bb"),
                                                                            IPPValue::keyword("ccc")})});
    Bytes expected = Wire()
                         .header()
                         .u8(0x01)
                         .value(0x44, "requested-attributes", "a")
                         .value(0x44, "", "bb")
                         .value(0x44, "", "ccc")
                         .u8(0x03)
                         .bytes;
    EXPECT_EQ(IPPEncoder::encode(message), expected);
    IPPDecoder::Result result = IPPDecoder::decode(expected);
    ASSERT_EQ(result.message.groups.size(), 1u);
    ASSERT_EQ(result.message.groups[0].attributes.size(), 1u);
    // The two entries with empty names must be folded into the attribute before them, not turned
    // into attributes of their own.
    EXPECT_EQ(result.message.groups[0].attributes[0].values.size(), 3u);
    EXPECT_EQ(result.message, message);
}

TEST(IPPEncoderTest, EmptyAttributesWriteNothingAndEmptyGroupsTheirDelimiter) {
    IPPMessage message{2, 0, 0x0002, 1,
                       {IPPAttributeGroup(IPPGroupTag::operation, {IPPAttribute("nothing", std::vector<IPPValue>{})}),
                        IPPAttributeGroup(IPPGroupTag::job)}};
    Bytes bytes = IPPEncoder::encode(message);
    // The attribute without values leaves no trace, since a name is only written along with a
    // value. Both group delimiters, 0x01 and 0x02, are still there.
    EXPECT_EQ(bytes, Wire().header().u8(0x01).u8(0x02).u8(0x03).bytes);
    IPPMessage decoded = IPPDecoder::decode(bytes).message;
    ASSERT_EQ(decoded.groups.size(), 2u);
    // The valueless attribute does not survive the round trip, so the decoded message is checked
    // piece by piece and not compared with the original.
    EXPECT_TRUE(decoded.groups[0].attributes.empty());
    EXPECT_EQ(decoded.groups[1], IPPAttributeGroup(IPPGroupTag::job));
}

TEST(IPPEncoderTest, EndGroupsAreNotWritten) {
    IPPMessage message{2, 0, 0x0002, 1,
                       {IPPAttributeGroup(IPPGroupTag::end, {IPPAttribute("x", IPPValue::integer(1))}),
                        IPPAttributeGroup(IPPGroupTag::printer)}};
    // The group with the end tag is left out together with its attribute. Written as it stands,
    // its 0x03 would end the message before the printer group.
    EXPECT_EQ(IPPEncoder::encode(message), Wire().header().u8(0x04).u8(0x03).bytes);
}

TEST(IPPEncoderTest, SizesOfFixedLengthValues) {
    struct Row {
        IPPValue value;
        Bytes valueBytes;
    };
    // Expected value bytes without tag, name or lengths. In the resolution, 600 is 0x0258 and 300
    // is 0x012C, followed by the single byte 3. The range (1, -1) is written as given, although
    // its bounds run backwards. The language string holds two parts, each behind its own 16-bit
    // length.
    const Row rows[] = {
        {IPPValue::integer(-2), {0xFF, 0xFF, 0xFF, 0xFE}},
        {IPPValue::enumeration(9), {0, 0, 0, 9}},
        {IPPValue::boolean(true), {0x01}},
        {IPPValue::boolean(false), {0x00}},
        {IPPValue::dateTime({0x07, 0xE9, 0x01, 0x01, 0x00, 0x00, 0x00, 0x07, 0x2B, 0x00, 0x00}),
         {0x07, 0xE9, 0x01, 0x01, 0x00, 0x00, 0x00, 0x07, 0x2B, 0x00, 0x00}},
        {IPPValue::resolution(600, 300, 3), {0, 0, 0x02, 0x58, 0, 0, 0x01, 0x2C, 0x03}},
        {IPPValue::range(1, -1), {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
        {IPPValue::outOfBand(IPPValueTag::noValue), {}},
        {IPPValue::octetString({9, 8, 7}), {9, 8, 7}},
        {IPPValue::stringWithLanguage(IPPValueTag::textWithLanguage, "en", "Hi"),
         {0, 2, 'e', 'n', 0, 2, 'H', 'i'}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.debugText());
        Bytes out;
        // This overload appends a single named value to the buffer, with no message header or
        // group around it.
        IPPEncoder::encode(row.value, "n", out);
        EXPECT_EQ(out, Wire().value(row.value.tag(), "n", row.valueBytes).bytes);
        // The same value also has to survive a full round trip, so the decoder is checked against
        // each row too.
        IPPMessage message = messageWith(IPPGroupTag::job, {IPPAttribute("n", row.value)});
        EXPECT_EQ(IPPDecoder::decode(IPPEncoder::encode(message)).message, message);
    }
    Bytes dateOut;
    IPPEncoder::encode(IPPValue::date(std::chrono::system_clock::now()), "d", dateOut);
    // Tag, name length, the one-byte name, value length and 11 bytes of date: 17 in all. Only the
    // size is checked because the content depends on the current time.
    EXPECT_EQ(dateOut.size(), 1u + 2 + 1 + 2 + 11);
}

TEST(IPPEncoderTest, CollectionsFollowRFC8010) {
    IPPValue mediaCol = IPPValue::collection({
        IPPAttribute("media-size", IPPValue::collection({IPPAttribute("x-dimension", IPPValue::integer(21000))})),
        IPPAttribute("skipped", std::vector<IPPValue>{}),
        IPPAttribute("media-type", {IPPValue::keyword("stationery"), IPPValue::keyword("photo")}),
    });
    Bytes out;
    IPPEncoder::encode(mediaCol, "media-col", out);
    // The member "skipped" has no values, so not even its name is written. The inner collection
    // has an empty name because its member entry already carries "media-size", and the second
    // media-type value follows without repeating the member name.
    Bytes expected = Wire()
                         .begin("media-col")
                         .member("media-size")
                         .begin("")
                         .member("x-dimension")
                         .value(0x21, "", int32Bytes(21000))
                         .endCollection()
                         .member("media-type")
                         .value(0x44, "", "stationery")
                         .value(0x44, "", "photo")
                         .endCollection()
                         .bytes;
    EXPECT_EQ(out, expected);
    // The closing entry is a tag with two zero lengths, five bytes in total.
    EXPECT_EQ(Bytes(out.end() - 5, out.end()), (Bytes{0x37, 0, 0, 0, 0}));
    // The encoded value is bare, so a header, a job group delimiter and the end tag are put around
    // it to make a message the decoder accepts.
    IPPMessage decoded = IPPDecoder::decode(Wire().header().u8(0x02).raw(expected).u8(0x03).bytes).message;
    IPPValue withoutEmpty = IPPValue::collection({
        IPPAttribute("media-size", IPPValue::collection({IPPAttribute("x-dimension", IPPValue::integer(21000))})),
        IPPAttribute("media-type", {IPPValue::keyword("stationery"), IPPValue::keyword("photo")}),
    });
    EXPECT_EQ(decoded, messageWith(IPPGroupTag::job, {IPPAttribute("media-col", withoutEmpty)}));
}

TEST(IPPEncoderTest, NamesAndStringsAtTheSixteenBitLimit) {
    const std::string atLimit(65535, 'n');
    const std::string overLimit(65536, 'o');
    // 65535 bytes are written whole and come back unchanged.
    IPPMessage fits = messageWith(IPPGroupTag::job, {IPPAttribute(atLimit, IPPValue::text(std::string(65535, 'v')))});
    Bytes bytes = IPPEncoder::encode(fits);
    // Header, group delimiter, value tag, then name and value, each behind a two-byte length, and
    // the end tag: 131085 bytes.
    EXPECT_EQ(bytes.size(), 8u + 1 + 1 + 2 + 65535 + 2 + 65535 + 1);
    EXPECT_EQ(IPPDecoder::decode(bytes).message, fits);
    // 65536 bytes are cut to their first 65535, with the length 65535.
    IPPMessage over = messageWith(IPPGroupTag::job, {IPPAttribute(overLimit, IPPValue::keyword(std::string(65536, 'w')))});
    Bytes cut = IPPEncoder::encode(over);
    ASSERT_EQ(cut.size(), 8u + 1 + 1 + 2 + 65535 + 2 + 65535 + 1);
    // The name length follows the 8-byte header, the group delimiter and the value tag, so it sits
    // at offset 10. The name starts at 12, which puts the value length at 12 + 65535. Both must
    // state the cut size, or the decoder would lose its place.
    EXPECT_EQ(readBE16(cut.data() + 10), 65535);
    EXPECT_EQ(readBE16(cut.data() + 12 + 65535), 65535);
    IPPMessage decoded = IPPDecoder::decode(cut).message;
    const IPPAttribute& attribute = decoded.groups.at(0).attributes.at(0);
    EXPECT_EQ(attribute.name, std::string(65535, 'o'));
    EXPECT_EQ(attribute.value()->stringValue(), std::string(65535, 'w'));
}

TEST(IPPEncoderTest, CutTextMaySplitAUTF8Sequence) {
    // 65534 ASCII bytes then a two-byte é: the cut keeps only the é's first byte, which decodes to U+FFFD.
    std::string text = std::string(65534, 'a') + "\xC3\xA9";
    Bytes out;
    IPPEncoder::encode(IPPValue::text(text), "t", out);
    // The text has 65536 bytes, one too many, so exactly its last byte is dropped.
    EXPECT_EQ(out.size(), 1u + 2 + 1 + 2 + 65535);
    EXPECT_EQ(out.back(), 0xC3);
    Bytes message = Wire().header().u8(0x02).raw(out).u8(0x03).bytes;
    // The lone first byte grows into the three bytes of U+FFFD. The decoded string is thus 65537
    // bytes long, longer than the value was on the wire.
    EXPECT_EQ(IPPDecoder::decode(message).message.groups[0].attributes[0].value()->stringValue(),
              std::string(65534, 'a') + "\xEF\xBF\xBD");
}

TEST(IPPEncoderTest, TextGrownByReplacementCharactersIsCutButStaysDecodable) {
    // 30000 bad bytes become 30000 U+FFFD, 90000 bytes of text: more than a 16-bit length can say.
    Bytes data = Wire().header().u8(0x02).value(0x41, "t", Bytes(30000, 0xFF)).u8(0x03).bytes;
    IPPMessage decoded = IPPDecoder::decode(data).message;
    // Each bad byte takes three bytes as U+FFFD, so a decoded string can be longer than any value
    // the encoder can write whole.
    EXPECT_EQ(decoded.groups[0].attributes[0].value()->stringValue()->size(), 90000u);
    IPPMessage again = IPPDecoder::decode(IPPEncoder::encode(decoded)).message;
    std::string replacements;
    // 21845 characters of three bytes are exactly 65535 bytes. The cut falls between two
    // characters, and no broken sequence appears at the end.
    for (int i = 0; i < 21845; ++i) replacements += "\xEF\xBF\xBD";
    EXPECT_EQ(again.groups[0].attributes[0].value()->stringValue(), replacements);
}

TEST(IPPEncoderTest, BuffersAndLanguageStringsAtTheSixteenBitLimit) {
    // At the limit: written whole.
    IPPMessage fits = messageWith(
        IPPGroupTag::job,
        {IPPAttribute("o", IPPValue::octetString(Bytes(65535, 1))),
         IPPAttribute("u", IPPValue::unknownTag(0x7F, Bytes(65535, 2))),
         IPPAttribute("d", IPPValue::dateTime(Bytes(65535, 3))),
         IPPAttribute("l", IPPValue::stringWithLanguage(IPPValueTag::textWithLanguage, std::string(31, 'e'),
                                                        std::string(65500, 'v')))});
    // The language string fills the limit exactly: two 2-byte lengths, 31 bytes of language and
    // 65500 of text make 65535. The dateTime shows that a value of an unusual length is also
    // written and read back unchanged.
    EXPECT_EQ(IPPDecoder::decode(IPPEncoder::encode(fits)).message, fits);
    // Over it: cut to fit, so the bytes stay a well-formed message.
    IPPMessage over = messageWith(
        IPPGroupTag::job,
        {IPPAttribute("o", IPPValue::octetString(Bytes(65536, 1))),
         IPPAttribute("l", IPPValue::stringWithLanguage(IPPValueTag::textWithLanguage, std::string(31, 'e'),
                                                        std::string(65501, 'v'))),
         IPPAttribute("m", IPPValue::stringWithLanguage(IPPValueTag::nameWithLanguage, std::string(70000, 'e'),
                                                        "v"))});
    IPPMessage decoded = IPPDecoder::decode(IPPEncoder::encode(over)).message;
    const IPPAttributeGroup& group = decoded.groups.at(0);
    EXPECT_EQ(group["o"]->value()->as<IPPValue::OctetString>()->bytes.size(), 65535u);
    // With 65501 bytes of text the value would need 65536 bytes, so the text loses its last byte
    // and the language stays whole.
    EXPECT_EQ(*group["l"]->value()->as<IPPValue::StringWithLanguage>(),
              (IPPValue::StringWithLanguage{IPPValueTag::textWithLanguage, std::string(31, 'e'),
                                            std::string(65500, 'v')}));
    // The language alone is too long here. The two length fields take 4 of the 65535 bytes, which
    // leaves 65531 for the language and nothing for the text.
    EXPECT_EQ(*group["m"]->value()->as<IPPValue::StringWithLanguage>(),
              (IPPValue::StringWithLanguage{IPPValueTag::nameWithLanguage, std::string(65531, 'e'), ""}));
}

TEST(IPPDecoderTest, DocumentOffsetPointsAtTheFirstDocumentByte) {
    Bytes data = Wire().header().u8(0x01).value(0x47, "attributes-charset", "utf-8").u8(0x03).raw("%PDF\x03\x01").bytes;
    IPPDecoder::Result result = IPPDecoder::decode(data);
    // The document is the last six bytes. It contains a 0x03 of its own, which must not be
    // mistaken for the end tag: decoding stops at the first one.
    EXPECT_EQ(result.documentOffset, data.size() - 6);
    EXPECT_EQ(data[result.documentOffset], '%');
}

TEST(IPPDecoderTest, GroupsWithTheSameTagStaySeparate) {
    Bytes data = Wire()
                     .header(0x0000)
                     .u8(0x01)
                     .u8(0x02)
                     .value(0x21, "job-id", int32Bytes(1))
                     .u8(0x02)
                     .value(0x21, "job-id", int32Bytes(2))
                     .u8(0x03)
                     .bytes;
    IPPMessage message = IPPDecoder::decode(data).message;
    // The empty operation group counts as well, so the two job groups are at indexes 1 and 2.
    // Merging them would mix up the attributes of two jobs.
    ASSERT_EQ(message.groups.size(), 3u);
    EXPECT_EQ(message.groups[1].tag, IPPGroupTag::job);
    EXPECT_EQ(message.groups[2].tag, IPPGroupTag::job);
    EXPECT_EQ(message.groups[1]["job-id"]->value()->intValue(), 1);
    EXPECT_EQ(message.groups[2]["job-id"]->value()->intValue(), 2);
    EXPECT_EQ(IPPEncoder::encode(message), data);
}

TEST(IPPDecoderTest, EveryGroupDelimiterStartsAGroup) {
    Wire wire;
    wire.header();
    // 0x03 is missing from the list because it ends the message instead of starting a group.
    // Nothing follows any of these delimiters, so nine empty groups are expected.
    for (uint8_t tag : {0x01, 0x02, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}) wire.u8(tag);
    wire.u8(0x03);
    IPPMessage message = IPPDecoder::decode(wire.bytes).message;
    ASSERT_EQ(message.groups.size(), 9u);
    EXPECT_EQ(message.groups.back().tag, IPPGroupTag::system);
    EXPECT_EQ(IPPEncoder::encode(message), wire.bytes);
}

TEST(IPPDecoderTest, OutOfBandAndUnknownTagsAreKept) {
    Bytes data = Wire()
                     .header()
                     .u8(0x04)
                     .value(0x13, "printer-info", Bytes{})
                     .value(0x10, "printer-geo-location", Bytes{0xAA, 0xBB})  // value bytes dropped
                     .value(0x12, "", Bytes{})
                     .value(0x7F, "extension", Bytes{0x00, 0x00, 0x40, 0x00, 0x01, 0x02})
                     .value(0x11, "reserved", Bytes{0x05})
                     .value(0x37, "stray-end", Bytes{0x06})
                     .value(0x4B, "future", "x")
                     .u8(0x03)
                     .bytes;
    IPPMessage message = IPPDecoder::decode(data).message;
    const IPPAttributeGroup& printer = message.groups.at(0);
    // Seven values make six attributes, because the 0x12 entry has an empty name and joins
    // printer-geo-location.
    ASSERT_EQ(printer.attributes.size(), 6u);
    EXPECT_EQ(printer["printer-info"]->values, std::vector<IPPValue>{IPPValue::outOfBand(IPPValueTag::noValue)});
    EXPECT_EQ(printer["printer-geo-location"]->values,
              (std::vector<IPPValue>{IPPValue::outOfBand(IPPValueTag::unsupported),
                                     IPPValue::outOfBand(IPPValueTag::unknown)}));
    // The bytes of a 0x7F value are kept as one block, with no attempt to interpret the first
    // four.
    EXPECT_EQ(*printer["extension"]->value(), IPPValue::unknownTag(0x7F, {0x00, 0x00, 0x40, 0x00, 0x01, 0x02}));
    EXPECT_EQ(printer["extension"]->value()->debugText(), "<tag 0x7f, 6 octets>");
    EXPECT_EQ(*printer["reserved"]->value(), IPPValue::unknownTag(0x11, {0x05}));
    // An end-of-collection tag with no collection open is kept as an unknown value and does not
    // raise the unbalanced error.
    EXPECT_EQ(*printer["stray-end"]->value(), IPPValue::unknownTag(0x37, {0x06}));
    EXPECT_EQ(*printer["future"]->value(), IPPValue::unknownTag(0x4B, bytesOf("x")));
    // Re-encoding writes every kept value back; only the out-of-band bytes are gone.
    Bytes again = IPPEncoder::encode(message);
    Bytes expected = Wire()
                         .header()
                         .u8(0x04)
                         .value(0x13, "printer-info", Bytes{})
                         .value(0x10, "printer-geo-location", Bytes{})
                         .value(0x12, "", Bytes{})
                         .value(0x7F, "extension", Bytes{0x00, 0x00, 0x40, 0x00, 0x01, 0x02})
                         .value(0x11, "reserved", Bytes{0x05})
                         .value(0x37, "stray-end", Bytes{0x06})
                         .value(0x4B, "future", "x")
                         .u8(0x03)
                         .bytes;
    EXPECT_EQ(again, expected);
}

TEST(IPPDecoderTest, LanguageStrings) {
    Bytes inner = Wire().u16(2).raw("fr").u16(7).raw("Rapport").u8(0xEE).bytes;  // a trailing byte is ignored
    Bytes data = Wire().header().u8(0x02).value(0x35, "job-name", inner).u8(0x03).bytes;
    IPPValue value = *IPPDecoder::decode(data).message.groups[0]["job-name"]->value();
    EXPECT_EQ(value, IPPValue::stringWithLanguage(IPPValueTag::textWithLanguage, "fr", "Rapport"));
    EXPECT_EQ(value.debugText(), "Rapport [fr]");
    // A shortfall inside the value counts its offset from the start of the value's bytes.
    Bytes shortInner = Wire().u16(2).raw("fr").u16(9).raw("Rapport").bytes;
    // The text's length field says 9 but only 7 bytes follow. The offset 6 is where the text
    // begins: 2 bytes of length, "fr", and 2 more bytes of length.
    EXPECT_EQ(decodeError(Wire().header().u8(0x02).value(0x36, "n", shortInner).u8(0x03).bytes),
              IPPDecodingError::truncated(6));
    // A single byte cannot hold a 16-bit length. The offset names the missing second byte, not the
    // start of the field.
    EXPECT_EQ(decodeError(Wire().header().u8(0x02).value(0x36, "n", Bytes{0x00}).u8(0x03).bytes),
              IPPDecodingError::truncated(1));
}

TEST(IPPDecoderTest, InvalidUTF8BecomesReplacementCharacters) {
    Bytes data = Wire().header().u8(0x01).value(0x44, "k\xFF", Bytes{'a', 0xC0, 0xAF, 'b', 0xE2, 0x82}).u8(0x03).bytes;
    IPPMessage message = IPPDecoder::decode(data).message;
    const IPPAttribute& attribute = message.groups[0].attributes[0];
    EXPECT_EQ(attribute.name, "k\xEF\xBF\xBD");
    // 0xC0 and 0xAF are replaced one by one, while the unfinished sequence 0xE2 0x82 gives a
    // single replacement character. The "b" between them is kept.
    EXPECT_EQ(attribute.value()->stringValue(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(IPPDecoderTest, DateTimeOfOtherLengthsIsKept) {
    Bytes eight{0x07, 0xE9, 0x0C, 0x0F, 0x0E, 0x1E, 0x00, 0x00};
    Bytes data = Wire().header().u8(0x02).value(0x31, "time-at-creation", eight).u8(0x03).bytes;
    IPPValue value = *IPPDecoder::decode(data).message.groups[0].attributes[0].value();
    // Eight bytes instead of the usual eleven are no error. The value keeps its raw bytes, and its
    // debug text falls back to printing them in hex.
    EXPECT_EQ(value, IPPValue::dateTime(eight));
    EXPECT_EQ(value.debugText(), "<dateTime 07e90c0f0e1e0000>");
}

TEST(IPPDecoderTest, BooleansAreTrueForAnyNonZeroByte) {
    // The second entry has an empty name, so both booleans belong to one attribute. The original
    // 0x02 is not remembered: a true value is encoded as 0x01.
    Bytes data = Wire().header().u8(0x04).value(0x22, "b", Bytes{0x02}).value(0x22, "", Bytes{0x00}).u8(0x03).bytes;
    EXPECT_EQ(IPPDecoder::decode(data).message.groups[0].attributes[0].values,
              (std::vector<IPPValue>{IPPValue::boolean(true), IPPValue::boolean(false)}));
}

TEST(IPPDecoderTest, CollectionsSixteenDeepDecodeAndSeventeenFail) {
    IPPMessage sixteen = messageWith(IPPGroupTag::job, {IPPAttribute("deep", nested(16))});
    EXPECT_EQ(IPPDecoder::decode(IPPEncoder::encode(sixteen)).message, sixteen);
    IPPMessage seventeen = messageWith(IPPGroupTag::job, {IPPAttribute("deep", nested(17))});
    // The encoder writes seventeen levels without complaint; the depth limit is the decoder's
    // alone.
    IPPDecodingError error = decodeError(IPPEncoder::encode(seventeen));
    EXPECT_EQ(error, IPPDecodingError::nestedTooDeeply());
    EXPECT_EQ(error.description(), "Collections nested more than 16 deep");
    EXPECT_EQ(IPPDecoder::maxDepth, 16);
    // Depth counts nesting, not the number of collections: many siblings at level 16 are fine.
    IPPValue wide = nested(15);
    // The outer collection adds one level to the fifteen of each copy, so the deepest point is
    // exactly 16. With three copies there are 46 collections in the message, which would exceed a
    // limit that counted them all.
    IPPMessage siblings =
        messageWith(IPPGroupTag::job, {IPPAttribute("wide", IPPValue::collection({IPPAttribute("a", {wide, wide}),
                                                                                  IPPAttribute("b", wide)}))});
    EXPECT_EQ(IPPDecoder::decode(IPPEncoder::encode(siblings)).message, siblings);
}

TEST(IPPDecoderTest, CollectionMemberRules) {
    // A member name followed by another member name is dropped; a value without a new name joins the last member;
    // names carried by values inside the collection are ignored; begCollection and endCollection bytes are skipped.
    Bytes data = Wire()
                     .header()
                     .u8(0x02)
                     .value(0x34, "col", Bytes{0x01, 0x02})
                     .member("dropped")
                     .member("a")
                     .value(0x21, "ignored-name", int32Bytes(1))
                     .value(0x21, "", int32Bytes(2))
                     .member("")
                     .value(0x44, "", "empty-name-member")
                     .value(0x37, "", Bytes{0x09})
                     .u8(0x03)
                     .bytes;
    IPPMessage message = IPPDecoder::decode(data).message;
    // An empty member name is accepted and makes a member of its own. That differs from a group,
    // where an empty name right after the delimiter is an error.
    IPPValue expected = IPPValue::collection({IPPAttribute("a", {IPPValue::integer(1), IPPValue::integer(2)}),
                                              IPPAttribute("", IPPValue::keyword("empty-name-member"))});
    EXPECT_EQ(*message.groups[0]["col"]->value(), expected);
    // Encoding and decoding again gives the same message.
    EXPECT_EQ(IPPDecoder::decode(IPPEncoder::encode(message)).message, message);
}

TEST(IPPDecoderTest, ErrorDescriptions) {
    struct Row {
        IPPDecodingError error;
        IPPDecodingError::Kind kind;
        const char* text;
    };
    // Tags are printed as two hex digits and offsets in decimal. An empty attribute name is
    // inserted as it is, which leaves two spaces in the text.
    const Row rows[] = {
        {IPPDecodingError::truncated(42), IPPDecodingError::Kind::truncated, "IPP message truncated at byte 42"},
        {IPPDecodingError::unexpectedTag(0x0B, 8), IPPDecodingError::Kind::unexpectedTag,
         "Unexpected tag 0x0b at byte 8"},
        {IPPDecodingError::malformedValue("copies", 0x21), IPPDecodingError::Kind::malformedValue,
         "Malformed value for copies (tag 0x21)"},
        {IPPDecodingError::malformedValue("", 0x44), IPPDecodingError::Kind::malformedValue,
         "Malformed value for  (tag 0x44)"},
        {IPPDecodingError::unbalancedCollection(), IPPDecodingError::Kind::unbalancedCollection,
         "Collection without a matching end"},
        {IPPDecodingError::nestedTooDeeply(), IPPDecodingError::Kind::nestedTooDeeply,
         "Collections nested more than 16 deep"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.kind(), row.kind);
        EXPECT_EQ(row.error.description(), row.text);
        EXPECT_STREQ(row.error.what(), row.text);
        // The same text has to be reachable through the base class, for callers that catch Error
        // without knowing the decoding type.
        const Error& base = row.error;
        EXPECT_EQ(base.message(), row.text);
    }
    EXPECT_EQ(IPPDecodingError::truncated(1), IPPDecodingError::truncated(1));
    // Equality covers the details as well as the kind, so the failure tests below check offsets,
    // names and tags too. In the last of these comparisons the offset is the same and only the
    // kind differs.
    EXPECT_FALSE(IPPDecodingError::truncated(1) == IPPDecodingError::truncated(2));
    EXPECT_FALSE(IPPDecodingError::malformedValue("a", 0x21) == IPPDecodingError::malformedValue("b", 0x21));
    EXPECT_FALSE(IPPDecodingError::unexpectedTag(1, 8) == IPPDecodingError::truncated(8));
}

TEST(IPPDecoderTest, FailureCases) {
    struct Row {
        const char* what;
        Bytes data;
        IPPDecodingError error;
    };
    // Offsets count from the start of the message. A number cut short reports its first missing
    // byte: half a name length at offset 10 gives 11. A name or value cut short reports where it
    // starts: the value after "k" starts at 15. Inside a collection, running out of data where a
    // tag should come is an unbalanced collection, but running out within a value is a truncation.
    const Row rows[] = {
        {"empty", {}, IPPDecodingError::truncated(0)},
        {"five bytes", {2, 0, 0, 2, 0}, IPPDecodingError::truncated(5)},
        {"header only", Wire().header().bytes, IPPDecodingError::truncated(8)},
        {"no end tag", Wire().header().u8(0x01).bytes, IPPDecodingError::truncated(9)},
        {"value before a delimiter", Wire().header().value(0x21, "copies", int32Bytes(1)).u8(0x03).bytes,
         IPPDecodingError::unexpectedTag(0x21, 8)},
        {"empty name after a delimiter", Wire().header().u8(0x01).value(0x44, "", "x").u8(0x03).bytes,
         IPPDecodingError::malformedValue("", 0x44)},
        {"tag 0x00", Wire().header().u8(0x01).u8(0x00).bytes, IPPDecodingError::unexpectedTag(0x00, 9)},
        {"tag 0x0B", Wire().header().u8(0x0B).bytes, IPPDecodingError::unexpectedTag(0x0B, 8)},
        {"tag 0x0F", Wire().header().u8(0x02).u8(0x0F).bytes, IPPDecodingError::unexpectedTag(0x0F, 9)},
        {"short integer", Wire().header().u8(0x02).value(0x21, "copies", Bytes{0, 1}).u8(0x03).bytes,
         IPPDecodingError::malformedValue("copies", 0x21)},
        {"long enum", Wire().header().u8(0x02).value(0x23, "q", Bytes(5, 0)).u8(0x03).bytes,
         IPPDecodingError::malformedValue("q", 0x23)},
        {"long boolean", Wire().header().u8(0x02).value(0x22, "b", Bytes{1, 1}).u8(0x03).bytes,
         IPPDecodingError::malformedValue("b", 0x22)},
        {"empty boolean", Wire().header().u8(0x02).value(0x22, "b", Bytes{}).u8(0x03).bytes,
         IPPDecodingError::malformedValue("b", 0x22)},
        {"short resolution", Wire().header().u8(0x02).value(0x32, "r", Bytes(8, 0)).u8(0x03).bytes,
         IPPDecodingError::malformedValue("r", 0x32)},
        {"long range", Wire().header().u8(0x02).value(0x33, "g", Bytes(9, 0)).u8(0x03).bytes,
         IPPDecodingError::malformedValue("g", 0x33)},
        {"second value malformed",
         Wire().header().u8(0x02).value(0x21, "c", int32Bytes(1)).value(0x21, "", Bytes{1}).u8(0x03).bytes,
         IPPDecodingError::malformedValue("", 0x21)},
        {"value length past the end", Wire().header().u8(0x02).u8(0x44).u16(1).raw("k").u16(5).raw("ab").bytes,
         IPPDecodingError::truncated(15)},
        {"name length past the end", Wire().header().u8(0x02).u8(0x44).u16(10).raw("k").bytes,
         IPPDecodingError::truncated(12)},
        {"half a name length", Wire().header().u8(0x02).u8(0x44).u8(0).bytes, IPPDecodingError::truncated(11)},
        {"collection ends after a member value",
         Wire().header().u8(0x02).begin("c").member("m").value(0x21, "", int32Bytes(1)).bytes,
         IPPDecodingError::unbalancedCollection()},
        {"collection ends inside a member value",
         Wire().header().u8(0x02).begin("c").member("m").u8(0x21).u16(0).u16(4).u8(0).bytes,
         IPPDecodingError::truncated(26)},
        {"collection value without a member name",
         Wire().header().u8(0x02).begin("c").value(0x21, "x", int32Bytes(1)).endCollection().u8(0x03).bytes,
         IPPDecodingError::malformedValue("x", 0x21)},
        {"delimiter inside a collection", Wire().header().u8(0x02).begin("c").u8(0x03).u16(0).u16(0).bytes,
         IPPDecodingError::unexpectedTag(0x03, 15)},
        {"malformed member value",
         Wire().header().u8(0x02).begin("c").member("m").value(0x21, "", Bytes{1}).endCollection().u8(0x03).bytes,
         IPPDecodingError::malformedValue("", 0x21)},
    };
    for (const auto& row : rows) {
        // Names the row in the output of a failure, including one recorded inside decodeError.
        SCOPED_TRACE(row.what);
        IPPDecodingError error = decodeError(row.data);
        EXPECT_EQ(error, row.error) << error.description() << " instead of " << row.error.description();
    }
    EXPECT_EQ(decodeError(Wire().header().u8(0x02).value(0x21, "copies", Bytes{0, 1}).u8(0x03).bytes).description(),
              "Malformed value for copies (tag 0x21)");
}

TEST(ByteCursorTest, ReadsAdvanceAndShortfallsNameTheirOffset) {
    Bytes data{0x00, 0x02, 'h', 'i', 0x07};
    ByteCursor cursor(data);
    EXPECT_EQ(cursor.string16(), "hi");
    EXPECT_EQ(cursor.position(), 4u);
    try {
        // Only one byte is left, so asking for two must fail as a whole. The error names offset 4,
        // where the read began.
        cursor.bytes(2);
        ADD_FAILURE();
    } catch (const IPPDecodingError& error) {
        EXPECT_EQ(error, IPPDecodingError::truncated(4));
    }
    EXPECT_EQ(cursor.position(), 4u);  // a failed read reads nothing
    // The last byte is still readable after the failed attempt, which shows that the cursor did
    // not move.
    EXPECT_EQ(cursor.uint8(), 0x07);
    EXPECT_TRUE(cursor.atEnd());
    EXPECT_THROW(cursor.uint8(), IPPDecodingError);
    // Reading starts at index 1, so 0xDE is skipped and the result is made of AD BE EF 01, most
    // significant byte first.
    EXPECT_EQ(readUInt32(Bytes{0xDE, 0xAD, 0xBE, 0xEF, 1}, 1), 0xADBEEF01u);
    Bytes out;
    appendUInt16(out, 0xBEEF);
    appendString16(out, "ok");
    EXPECT_EQ(out, (Bytes{0xBE, 0xEF, 0x00, 0x02, 'o', 'k'}));
}

}  // namespace
}  // namespace tarnix
