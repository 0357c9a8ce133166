// IPP binary encoding and decoding. Everything read here is hostile: every read is bounds-checked
// by ByteCursor, collections have a depth limit, and every loop consumes at least one byte per round.
#include "wire/ipp_codec.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <variant>
#include <utility>

#include "common/utf8.h"

namespace tarnix {

namespace {

constexpr uint8_t kEndOfAttributes = 0x03;
constexpr uint8_t kFirstValueTag = 0x10;
constexpr uint8_t kBegCollection = 0x34;
constexpr uint8_t kEndCollection = 0x37;
constexpr uint8_t kMemberAttrName = 0x4A;
constexpr uint8_t kExtension = 0x7F;
// A stringWithLanguage spends four bytes on its two lengths.
constexpr size_t kMaxLanguageAndValueBytes = IPPEncoder::kMaxFieldBytes - 4;
constexpr size_t kInitialCapacity = 4096;

std::string format(const char* pattern, auto... args) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, pattern, args...);
    return buffer;
}

void appendInt32(Bytes& out, int32_t value) { appendBE32(out, static_cast<uint32_t>(value)); }

int32_t readInt32(const Bytes& bytes, size_t offset) { return static_cast<int32_t>(readUInt32(bytes, offset)); }

// Appends a value length and the buffer, cut to what a 16-bit length can say.
void appendBuffer16(Bytes& out, const Bytes& bytes) {
    const size_t n = std::min(bytes.size(), IPPEncoder::kMaxFieldBytes);
    appendUInt16(out, static_cast<uint16_t>(n));
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

// --- IPPDecodingError ---

IPPDecodingError::IPPDecodingError(Kind kind, size_t offset, uint8_t tag, std::string name, std::string text)
    : Error(std::move(text)), kind_(kind), offset_(offset), tag_(tag), name_(std::move(name)) {}

IPPDecodingError IPPDecodingError::truncated(size_t at) {
    return IPPDecodingError(Kind::truncated, at, 0, "", "IPP message truncated at byte " + std::to_string(at));
}

IPPDecodingError IPPDecodingError::unexpectedTag(uint8_t tag, size_t at) {
    return IPPDecodingError(Kind::unexpectedTag, at, tag, "",
                            format("Unexpected tag 0x%02x at byte %zu", static_cast<unsigned>(tag), at));
}

IPPDecodingError IPPDecodingError::malformedValue(std::string name, uint8_t tag) {
    std::string text = "Malformed value for " + name + format(" (tag 0x%02x)", static_cast<unsigned>(tag));
    return IPPDecodingError(Kind::malformedValue, 0, tag, std::move(name), std::move(text));
}

IPPDecodingError IPPDecodingError::unbalancedCollection() {
    return IPPDecodingError(Kind::unbalancedCollection, 0, 0, "", "Collection without a matching end");
}

IPPDecodingError IPPDecodingError::nestedTooDeeply() {
    return IPPDecodingError(Kind::nestedTooDeeply, 0, 0, "", "Collections nested more than 16 deep");
}

// --- ByteCursor ---

uint8_t ByteCursor::uint8() {
    if (position_ >= data_.size()) throw IPPDecodingError::truncated(position_);
    return data_[position_++];
}

uint16_t ByteCursor::uint16() {
    const uint8_t hi = uint8();
    const uint8_t lo = uint8();
    return static_cast<uint16_t>((hi << 8) | lo);
}

Bytes ByteCursor::bytes(size_t count) {
    if (position_ > data_.size() || count > data_.size() - position_) throw IPPDecodingError::truncated(position_);
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(position_),
              data_.begin() + static_cast<std::ptrdiff_t>(position_ + count));
    position_ += count;
    return out;
}

std::string ByteCursor::string16() {
    const uint16_t length = uint16();
    const Bytes raw = bytes(length);
    return decodeUTF8Lossy(raw.data(), raw.size());
}

// --- Byte-buffer operations ---

void appendUInt16(Bytes& out, uint16_t value) { appendBE16(out, value); }

