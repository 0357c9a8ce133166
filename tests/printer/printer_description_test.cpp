/*
 * Checks that a PrinterDescription, made once from a configuration and optional capabilities,
 * gives the same answers as building and filtering the attributes anew for a request. The
 * comparison runs over combinations of capabilities, contexts and requested names, both on
 * attribute lists and on encoded bytes. For the bytes, decodedWire() puts the description's output
 * into a complete message and decodes it. A second test covers matches(), which tells whether a
 * description still fits given formats and capabilities.
 */
#include "printer/printer_description.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "printer/printer_attributes_support.h"
#include "wire/ipp_codec.h"

namespace tarnix {
namespace {

using namespace testing_support;
namespace PA = PrinterAttributes;
using Requested = std::optional<std::vector<std::string>>;

// The description writes only the attributes, so the header, the group tag and the end tag have to
// be put around them here before the decoder can read the result.
std::vector<IPPAttribute> decodedWire(const PrinterDescription& description, const PrinterContext& context,
                                      const Requested& requested) {
    IPPMessage empty{.majorVersion = 2, .minorVersion = 0, .code = 0, .requestID = 1, .groups = {}};
    Bytes wire = IPPEncoder::encode(empty);
    // An encoded message without groups ends in the end tag. It has to go first, or the printer
    // group would follow the end of the message.
    wire.pop_back();
    wire.push_back(IPPGroupTag(IPPGroupTag::printer).rawValue());
    description.encode(context, requested, wire);
    wire.push_back(IPPGroupTag(IPPGroupTag::end).rawValue());
    auto decoded = IPPDecoder::decode(wire).message;
    const auto* group = decoded.group(IPPGroupTag::printer);
    return group ? group->attributes : std::vector<IPPAttribute>{};
}

// What the description answers is what building the attributes for the request answers, in every request
// shape and for contexts that differ in each fact: attributes that follow the request are never frozen.
TEST(PrinterDescription, AnswersAsTheAttributesBuiltForEachRequest) {
    auto config = referencePrinter();
    // Raster and a password bring in the attributes that depend on them, so the comparison covers
    // those as well.
    config.documentFormats.push_back("image/pwg-raster");
    config.requiresPassword = true;
    // The second case supplies printer-state itself, although the context also sets a state, so
    // the comparison shows whether both paths settle that overlap alike.
    const std::vector<std::optional<std::vector<IPPAttribute>>> capabilityCases{
        std::nullopt,
        std::vector<IPPAttribute>{IPPAttribute("printer-state", IPPValue::enumeration(5)),
                                  IPPAttribute("color-supported", IPPValue::boolean(false)),
                                  IPPAttribute("media-supported", IPPValue::keyword("iso_a4_210x297mm"))},
    };
    // Covers no request at all, an empty one, group names, single attributes and an unknown name.
    // Requests with and without media-col-database are both present, so its handling beside a
    // group name is compared too.
    const std::vector<Requested> requests{
        std::nullopt,
        std::vector<std::string>{},
        std::vector<std::string>{"all"},
        std::vector<std::string>{"all", "media-col-database"},
        std::vector<std::string>{"printer-state", "printer-state-reasons", "printer-uri-supported", "nonsense"},
        std::vector<std::string>{"job-template"},
        std::vector<std::string>{"printer-description", "media-col-database"},
        std::vector<std::string>{"media-col-database"},
    };
    // Every field except the start time differs from the reference context, so a value kept from
    // the wrong context would show up in the comparison.
    auto secureBusy = referenceContext();
    secureBusy.hostAndPort = "[fe80::1]:8632";
    secureBusy.secure = true;
    secureBusy.state = IPPPrinterState::processing;
    secureBusy.stateReasons = {"none", "media-low"};
    secureBusy.queuedJobCount = 4;
    secureBusy.now += std::chrono::hours(5);

    for (const auto& capabilities : capabilityCases) {
        // One description serves both contexts in turn. Building it inside the inner loop would no
        // longer reveal values that stick from the first context.
        PrinterDescription description(config, capabilities);
        for (const auto& context : {referenceContext(), secureBusy}) {
            // The reference answer: the full list is built directly and then filtered for each
            // request, without using the description.
            const auto expected = PA::all(config, context, capabilities);
            EXPECT_EQ(description.all(context), expected);
            for (const auto& requested : requests) {
                const auto filtered = PA::filter(expected, requested);
                EXPECT_EQ(description.attributes(context, requested), filtered);
                // The wire form reads back as the same attributes (those without values are not written).
                std::vector<IPPAttribute> written;
                // Drops attributes without values before comparing, because the decoded message
                // can't contain them.
                for (const auto& attribute : filtered) {
                    if (!attribute.values.empty()) written.push_back(attribute);
                }
                EXPECT_EQ(decodedWire(description, context, requested), written);
            }
        }
    }
}

TEST(PrinterDescription, MatchesOnlyTheFormatsAndCapabilitiesItWasMadeFrom) {
    auto config = referencePrinter();
    const std::vector<IPPAttribute> real{IPPAttribute("printer-state", IPPValue::enumeration(5))};
    PrinterDescription own(config, std::nullopt);
    EXPECT_TRUE(own.matches(config.documentFormats, std::nullopt));
    // An empty list and no list are treated alike, here in the argument and below in the
    // constructor.
    EXPECT_TRUE(own.matches(config.documentFormats, std::vector<IPPAttribute>{}));
    EXPECT_FALSE(own.matches(config.documentFormats, real));
    // The first of the configured formats alone isn't enough; the lists have to be equal.
    EXPECT_FALSE(own.matches({"application/pdf"}, std::nullopt));

    PrinterDescription shared(config, real);
    EXPECT_TRUE(shared.matches(config.documentFormats, real));
    EXPECT_FALSE(shared.matches(config.documentFormats, std::nullopt));
    // The attribute has the same name but the value 3 instead of 5, so the comparison must look at
    // values and not just names.
    EXPECT_FALSE(shared.matches(config.documentFormats,
                                std::vector<IPPAttribute>{IPPAttribute("printer-state", IPPValue::enumeration(3))}));
    // An empty list of capabilities is no capabilities: the own description.
    PrinterDescription emptied(config, std::vector<IPPAttribute>{});
    EXPECT_TRUE(emptied.matches(config.documentFormats, std::nullopt));
}

}  // namespace
}  // namespace tarnix
