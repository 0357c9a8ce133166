// Fuzz target of the IPP decoder: any input either fails with IPPDecodingError or decodes to a
// message that survives the round trip: encode, decode again, and the message is equal (and so are the bytes
// of a second encoding). Anything else aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "wire/ipp_codec.h"

namespace {

using namespace tarnix;

constexpr size_t kMaxText = 65535;
constexpr size_t kMaxLanguageAndValue = 65531;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "ipp_decoder round trip: %s %s\n", what, detail.c_str());
    std::abort();
}

bool withinLimits(const std::vector<IPPAttribute>& attributes);

// Invalid UTF-8 read from the wire becomes U+FFFD (three bytes per bad byte), so a decoded text can outgrow the
// 16-bit fields; the encoder then cuts it and the round trip cannot be exact. Only such messages are exempt.
bool withinLimits(const IPPValue& value) {
    if (auto* s = value.as<IPPValue::String>()) return s->text.size() <= kMaxText;
    if (auto* s = value.as<IPPValue::StringWithLanguage>()) {
        return s->language.size() + s->value.size() <= kMaxLanguageAndValue;
    }
    if (auto* c = value.as<IPPValue::Collection>()) return withinLimits(c->members);
    return true;
}

bool withinLimits(const std::vector<IPPAttribute>& attributes) {
    for (const auto& attribute : attributes) {
        if (attribute.name.size() > kMaxText) return false;
        for (const auto& value : attribute.values) {
            if (!withinLimits(value)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IPPDecoder::Result first;
    try {
        first = IPPDecoder::decode(std::span<const uint8_t>(data, size));
    } catch (const IPPDecodingError& error) {
        if (error.description().empty()) fail("error without text");
        return 0;
    }
    if (first.documentOffset > size) fail("document offset past the end");
    // Exercise the rendering of every value.
    size_t rendered = 0;
    for (const auto& group : first.message.groups) {
        for (const auto& attribute : group.attributes) {
            for (const auto& value : attribute.values) rendered += value.debugText().size();
        }
    }
    (void)rendered;

    Bytes encoded = IPPEncoder::encode(first.message);
    IPPDecoder::Result second;
    try {
        second = IPPDecoder::decode(encoded);
    } catch (const IPPDecodingError& error) {
        fail("re-encoded message does not decode:", error.description());
    }
    if (second.documentOffset != encoded.size()) fail("re-encoded message has trailing bytes");
    bool exact = true;
    for (const auto& group : first.message.groups) exact = exact && withinLimits(group.attributes);
    if (exact) {
        if (!(second.message == first.message)) fail("message changed in the round trip");
        if (IPPEncoder::encode(second.message) != encoded) fail("second encoding differs");
    }
    return 0;
}
