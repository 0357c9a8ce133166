// Golden bytes from a real client: requests exactly as ipptool (CUPS 2.4.2) sent them, captured once by hand
// (see tests/fixtures/ipp/README.md). Each must decode to the expected message and re-encode byte for byte,
// and every prefix of it must fail cleanly with an IPPDecodingError.
#include "wire/ipp_codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tarnix {
namespace {

// Checks the IPP codec against captured request files and one response built in code. The expected
// messages are written out by hand as functions, and a table pairs each with its fixture and the
// number of document bytes that follow the message. One test compares decoding and encoding in
// both directions, one reads a request through the lookup methods, and the last decodes the
// prefixes of each input. The URI here is part of the captured bytes, so changing it breaks the
// comparisons.
const char* const kPrinterURI = "ipp://127.0.0.1:8631/ipp/print";

// A file that cannot be opened records a failure but does not end the test: the function goes on
// and returns empty bytes, which the caller then has to cope with.
Bytes readFixture(const std::string& name) {
    std::ifstream in(std::string(TARNIX_FIXTURES) + "/ipp/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    // The stream buffer iterator keeps bytes that look like white space, such as 0x0A, which a
    // formatted read would skip.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The five attributes both print requests start with; only the format differs. Their order
// matters, because the expected messages are also encoded and compared byte for byte.
std::vector<IPPAttribute> operationAttributes(std::string format) {
    return {IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
            IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")),
            IPPAttribute("printer-uri", IPPValue::uri(kPrinterURI)),
            IPPAttribute("requesting-user-name", IPPValue::name("root")),
            IPPAttribute("document-format", IPPValue::mimeMediaType(std::move(format)))};
}

// The leading numbers are major version, minor version, operation code and request ID. The
// requested-attributes entry is one attribute with two values, not two attributes of the same
// name.
IPPMessage expectedGetPrinterAttributes() {
    return IPPMessage{2, 0, 0x000B, 0x6A80,
                      {IPPAttributeGroup(IPPGroupTag::operation,
                                         {IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
                                          IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")),
                                          IPPAttribute("printer-uri", IPPValue::uri(kPrinterURI)),
                                          IPPAttribute("requested-attributes",
                                                       {IPPValue::keyword("all"),
                                                        IPPValue::keyword("media-col-database")})})}};
}

// The request ID is the one in the capture, so a fresh capture needs a new number here as well as
// a new file.
IPPMessage expectedPrintJob() {
    return IPPMessage{1, 1, 0x0002, 0x0001904D,
                      {IPPAttributeGroup(IPPGroupTag::operation, operationAttributes("application/pdf")),
                       IPPAttributeGroup(IPPGroupTag::job, {IPPAttribute("copies", IPPValue::integer(1))})}};
}

IPPMessage expectedPrintJobMediaCol() {
    // Dimensions are in hundredths of a millimetre: 10160 by 15240 is 101.6 by 152.4 mm, or 4 by 6
    // inches.
    IPPValue mediaSize = IPPValue::collection({IPPAttribute("x-dimension", IPPValue::integer(10160)),
                                               IPPAttribute("y-dimension", IPPValue::integer(15240))});
    IPPValue mediaCol = IPPValue::collection({IPPAttribute("media-size", mediaSize),
                                              IPPAttribute("media-left-margin", IPPValue::integer(0)),
                                              IPPAttribute("media-right-margin", IPPValue::integer(0)),
                                              IPPAttribute("media-top-margin", IPPValue::integer(0)),
                                              IPPAttribute("media-bottom-margin", IPPValue::integer(0))});
    // The quality has to be an enumeration: an integer 5 has another value tag and would compare
    // as different.
    return IPPMessage{1, 1, 0x0002, 0x000031C6,
                      {IPPAttributeGroup(IPPGroupTag::operation, operationAttributes("application/octet-stream")),
                       IPPAttributeGroup(IPPGroupTag::job, {IPPAttribute("media-col", mediaCol),
                                                            IPPAttribute("print-quality", IPPValue::enumeration(5))})}};
}

// Holding a function pointer means the message is built when a test calls it, not during static
// initialization.
struct Golden {
    const char* file;
    IPPMessage (*expected)();
    size_t documentBytes;  // the document ipptool sent after the message (/usr/share/cups/data/default.pdf)
};

// A new row is picked up by both the byte-for-byte test and the truncation test. A count of 0
// means the message ends the file.
const Golden kGoldens[] = {
    {"ipptool-get-printer-attributes.bin", expectedGetPrinterAttributes, 0},
    {"ipptool-print-job.bin", expectedPrintJob, 845},
    {"ipptool-print-job-media-col.bin", expectedPrintJobMediaCol, 845},
};

TEST(IPPGoldenTest, IpptoolRequestsDecodeAndReEncodeByteForByte) {
    for (const Golden& golden : kGoldens) {
        SCOPED_TRACE(golden.file);
        Bytes body = readFixture(golden.file);
        // Stops before the subtraction below could wrap around on a short or missing file; even
        // with no document, the body must not be empty.
        ASSERT_GT(body.size(), golden.documentBytes);
        IPPDecoder::Result result = IPPDecoder::decode(body);
        EXPECT_EQ(result.message, golden.expected());
        // The decoder stops after the message and reports where the document begins, so the offset
        // is the file size less 845 for the print jobs.
        EXPECT_EQ(result.documentOffset, body.size() - golden.documentBytes);
        if (golden.documentBytes > 0) {
            EXPECT_EQ(stringOf(Bytes(body.begin() + static_cast<std::ptrdiff_t>(result.documentOffset),
                                     body.begin() + static_cast<std::ptrdiff_t>(result.documentOffset) + 8)),
                      "%PDF-1.5");
        }
        // Encoding the decoded message must give back the captured bytes up to the document.
        // Encoding the handwritten message must then give the same bytes, which ties all three
        // forms together.
        Bytes encoded = IPPEncoder::encode(result.message);
        EXPECT_EQ(encoded, Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(result.documentOffset)));
        EXPECT_EQ(IPPEncoder::encode(golden.expected()), encoded);
    }
}

TEST(IPPGoldenTest, ReadingTheRequestsLikeAPrinterDoes) {
    IPPMessage job = IPPDecoder::decode(readFixture("ipptool-print-job-media-col.bin")).message;
    EXPECT_EQ(IPPOperation::describe(job.code), "Print-Job");
    EXPECT_EQ(job.versionString(), "1.1");
    EXPECT_EQ(job.attribute("printer-uri", IPPGroupTag::operation)->value()->stringValue(), kPrinterURI);
    const IPPAttribute* mediaCol = job.attribute("media-col", IPPGroupTag::job);
    ASSERT_NE(mediaCol, nullptr);
    // Comparing the rendered text checks the nested names, values and order in one step.
    EXPECT_EQ(mediaCol->value()->debugText(),
              "{media-size={x-dimension=10160 y-dimension=15240} media-left-margin=0 media-right-margin=0 "
              "media-top-margin=0 media-bottom-margin=0}");
    EXPECT_EQ(job.attribute("print-quality", IPPGroupTag::job)->value()->intValue(), 5);
}

// A response with every kind of value, to truncate as well.
Bytes richResponse() {
    // The contents only need to cover the value kinds, so the octets are filler. The job group at
    // the end is empty on purpose, to have a group without attributes among the inputs.
    IPPMessage message{
        2, 0, 0x0000, 99,
        {IPPAttributeGroup(IPPGroupTag::operation,
                           {IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
                            IPPAttribute("status-message",
                                         IPPValue::stringWithLanguage(IPPValueTag::textWithLanguage, "en", "ok"))}),
         IPPAttributeGroup(IPPGroupTag::printer,
                           {IPPAttribute("printer-resolution-supported", {IPPValue::dpi(300), IPPValue::dpi(600)}),
                            IPPAttribute("copies-supported", IPPValue::range(1, 99)),
                            IPPAttribute("color-supported", IPPValue::boolean(true)),
                            IPPAttribute("printer-state", IPPValue::enumeration(3)),
                            IPPAttribute("printer-current-time", IPPValue::dateTime(Bytes(11, 1))),
                            IPPAttribute("printer-info", IPPValue::outOfBand(IPPValueTag::noValue)),
                            IPPAttribute("printer-extension", IPPValue::unknownTag(0x7F, Bytes(6, 2))),
                            IPPAttribute("printer-uuid", IPPValue::octetString(Bytes(16, 3))),
                            IPPAttribute("media-col-database",
                                         {IPPValue::collection({IPPAttribute(
                                              "media-size",
                                              IPPValue::collection(
                                                  {IPPAttribute("x-dimension", IPPValue::integer(21000)),
                                                   IPPAttribute("y-dimension", IPPValue::integer(29700))}))}),
                                          IPPValue::collection({IPPAttribute("media-type", IPPValue::keyword("photo"))})})}),
         IPPAttributeGroup(IPPGroupTag::job)}};
    return IPPEncoder::encode(message);
}

// The whole input is decoded first to learn where its message ends. Shorter prefixes must throw,
// and longer ones must decode to the same message.
TEST(IPPGoldenTest, EveryTruncationFailsCleanly) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (const Golden& golden : kGoldens) inputs.emplace_back(golden.file, readFixture(golden.file));
    inputs.emplace_back("rich response", richResponse());
    for (const auto& [what, body] : inputs) {
        SCOPED_TRACE(what);
        const IPPDecoder::Result whole = IPPDecoder::decode(body);
        // Starts at 0, so empty input must throw too. For a print job the last 845 prefixes, from
        // the bare message up to one byte short of the file, must decode.
        for (size_t n = 0; n < body.size(); ++n) {
            std::span<const uint8_t> prefix(body.data(), n);
            if (n < whole.documentOffset) {
                try {
                    IPPDecoder::decode(prefix);
                    ADD_FAILURE() << "prefix of " << n << " bytes decoded";
                } catch (const IPPDecodingError& error) {
                    // A cut may leave a field short or a collection open, so either kind is
                    // accepted. An exception of another type is not caught here and fails the
                    // test.
                    EXPECT_TRUE(error.kind() == IPPDecodingError::Kind::truncated ||
                                error.kind() == IPPDecodingError::Kind::unbalancedCollection)
                        << n << ": " << error.description();
                    if (error.kind() == IPPDecodingError::Kind::truncated) {
                        // The offset may equal n, just past the last byte, but must not point
                        // beyond the input.
                        EXPECT_LE(error.offset(), n);
                    }
                }
            } else {
                // Cutting into the document data does not touch the message.
                IPPDecoder::Result result = IPPDecoder::decode(prefix);
                EXPECT_EQ(result.message, whole.message);
                EXPECT_EQ(result.documentOffset, whole.documentOffset);
            }
        }
    }
}

}  // namespace
}  // namespace tarnix