void appendString16(Bytes& out, std::string_view text) {
    const size_t n = std::min(text.size(), IPPEncoder::kMaxFieldBytes);
    appendUInt16(out, static_cast<uint16_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

uint32_t readUInt32(std::span<const uint8_t> data, size_t offset) { return readBE32(data.data() + offset); }

// --- IPPEncoder ---

namespace IPPEncoder {

void encode(const IPPValue& value, std::string_view name, Bytes& into) {
    into.push_back(value.tag());
    appendString16(into, name);
    std::visit(
        [&into](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, IPPValue::Integer> || std::is_same_v<T, IPPValue::Enumeration>) {
                appendUInt16(into, 4);
                appendInt32(into, p.value);
            } else if constexpr (std::is_same_v<T, IPPValue::Boolean>) {
                appendUInt16(into, 1);
                into.push_back(p.value ? 0x01 : 0x00);
            } else if constexpr (std::is_same_v<T, IPPValue::String>) {
                appendString16(into, p.text);
            } else if constexpr (std::is_same_v<T, IPPValue::StringWithLanguage>) {
                // Cut so that both lengths and both texts fit one 16-bit value length.
                const size_t a = std::min(p.language.size(), kMaxLanguageAndValueBytes);
                const size_t b = std::min(p.value.size(), kMaxLanguageAndValueBytes - a);
                appendUInt16(into, static_cast<uint16_t>(4 + a + b));
                appendString16(into, std::string_view(p.language).substr(0, a));
                appendString16(into, std::string_view(p.value).substr(0, b));
            } else if constexpr (std::is_same_v<T, IPPValue::OctetString> || std::is_same_v<T, IPPValue::DateTime> ||
                                 std::is_same_v<T, IPPValue::UnknownTag>) {
                appendBuffer16(into, p.bytes);
            } else if constexpr (std::is_same_v<T, IPPValue::Resolution>) {
                appendUInt16(into, 9);
                appendInt32(into, p.x);
                appendInt32(into, p.y);
                into.push_back(p.units);
            } else if constexpr (std::is_same_v<T, IPPValue::Range>) {
                appendUInt16(into, 8);
                appendInt32(into, p.lower);
                appendInt32(into, p.upper);
            } else if constexpr (std::is_same_v<T, IPPValue::Collection>) {
                appendUInt16(into, 0);
                for (const auto& member : p.members) {
                    if (member.values.empty()) continue;
                    into.push_back(kMemberAttrName);
                    appendUInt16(into, 0);
                    appendString16(into, member.name);
                    for (const auto& v : member.values) encode(v, "", into);
                }
                into.push_back(kEndCollection);
                appendUInt16(into, 0);
                appendUInt16(into, 0);
            } else {
                static_assert(std::is_same_v<T, IPPValue::OutOfBand>);
                appendUInt16(into, 0);
            }
        },
        value.payload());
}

Bytes encode(const IPPMessage& message) {
    Bytes out;
    out.reserve(kInitialCapacity);
    out.push_back(message.majorVersion);
    out.push_back(message.minorVersion);
    appendUInt16(out, message.code);
    appendBE32(out, message.requestID);
    for (const auto& group : message.groups) {
        if (group.tag == IPPGroupTag::end) continue;
        out.push_back(group.tag.rawValue());
        for (const auto& attribute : group.attributes) {
            bool first = true;
            for (const auto& value : attribute.values) {
                encode(value, first ? std::string_view(attribute.name) : std::string_view(), out);
                first = false;
            }
        }
    }
    out.push_back(kEndOfAttributes);
    return out;
}

}  // namespace IPPEncoder

// --- IPPDecoder ---

namespace IPPDecoder {

IPPValue decodeValue(uint8_t tag, const std::string& name, ByteCursor& reader, int depth) {
    if (tag == kBegCollection) {
        if (depth > maxDepth - 1) throw IPPDecodingError::nestedTooDeeply();
        const uint16_t length = reader.uint16();
        reader.bytes(length);
        return IPPValue::collection(decodeCollectionMembers(reader, depth + 1));
    }
    const uint16_t length = reader.uint16();
    Bytes bytes = reader.bytes(length);
    if (tag == kExtension) return IPPValue::unknownTag(tag, std::move(bytes));

    const auto valueTag = IPPValueTag::fromRaw(tag);
    if (!valueTag || *valueTag == IPPValueTag::endCollection) return IPPValue::unknownTag(tag, std::move(bytes));
    if (valueTag->isOutOfBand()) return IPPValue::outOfBand(*valueTag);
    if (valueTag->isString()) return IPPValue::string(*valueTag, decodeUTF8Lossy(bytes.data(), bytes.size()));

    auto requireLength = [&](size_t expected) {
        if (bytes.size() != expected) throw IPPDecodingError::malformedValue(name, tag);
    };
    switch (*valueTag) {
        case IPPValueTag::integer:
            requireLength(4);
            return IPPValue::integer(readInt32(bytes, 0));
        case IPPValueTag::enumeration:
            requireLength(4);
            return IPPValue::enumeration(readInt32(bytes, 0));
        case IPPValueTag::boolean:
            requireLength(1);
            return IPPValue::boolean(bytes[0] != 0);
        case IPPValueTag::octetString:
            return IPPValue::octetString(std::move(bytes));
        case IPPValueTag::dateTime:
            return IPPValue::dateTime(std::move(bytes));
        case IPPValueTag::resolution:
            requireLength(9);
            return IPPValue::resolution(readInt32(bytes, 0), readInt32(bytes, 4), bytes[8]);
        case IPPValueTag::rangeOfInteger:
            requireLength(8);
            return IPPValue::range(readInt32(bytes, 0), readInt32(bytes, 4));
        case IPPValueTag::textWithLanguage:
        case IPPValueTag::nameWithLanguage: {
            // Offsets of a shortfall count from the start of this value's bytes; extra bytes are ignored.
            ByteCursor inner(bytes);
            std::string language = inner.string16();
            std::string text = inner.string16();
            return IPPValue::stringWithLanguage(*valueTag, std::move(language), std::move(text));
        }
        default:
            // begCollection is handled above; every other case was returned before the switch.
            return IPPValue::unknownTag(tag, std::move(bytes));
    }
}

std::vector<IPPAttribute> decodeCollectionMembers(ByteCursor& reader, int depth) {
    std::vector<IPPAttribute> members;
    std::optional<std::string> pendingName;
    while (true) {
        if (reader.atEnd()) throw IPPDecodingError::unbalancedCollection();
        const size_t tagOffset = reader.position();
        const uint8_t tag = reader.uint8();
        std::string name = reader.string16();
        if (tag == kMemberAttrName) {
            const uint16_t length = reader.uint16();
            const Bytes raw = reader.bytes(length);
            pendingName = decodeUTF8Lossy(raw.data(), raw.size());
            continue;
        }
        if (tag == kEndCollection) {
            const uint16_t length = reader.uint16();
            reader.bytes(length);
            return members;
        }
        if (tag < kFirstValueTag) throw IPPDecodingError::unexpectedTag(tag, tagOffset);
        IPPValue value = decodeValue(tag, name, reader, depth);
        if (pendingName) {
            members.emplace_back(std::move(*pendingName), std::move(value));
            pendingName.reset();
        } else if (!members.empty()) {
            members.back().values.push_back(std::move(value));
        } else {
            throw IPPDecodingError::malformedValue(name, tag);
        }
    }
}

Result decode(std::span<const uint8_t> data) {
    ByteCursor reader(data);
    Result result;
    IPPMessage& message = result.message;
    message.majorVersion = reader.uint8();
    message.minorVersion = reader.uint8();
    const uint8_t c0 = reader.uint8();
    const uint8_t c1 = reader.uint8();
    message.code = static_cast<uint16_t>((c0 << 8) | c1);
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id = (id << 8) | reader.uint8();
    message.requestID = id;

    std::optional<IPPAttributeGroup> current;
    while (true) {
        if (reader.atEnd()) throw IPPDecodingError::truncated(data.size());
        const size_t tagOffset = reader.position();
        const uint8_t tag = reader.uint8();
        if (tag == kEndOfAttributes) {
            if (current) message.groups.push_back(std::move(*current));
            result.documentOffset = reader.position();
            return result;
        }
        if (tag >= kFirstValueTag) {
            if (!current) throw IPPDecodingError::unexpectedTag(tag, tagOffset);
            std::string name = reader.string16();
            IPPValue value = decodeValue(tag, name, reader, 0);
            if (!name.empty()) {
                current->attributes.emplace_back(std::move(name), std::move(value));
            } else if (!current->attributes.empty()) {
                current->attributes.back().values.push_back(std::move(value));
            } else {
                throw IPPDecodingError::malformedValue(name, tag);
            }
            continue;
        }
        if (auto groupTag = IPPGroupTag::fromRaw(tag)) {
            if (current) message.groups.push_back(std::move(*current));
            current.emplace(*groupTag);
            continue;
        }
        throw IPPDecodingError::unexpectedTag(tag, tagOffset);
    }
}

}  // namespace IPPDecoder

}  // namespace tarnix
