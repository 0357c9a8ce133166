// The IPP message model: a message holds attribute groups, a group named attributes, an attribute
// typed values. All four are plain values with value equality; nothing here touches the network or a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "wire/ipp_codes.h"

namespace tarnix {

struct IPPAttribute;

// One IPP value: a tagged variant of exactly twelve cases (the `Kind`s, in wire-model order), recursive through
// `collection`. Build one with the static constructors, read it with the accessors (each answers absent for
// another case), or inspect the case with `kind()` and `as<IPPValue::Resolution>()` / `payload()`.
class IPPValue {
public:
    // The twelve cases; the numbers are the indexes of `Payload`.
    enum class Kind : uint8_t {
        integer = 0,
        boolean = 1,
        enumeration = 2,
        string = 3,
        stringWithLanguage = 4,
        octetString = 5,
        dateTime = 6,
        resolution = 7,
        range = 8,
        collection = 9,
        outOfBand = 10,
        unknownTag = 11,
    };

    struct Integer {
        int32_t value = 0;
        bool operator==(const Integer&) const = default;
    };
    struct Boolean {
        bool value = false;
        bool operator==(const Boolean&) const = default;
    };
    struct Enumeration {
        int32_t value = 0;
        bool operator==(const Enumeration&) const = default;
    };
    // Any string-like value without language; the tag says which (keyword, uri, name, text, charset, ...).
    struct String {
        IPPValueTag tag = IPPValueTag::textWithoutLanguage;
        std::string text;
        bool operator==(const String&) const = default;
    };
    // textWithLanguage or nameWithLanguage.
    struct StringWithLanguage {
        IPPValueTag tag = IPPValueTag::textWithLanguage;
        std::string language;
        std::string value;
        bool operator==(const StringWithLanguage&) const = default;
    };
    struct OctetString {
        Bytes bytes;
        bool operator==(const OctetString&) const = default;
    };
    // Raw octets, normally the 11 of RFC 2579's DateAndTime; other lengths are kept as they are.
    struct DateTime {
        Bytes bytes;
        bool operator==(const DateTime&) const = default;
    };
    // units 3 means dots per inch, 4 dots per centimetre.
    struct Resolution {
        int32_t x = 0;
        int32_t y = 0;
        uint8_t units = 3;
        bool operator==(const Resolution&) const = default;
    };
    // rangeOfInteger.
    struct Range {
        int32_t lower = 0;
        int32_t upper = 0;
        bool operator==(const Range&) const = default;
    };
    // The members of a collection are attributes (name and values). Equality is defined after IPPAttribute.
    struct Collection {
        std::vector<IPPAttribute> members;
        bool operator==(const Collection& other) const;
    };
    // unsupported, unknown, noValue, ... with no data.
    struct OutOfBand {
        IPPValueTag tag = IPPValueTag::noValue;
        bool operator==(const OutOfBand&) const = default;
    };
    // A value whose tag the service does not model, kept verbatim so it can be written back unchanged.
    struct UnknownTag {
        uint8_t tag = 0;
        Bytes bytes;
        bool operator==(const UnknownTag&) const = default;
    };

    using Payload = std::variant<Integer, Boolean, Enumeration, String, StringWithLanguage, OctetString, DateTime,
                                 Resolution, Range, Collection, OutOfBand, UnknownTag>;

    // Every case from its payload (implicit, so `IPPValue v = IPPValue::Range{1, 10};` works).
    IPPValue(Integer p);
    IPPValue(Boolean p);
    IPPValue(Enumeration p);
    IPPValue(String p);
    IPPValue(StringWithLanguage p);
    IPPValue(OctetString p);
    IPPValue(DateTime p);
    IPPValue(Resolution p);
    IPPValue(Range p);
    IPPValue(Collection p);
    IPPValue(OutOfBand p);
    IPPValue(UnknownTag p);

    // Special members are defined out of line: the collection case holds IPPAttribute, complete only below.
    IPPValue(const IPPValue&);
    IPPValue(IPPValue&&) noexcept;
    IPPValue& operator=(const IPPValue&);
    IPPValue& operator=(IPPValue&&) noexcept;
    ~IPPValue();

    // --- The twelve cases, by name ---
    static IPPValue integer(int32_t value);
    static IPPValue boolean(bool value);
    static IPPValue enumeration(int32_t value);
    static IPPValue string(IPPValueTag tag, std::string text);
    static IPPValue stringWithLanguage(IPPValueTag tag, std::string language, std::string value);
    static IPPValue octetString(Bytes bytes);
    static IPPValue dateTime(Bytes bytes);
    static IPPValue resolution(int32_t x, int32_t y, uint8_t units);
    static IPPValue range(int32_t lower, int32_t upper);
    static IPPValue collection(std::vector<IPPAttribute> members);
    static IPPValue outOfBand(IPPValueTag tag);
    static IPPValue unknownTag(uint8_t tag, Bytes bytes);

    // --- Convenience constructors ---
    static IPPValue keyword(std::string text);          // string, tag keyword
    static IPPValue name(std::string text);             // string, tag nameWithoutLanguage
    static IPPValue text(std::string text);             // string, tag textWithoutLanguage
    static IPPValue uri(std::string text);              // string, tag uri
    static IPPValue uriScheme(std::string text);        // string, tag uriScheme
    static IPPValue charset(std::string text);          // string, tag charset
    static IPPValue naturalLanguage(std::string text);  // string, tag naturalLanguage
    static IPPValue mimeMediaType(std::string text);    // string, tag mimeMediaType
    // resolution x by y (x again when y is absent), units 3 (dpi).
    static IPPValue dpi(int32_t x, std::optional<int32_t> y = std::nullopt);
    // dateTime of the 11-octet RFC 2579 DateAndTime of the instant in UTC (deci-seconds truncated, "+", 0, 0).
    static IPPValue date(std::chrono::system_clock::time_point instant);

