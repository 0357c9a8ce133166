/*
 * Checks the PDF parser on short texts, without a whole file: which value comes out, at which byte
 * the parser stops, and which error broken input raises. Both small helpers build a parser over
 * in-memory bytes, so each case starts at offset 0. The stream tests drive the parser directly
 * because they look at its position afterwards, and the last tests cover the backward scan for
 * object numbers and the value type itself. Expected offsets are counted by hand from the input,
 * so changing a text means recounting them.
 */
#include "conversion/pdf_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion/pdf_file.h"

namespace tarnix {
namespace {

using Kind = PDFObject::Kind;

// The position is written only after a successful parse; when parsing throws, the caller's
// variable keeps its old value.
PDFObject parse(const std::string& text, int64_t* position = nullptr) {
    Bytes bytes = bytesOf(text);
    PDFParser parser(bytes);
    PDFObject value = parser.parseValue(nullptr, 0);
    if (position != nullptr) *position = parser.position;
    return value;
}

// The fallback text makes a missing exception show up as a mismatch in the comparison. Other
// exception types pass through and fail the test.
std::string parseError(const std::string& text) {
    try {
        parse(text);
    } catch (const PDFError& e) {
        return e.what();
    }
    return "no error";
}

PDFObject str(const std::string& s) { return PDFObject::string(bytesOf(s)); }

TEST(PDFParserTest, ReadsEachKindOfValue) {
    struct Case {
        std::string input;
        PDFObject expected;
        int64_t position;  // where the parser stops
    };
    // A failed longer reading falls back to the shorter one: "12 0 Rx" gives 12 and stops at 2, so
    // the rest can be read again. Twenty nines do not fit 64 bits and become a real. Octal escapes
    // keep the low eight bits, so \777 (511) gives FF, and an odd last hex digit counts as the
    // high half, so 4 gives 40. In dictionaries the later duplicate key wins and a key that is no
    // name is skipped.
    const std::vector<Case> cases = {
        {"true", PDFObject::boolean(true), 4},
        {"false ", PDFObject::boolean(false), 5},
        {"null", PDFObject::null(), 4},
        {"12 0 R", PDFObject::ref(12, 0), 6},
        {"12 0 Rx", PDFObject::integer(12), 2},
        {"12 0", PDFObject::integer(12), 2},
        {"-1 0 R", PDFObject::integer(-1), 2},
        {"1.0 0 R", PDFObject::real(1.0), 3},
        {"17", PDFObject::integer(17), 2},
        {"+5", PDFObject::integer(5), 2},
        {"4.", PDFObject::real(4.0), 2},
        {".5", PDFObject::real(0.5), 2},
        {"-.25", PDFObject::real(-0.25), 4},
        {"99999999999999999999", PDFObject::real(1e20), 20},
        {"-", PDFObject::real(0.0), 1},
        {"1.2.3", PDFObject::real(0.0), 5},
        {"--5", PDFObject::real(0.0), 1},
        {"/A#42C", PDFObject::name("ABC"), 6},
        {"/A#4", PDFObject::name("A#4"), 4},
        {"/A#ZZ", PDFObject::name("A#ZZ"), 5},
        {"/ x", PDFObject::name(""), 1},
        // Names are bytes: escapes or raw bytes that are no UTF-8 stay as they are, so two names stay two.
        {"/F#E9", PDFObject::name("F\xE9"), 5},
        {"/F#E8", PDFObject::name("F\xE8"), 5},
        {"/F\xE9\xC3 ", PDFObject::name("F\xE9\xC3"), 4},
        {"<< /F#E9 1 /F#E8 2 >>", PDFObject::dict({{"F\xE9", PDFObject::integer(1)}, {"F\xE8", PDFObject::integer(2)}}),
         21},
        {"(a(b)c)", str("a(b)c"), 7},
        {"(a\\)b)", str("a)b"), 6},
        {"(\\101\\60)", str("A0"), 9},
        {"(x\\\ny)", str("xy"), 6},
        {"(x\\\r\ny)", str("xy"), 7},
        {"(\\777\\n\\t)", str("\xFF\n\t"), 10},
        {"(abc", str("abc"), 4},
        {"<41 42 4>", str("AB\x40"), 9},
        {"<>", str(""), 2},
        {"<7", str("\x70"), 2},
        {"% note\ntrue", PDFObject::boolean(true), 11},
        {"]", PDFObject::keyword("]"), 1},
        {"BT", PDFObject::keyword("BT"), 2},
        {"obj\xC3(", PDFObject::keyword("obj\xEF\xBF\xBD"), 4},
        {"<< /A 1 /A 2 >>", PDFObject::dict({{"A", PDFObject::integer(2)}}), 15},
        {"<< 5 /B true >>", PDFObject::dict({{"B", PDFObject::boolean(true)}}), 15},
        {"<< /C 1 >x", PDFObject::dict({{"C", PDFObject::integer(1)}}), 10},
        {"[1 /N (s) [2]]", PDFObject::array({PDFObject::integer(1), PDFObject::name("N"), str("s"),
                                             PDFObject::array({PDFObject::integer(2)})}),
         14},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a position left unset cannot pass.
        int64_t position = -1;
        PDFObject value = parse(c.input, &position);
        EXPECT_EQ(value, c.expected) << c.input;
        EXPECT_EQ(position, c.position) << c.input;
    }
}

TEST(PDFParserTest, ReportsBrokenStructures) {
    EXPECT_EQ(parseError("[1 2"), "malformed PDF: unterminated array");
    EXPECT_EQ(parseError("<< /A 1"), "malformed PDF: unterminated dictionary");
    // A key without a value fails while reading the value, hence a different message from the line
    // above, where the next key or the end is missing.
    EXPECT_EQ(parseError("<< /A"), "malformed PDF: unexpected end");
    EXPECT_EQ(parseError(""), "malformed PDF: unexpected end");
    EXPECT_EQ(parseError("  % only a comment"), "malformed PDF: unexpected end");
}

TEST(PDFParserTest, NestingIsLimited) {
    PDFObject deepest = parse(std::string(256, '[') + std::string(256, ']'));
    int levels = 0;
    // Follows the first element down. The innermost array is empty, so it is counted inside the
    // branch: the break skips the loop's own increment, and going on would dereference null. 255
    // passes plus that one make 256.
    for (const PDFObject* v = &deepest; v->array() != nullptr; ++levels) {
        v = v->array()->empty() ? nullptr : &v->array()->front();
        if (v == nullptr) {
            ++levels;
            break;
        }
    }
    EXPECT_EQ(levels, 256);
    EXPECT_EQ(parseError(std::string(257, '[') + std::string(257, ']')), "malformed PDF: nested too deeply");
    // Nothing is closed here, so getting the nesting error rather than "unterminated array" shows
    // that the limit applies on the way down, before the input ends.
    EXPECT_EQ(parseError(std::string(100000, '[')), "malformed PDF: nested too deeply");
    std::string dicts;
    // Dictionaries count towards the same limit; without it these 300 would end in "unexpected
    // end".
    for (int i = 0; i < 300; ++i) dicts += "<< /K ";
    EXPECT_EQ(parseError(dicts), "malformed PDF: nested too deeply");
}

TEST(PDFParserTest, StreamUsesItsLengthOrEndsAtEndstream) {
    {
        // The data contains "endstream" itself; a right Length reads past it.
        Bytes bytes = bytesOf("<< /Length 13 >>\nstream\nab endstream\nendstream rest");
        PDFParser parser(bytes);
        PDFObject value = parser.parseObject(nullptr, false);
        ASSERT_NE(value.stream(), nullptr);
        // The dictionary takes 16 bytes, the line feed 1, "stream" 6 and its line feed 1, so data
        // starts at 24. The 13 bytes include the line feed before the real endstream.
        EXPECT_EQ(value.stream()->data, PDFStreamData::range(24, 37));
        EXPECT_TRUE(parser.matches(" rest"));
    }
    // Lengths that cannot be used: past the end, absent, a reference to an object these bytes do
    // not hold, and negative. The end is then found by searching for endstream.
    for (std::string dict : {"<< /Length 99 >>", "<< >>", "<< /Length 7 0 R >>", "<< /Length -3 >>"}) {
        Bytes bytes = bytesOf(dict + "stream\r\nabc\r\nendstream");
        PDFParser parser(bytes);
        PDFObject value = parser.parseObject(nullptr, false);
        ASSERT_NE(value.stream(), nullptr) << dict;
        // 8 is "stream" plus the carriage return and line feed after it.
        const int64_t start = static_cast<int64_t>(dict.size()) + 8;
        // Only "abc" counts: in the search case the line break before endstream is left out of the
        // data.
        EXPECT_EQ(value.stream()->data, PDFStreamData::range(start, start + 3)) << dict;
        EXPECT_EQ(parser.position, static_cast<int64_t>(bytes.size())) << dict;
    }
    {
        // A dictionary without "stream" after it stays a dictionary and the position stays after it.
        Bytes bytes = bytesOf("<< /A 1 >> endobj");
        PDFParser parser(bytes);
        EXPECT_EQ(parser.parseObject(nullptr, false).kind(), Kind::dict);
        EXPECT_EQ(parser.position, 10);
    }
    {
        // "stream" as the last bytes: empty data, no read past the end.
        Bytes bytes = bytesOf("<< >>stream");
        PDFParser parser(bytes);
        PDFObject value = parser.parseObject(nullptr, false);
        ASSERT_NE(value.stream(), nullptr);
        // 5 bytes of dictionary and 6 of keyword put the start at 11, which is also the size of
        // the input.
        EXPECT_EQ(value.stream()->data, PDFStreamData::range(11, 11));
    }
}

TEST(PDFParserTest, ScanNumberReadsBackwardsFromObj) {
    // Searches for the first "obj", so a sample must not contain these letters earlier.
    auto at = [](const std::string& text) {
        Bytes bytes = bytesOf(text);
        return PDFFile::scanNumber(static_cast<int64_t>(text.find("obj")), bytes);
    };
    EXPECT_EQ(at("7 0 obj"), std::make_pair(int64_t{7}, int64_t{0}));
    EXPECT_EQ(at("x\n12  3\r\nobj"), std::make_pair(int64_t{12}, int64_t{3}));
    EXPECT_EQ(at(">1 0 obj"), std::make_pair(int64_t{1}, int64_t{0}));
    // White space is required between the generation and "obj".
    EXPECT_EQ(at("7 0obj"), std::nullopt);
    // A letter touching the object number spoils it, while the delimiter ">" above may touch it.
    EXPECT_EQ(at("x7 0 obj"), std::nullopt);
    // Eleven digits are refused rather than cut down to a shorter number.
    EXPECT_EQ(at("12345678901 0 obj"), std::nullopt);
    EXPECT_EQ(at("7 %c\n0 obj"), std::nullopt);
    EXPECT_EQ(at(" obj"), std::nullopt);
    EXPECT_EQ(at("obj"), std::nullopt);
}

TEST(PDFObjectTest, AccessorsAndEquality) {
    // Reals are cut towards zero, not rounded down: -2.9 gives -2. A value outside the 64-bit
    // range gives nothing.
    EXPECT_EQ(PDFObject::real(2.9).intValue(), 2);
    EXPECT_EQ(PDFObject::real(-2.9).intValue(), -2);
    EXPECT_EQ(PDFObject::real(1e300).intValue(), std::nullopt);
    EXPECT_EQ(PDFObject::name("2").intValue(), std::nullopt);
    EXPECT_EQ(PDFObject::integer(3).number(), 3.0);
    // Equality compares the kind as well, so equal numbers or equal spellings of different kinds
    // differ.
    EXPECT_NE(PDFObject::integer(1), PDFObject::real(1.0));
    EXPECT_NE(PDFObject::name("Tj"), PDFObject::keyword("Tj"));
    EXPECT_NE(PDFStreamData::range(0, 3), PDFStreamData::bytes(bytesOf("abc")));
    PDFObject stream = PDFObject::stream({{"Type", PDFObject::name("XObject")}}, PDFStreamData::range(1, 2));
    // A stream answers dict() too, so a non-null dict() alone does not prove that a value is a
    // plain dictionary.
    ASSERT_NE(stream.dict(), nullptr);
    EXPECT_EQ(*stream.dict()->at("Type").name(), "XObject");
    EXPECT_EQ(stream.array(), nullptr);
    // These messages stand without the "malformed PDF:" prefix that the parse errors carry.
    EXPECT_EQ(PDFError::unsupportedFilter("DCTDecode").message(), "unsupported PDF filter DCTDecode");
    EXPECT_EQ(PDFError::notPDF().message(), "not a PDF");
    EXPECT_EQ(PDFError::encrypted().message(), "the PDF is encrypted");
}

}  // namespace
}  // namespace tarnix
