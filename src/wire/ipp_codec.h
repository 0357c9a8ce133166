// IPP binary encoding and decoding: the wire form of RFC 8010, big-endian, collections as in
// RFC 8010 section 3.1.6. The encoder never writes document data and the decoder reports where it begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "wire/ipp_message.h"

namespace tarnix {

// The decoder's one error: a tagged variant of five cases whose text (`what()`, `message()`, `description()`)
// is built from the case's data. Equality compares the case and its data.
class IPPDecodingError : public Error {
public:
    enum class Kind : uint8_t {
        truncated,             // offset: "IPP message truncated at byte <offset>"
        unexpectedTag,         // tag, offset: "Unexpected tag 0x%02x at byte %d"
        malformedValue,        // name, tag: "Malformed value for <name> (tag 0x%02x)"
        unbalancedCollection,  // "Collection without a matching end"
        nestedTooDeeply,       // "Collections nested more than 16 deep"
    };

    static IPPDecodingError truncated(size_t at);
    static IPPDecodingError unexpectedTag(uint8_t tag, size_t at);
    static IPPDecodingError malformedValue(std::string name, uint8_t tag);
    static IPPDecodingError unbalancedCollection();
    static IPPDecodingError nestedTooDeeply();

    Kind kind() const { return kind_; }
    // truncated and unexpectedTag: the byte offset; 0 otherwise.
    size_t offset() const { return offset_; }
    // unexpectedTag and malformedValue: the tag byte; 0 otherwise.
    uint8_t tag() const { return tag_; }
    // malformedValue: the attribute name read with the value; empty otherwise.
    const std::string& name() const { return name_; }
    const std::string& description() const { return message(); }

    bool operator==(const IPPDecodingError& other) const {
        return kind_ == other.kind_ && offset_ == other.offset_ && tag_ == other.tag_ && name_ == other.name_;
    }

private:
    IPPDecodingError(Kind kind, size_t offset, uint8_t tag, std::string name, std::string text);

    Kind kind_;
    size_t offset_;
    uint8_t tag_;
    std::string name_;
};

// The decoder's reading position over a byte buffer it does not own. Every read advances the position.
class ByteCursor {
public:
    explicit ByteCursor(std::span<const uint8_t> data) : data_(data) {}

    size_t position() const { return position_; }
    size_t size() const { return data_.size(); }
    bool atEnd() const { return position_ >= data_.size(); }

    // One byte; at the end of the data fails with truncated(at: the current position).
    uint8_t uint8();
    // A 2-byte big-endian number, read as two uint8() (so a shortfall names the first missing byte).
    uint16_t uint16();
    // `count` bytes; when fewer remain fails with truncated(at: the position before the read) and reads nothing.
    Bytes bytes(size_t count);
    // A 2-byte length, then that many bytes as UTF-8 text; invalid sequences become U+FFFD, never an error.
    std::string string16();

private:
    std::span<const uint8_t> data_;
    size_t position_ = 0;
};

// Byte-buffer operations used by the codec.
// Appends an unsigned 16-bit number big-endian.
void appendUInt16(Bytes& out, uint16_t value);
// Appends the length of the text's bytes (at most 65535) as 16 bits, then those bytes cut to 65535.
void appendString16(Bytes& out, std::string_view text);
// Four bytes big-endian at `offset` from the start of the buffer; the caller makes sure they exist.
uint32_t readUInt32(std::span<const uint8_t> data, size_t offset);

namespace IPPEncoder {

// Longest name or string value text written; longer ones are cut to their first 65535 bytes.
inline constexpr size_t kMaxFieldBytes = 65535;

// The wire form of a message (without document data). Never fails. A name or string text over 65535 bytes
// is cut to 65535; so are octetString, dateTime and unknownTag buffers over
// 65535 bytes, and a stringWithLanguage whose language and value together pass 65531 bytes keeps its language
// (cut to 65531) and as much of its value as fits.
Bytes encode(const IPPMessage& message);

// Appends one value with the given name (collections with their members and endCollection).
void encode(const IPPValue& value, std::string_view name, Bytes& into);

}  // namespace IPPEncoder

namespace IPPDecoder {

// The number of collection levels the decoder accepts.
inline constexpr int maxDepth = 16;

struct Result {
    IPPMessage message;
    // The offset just after the end-of-attributes byte: the document data is everything from there to the end.
    size_t documentOffset = 0;
};

// Decodes a message from the start of `data`; throws IPPDecodingError. Bytes after the end-of-attributes
// tag are not looked at. (A `Bytes` converts to the span implicitly.)
Result decode(std::span<const uint8_t> data);

// Decodes the value part of one value whose tag and name have been read.
IPPValue decodeValue(uint8_t tag, const std::string& name, ByteCursor& reader, int depth);

// Decodes the members of a collection up to and including its endCollection.
std::vector<IPPAttribute> decodeCollectionMembers(ByteCursor& reader, int depth);

}  // namespace IPPDecoder

}  // namespace tarnix