    // --- Accessors ---
    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    const Payload& payload() const { return payload_; }
    Payload& payload() { return payload_; }
    // The payload of case T, or null for another case: `if (auto* r = v.as<IPPValue::Resolution>()) ...`.
    template <class T>
    const T* as() const {
        return std::get_if<T>(&payload_);
    }
    template <class T>
    T* as() {
        return std::get_if<T>(&payload_);
    }

    // string: its text; stringWithLanguage: its value (never the language); absent otherwise.
    std::optional<std::string> stringValue() const;
    // integer and enumeration (not boolean, not range); absent otherwise.
    std::optional<int32_t> intValue() const;
    // boolean; absent otherwise.
    std::optional<bool> boolValue() const;
    // collection: its members; null otherwise (a pointer into this value, so no copy is made).
    const std::vector<IPPAttribute>* collectionValue() const;
    // The wire value tag: 0x21 integer, 0x22 boolean, 0x23 enumeration, the IPPValueTag of string,
    // stringWithLanguage and outOfBand, 0x30 octetString, 0x31 dateTime, 0x32 resolution, 0x33 range,
    // 0x34 collection, the own tag byte of unknownTag.
    uint8_t tag() const;
    // The one-line rendering for logs: "3", "true", "one-sided", "Report [en]", "<16 octets>",
    // "<dateTime 07e90c0f0e1e00002b0000>", "600x600dpi", "1-100", "{media-size={x-dimension=100} media-type=a}",
    // "<noValue>", "<tag 0x7f, 6 octets>".
    std::string debugText() const;

    // Same case with equal payloads.
    bool operator==(const IPPValue& other) const;

private:
    Payload payload_;
};

// A named attribute with its values in wire order. An attribute without values writes no bytes.
struct IPPAttribute {
    std::string name;
    std::vector<IPPValue> values;

    IPPAttribute() = default;
    IPPAttribute(std::string name, std::vector<IPPValue> values);
    IPPAttribute(std::string name, IPPValue value);

    // The first value, or null when there is none.
    const IPPValue* value() const;

    bool operator==(const IPPAttribute&) const = default;
};

// The FIRST attribute of a list (a group's attributes, a collection's members) whose name equals `name` exactly
// (case-sensitive), or null: a later one of the same name is never consulted.
const IPPAttribute* firstAttribute(const std::vector<IPPAttribute>& attributes, std::string_view name);
IPPAttribute* firstAttribute(std::vector<IPPAttribute>& attributes, std::string_view name);

// The text of an attribute's first value; absent when there is no attribute, it has no value, or the value is not
// text.
std::optional<std::string> firstValueText(const IPPAttribute* attribute);

// A group of attributes under one delimiter tag, in wire order. Several groups may share a tag.
struct IPPAttributeGroup {
    IPPGroupTag tag;
    std::vector<IPPAttribute> attributes;

    IPPAttributeGroup(IPPGroupTag tag, std::vector<IPPAttribute> attributes = {});

    // The FIRST attribute whose name equals `name` exactly (case-sensitive), or null.
    const IPPAttribute* operator[](std::string_view name) const;
    IPPAttribute* operator[](std::string_view name);
    const IPPAttribute* attribute(std::string_view name) const { return (*this)[name]; }

    bool operator==(const IPPAttributeGroup&) const = default;
};

// One IPP request or response.
struct IPPMessage {
    uint8_t majorVersion = 0;
    uint8_t minorVersion = 0;
    uint16_t code = 0;  // operation-id in a request, status-code in a response
    uint32_t requestID = 0;
    std::vector<IPPAttributeGroup> groups;

    // The FIRST group with that tag, or null; later groups with the same tag are never consulted.
    const IPPAttributeGroup* group(IPPGroupTag tag) const;
    IPPAttributeGroup* group(IPPGroupTag tag);
    // The first attribute of that name in the first group with that tag; null when either is missing.
    const IPPAttribute* attribute(std::string_view name, IPPGroupTag in) const;
    // "2.0", "1.1".
    std::string versionString() const;
    // The attributes of all groups concatenated in group order, duplicates kept.
    std::vector<IPPAttribute> allAttributes() const;
    // The attributes of every group with that tag concatenated in group order, duplicates kept (an answer may
    // describe one printer in several printer groups).
    std::vector<IPPAttribute> attributesOfGroups(IPPGroupTag tag) const;

    bool operator==(const IPPMessage&) const = default;
};

// Printing for test failures and logs: a value as its debugText, an attribute as name=values, a group as its
// tag and attributes, a message as version, code, request id and groups.
std::ostream& operator<<(std::ostream& out, const IPPValue& value);
std::ostream& operator<<(std::ostream& out, const IPPAttribute& attribute);
std::ostream& operator<<(std::ostream& out, const IPPAttributeGroup& group);
std::ostream& operator<<(std::ostream& out, const IPPMessage& message);

// Defined here, where IPPAttribute is complete.
inline bool IPPValue::Collection::operator==(const Collection& other) const { return members == other.members; }
inline IPPValue::IPPValue(const IPPValue&) = default;
inline IPPValue::IPPValue(IPPValue&&) noexcept = default;
inline IPPValue& IPPValue::operator=(const IPPValue&) = default;
inline IPPValue& IPPValue::operator=(IPPValue&&) noexcept = default;
inline IPPValue::~IPPValue() = default;

}  // namespace tarnix
