// The IPP message model: value constructors, accessors, the one-line rendering and lookups.
#include "wire/ipp_message.h"

#include <cstdio>
#include <ostream>
#include <utility>
#include <string>
#include <type_traits>
#include <variant>

namespace tarnix {

namespace {

// Builds IPP values from typed payloads, reads them back, finds attributes by name and renders
// everything as text. Factories and constructors fill one variant in each value, and accessors
// answer only when the variant holds the matching case. Rendering visits that variant and recurses
// through collections, and the stream operators build on it. Lookups scan vectors in stored order
// and return pointers into them, so growing or destroying the vector leaves such a pointer
// dangling. No function here keeps state between calls.
constexpr uint8_t kUnitsDotsPerInch = 3;

// Days since 1970-01-01 to a civil date in the proleptic Gregorian calendar (H. Hinnant's days_from_civil
// inverse), valid for every day a 64-bit count can name.
void civilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
    // Moves day 0 from 1970-01-01 to 0000-03-01. Years then start in March, so a leap day falls at
    // the end of its year and month lengths follow one formula. Day 0 becomes 719468, which gives
    // era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1970-01-01.
    z += 719468;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
    // shifted first to round down; this keeps doe within 0 to 146096, as its unsigned type needs.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The three corrections take out the leap days, so that dividing by 365 gives a year of the
    // era from 0 to 399 even on the last day of a leap year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0, so 10 and 11 are January and February.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began before them, so they need one
    // added: 1969 becomes 1970 in the example above.
    year = y + (month <= 2 ? 1 : 0);
}

void appendHex(std::string& out, uint8_t byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
}

// Declared ahead because render and renderMembers call each other: a collection's member can
// itself hold a collection.
void render(const IPPValue& value, std::string& out);

// Writes members separated by spaces and their values by commas. An empty collection gives "{}",
// and a member without values still gives its name and "=".
void renderMembers(const std::vector<IPPAttribute>& members, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& member : members) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(member.name);
        out.push_back('=');
        bool firstValue = true;
        for (const auto& v : member.values) {
            if (!firstValue) out.push_back(',');
            firstValue = false;
            render(v, out);
        }
    }
    out.push_back('}');
}

void render(const IPPValue& value, std::string& out) {
    // The branch is chosen at compile time for each payload type, so each may use fields that only
    // its own type has. Text is appended without quotes or escapes, so one value "a,b" in a list
    // looks the same as two values.
    std::visit(
        [&out](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, IPPValue::Integer> || std::is_same_v<T, IPPValue::Enumeration>) {
                out.append(std::to_string(p.value));
            } else if constexpr (std::is_same_v<T, IPPValue::Boolean>) {
                out.append(p.value ? "true" : "false");
            } else if constexpr (std::is_same_v<T, IPPValue::String>) {
                out.append(p.text);
            } else if constexpr (std::is_same_v<T, IPPValue::StringWithLanguage>) {
                out.append(p.value).append(" [").append(p.language).append("]");
            } else if constexpr (std::is_same_v<T, IPPValue::OctetString>) {
                out.append("<").append(std::to_string(p.bytes.size())).append(" octets>");
            } else if constexpr (std::is_same_v<T, IPPValue::DateTime>) {
                out.append("<dateTime ");
                for (uint8_t b : p.bytes) appendHex(out, b);
                out.append(">");
            } else if constexpr (std::is_same_v<T, IPPValue::Resolution>) {
                out.append(std::to_string(p.x)).append("x").append(std::to_string(p.y));
                // Only the suffix depends on units; x and y are printed as stored, without
                // conversion.
                out.append(p.units == kUnitsDotsPerInch ? "dpi" : "dpcm");
            } else if constexpr (std::is_same_v<T, IPPValue::Range>) {
                out.append(std::to_string(p.lower)).append("-").append(std::to_string(p.upper));
            } else if constexpr (std::is_same_v<T, IPPValue::Collection>) {
                renderMembers(p.members, out);
            } else if constexpr (std::is_same_v<T, IPPValue::OutOfBand>) {
                out.append("<").append(p.tag.name()).append(">");
            } else {
                // A case added to Payload without a branch above fails to compile here instead of
                // being printed as an unknown tag.
                static_assert(std::is_same_v<T, IPPValue::UnknownTag>);
                // The longest result, with two hex digits and an 11-character int, is 30
                // characters, so 64 leaves room for the terminator too.
                char buffer[64];
                std::snprintf(buffer, sizeof buffer, "<tag 0x%02x, %d octets>", static_cast<unsigned>(p.tag),
                              static_cast<int>(p.bytes.size()));
                out.append(buffer);
            }
        },
        value.payload());
}

}  // namespace

// --- IPPValue ---

IPPValue::IPPValue(Integer p) : payload_(std::move(p)) {}
IPPValue::IPPValue(Boolean p) : payload_(std::move(p)) {}
IPPValue::IPPValue(Enumeration p) : payload_(std::move(p)) {}
IPPValue::IPPValue(String p) : payload_(std::move(p)) {}
IPPValue::IPPValue(StringWithLanguage p) : payload_(std::move(p)) {}
IPPValue::IPPValue(OctetString p) : payload_(std::move(p)) {}
IPPValue::IPPValue(DateTime p) : payload_(std::move(p)) {}
IPPValue::IPPValue(Resolution p) : payload_(std::move(p)) {}
IPPValue::IPPValue(Range p) : payload_(std::move(p)) {}
IPPValue::IPPValue(Collection p) : payload_(std::move(p)) {}
IPPValue::IPPValue(OutOfBand p) : payload_(std::move(p)) {}
IPPValue::IPPValue(UnknownTag p) : payload_(std::move(p)) {}

// This factory and those below return a bare payload struct, which the matching implicit
// constructor turns into an IPPValue.
IPPValue IPPValue::integer(int32_t value) { return Integer{value}; }
IPPValue IPPValue::boolean(bool value) { return Boolean{value}; }
IPPValue IPPValue::enumeration(int32_t value) { return Enumeration{value}; }
// The tag is stored as given, with no check that it names a string type; the convenience
// constructors below fix it for their callers.
IPPValue IPPValue::string(IPPValueTag tag, std::string text) { return String{tag, std::move(text)}; }
IPPValue IPPValue::stringWithLanguage(IPPValueTag tag, std::string language, std::string value) {
    return StringWithLanguage{tag, std::move(language), std::move(value)};
}
IPPValue IPPValue::octetString(Bytes bytes) { return OctetString{std::move(bytes)}; }
IPPValue IPPValue::dateTime(Bytes bytes) { return DateTime{std::move(bytes)}; }
IPPValue IPPValue::resolution(int32_t x, int32_t y, uint8_t units) { return Resolution{x, y, units}; }
IPPValue IPPValue::range(int32_t lower, int32_t upper) { return Range{lower, upper}; }
IPPValue IPPValue::collection(std::vector<IPPAttribute> members) { return Collection{std::move(members)}; }
IPPValue IPPValue::outOfBand(IPPValueTag tag) { return OutOfBand{tag}; }
IPPValue IPPValue::unknownTag(uint8_t tag, Bytes bytes) { return UnknownTag{tag, std::move(bytes)}; }

IPPValue IPPValue::keyword(std::string text) { return string(IPPValueTag::keyword, std::move(text)); }
IPPValue IPPValue::name(std::string text) { return string(IPPValueTag::nameWithoutLanguage, std::move(text)); }
IPPValue IPPValue::text(std::string text) { return string(IPPValueTag::textWithoutLanguage, std::move(text)); }
IPPValue IPPValue::uri(std::string text) { return string(IPPValueTag::uri, std::move(text)); }
IPPValue IPPValue::uriScheme(std::string text) { return string(IPPValueTag::uriScheme, std::move(text)); }
IPPValue IPPValue::charset(std::string text) { return string(IPPValueTag::charset, std::move(text)); }
IPPValue IPPValue::naturalLanguage(std::string text) {
    return string(IPPValueTag::naturalLanguage, std::move(text));
}
IPPValue IPPValue::mimeMediaType(std::string text) { return string(IPPValueTag::mimeMediaType, std::move(text)); }

IPPValue IPPValue::dpi(int32_t x, std::optional<int32_t> y) {
    // dpi(600) gives 600x600 and dpi(600, 300) gives 600x300.
    return Resolution{x, y.value_or(x), kUnitsDotsPerInch};
}

IPPValue IPPValue::date(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(instant.time_since_epoch()).count();
    constexpr int64_t kNanosPerSecond = 1000000000;
    constexpr int64_t kSecondsPerDay = 86400;
    int64_t seconds = ns / kNanosPerSecond;
    int64_t fraction = ns % kNanosPerSecond;
    // Division truncates toward zero, so an instant before 1970 leaves a negative remainder.
    // Borrowing one second makes it positive: -1 ns becomes second -1 with fraction 999999999.
    if (fraction < 0) {
        fraction += kNanosPerSecond;
        --seconds;
    }
    int64_t days = seconds / kSecondsPerDay;
    int64_t secondOfDay = seconds % kSecondsPerDay;
    // The same borrow for days: second -1 becomes day -1 with second 86399, so the instant reads
    // 1969-12-31 23:59:59.9.
    if (secondOfDay < 0) {
        secondOfDay += kSecondsPerDay;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    // Years outside 0...65535 do not fit the field; the service only passes current times, so clamp.
    const uint16_t wireYear = static_cast<uint16_t>(year < 0 ? 0 : (year > 65535 ? 65535 : year));
    Bytes octets;
    octets.reserve(11);
    // The octet order is fixed: year in two octets, month, day, hour, minute, second, deci-second,
    // then the sign, hours and minutes of the UTC offset. 2025-12-15 14:30:00 UTC is 07e9 0c 0f 0e
    // 1e 00 00 2b 00 00.
    appendBE16(octets, wireYear);
    octets.push_back(static_cast<uint8_t>(month));
    octets.push_back(static_cast<uint8_t>(day));
    octets.push_back(static_cast<uint8_t>(secondOfDay / 3600));
    octets.push_back(static_cast<uint8_t>(secondOfDay / 60 % 60));
    octets.push_back(static_cast<uint8_t>(secondOfDay % 60));
    // Leaves a single digit from 0 to 9; rounding up instead could produce 10.
    octets.push_back(static_cast<uint8_t>(fraction / 100000000));
    octets.push_back('+');
    octets.push_back(0);
    octets.push_back(0);
    return DateTime{std::move(octets)};
}

// Returns a copy, so the result stays valid after this value changes or goes away.
std::optional<std::string> IPPValue::stringValue() const {
    if (auto* s = as<String>()) return s->text;
    if (auto* s = as<StringWithLanguage>()) return s->value;
    return std::nullopt;
}

std::optional<int32_t> IPPValue::intValue() const {
    if (auto* i = as<Integer>()) return i->value;
    if (auto* e = as<Enumeration>()) return e->value;
    return std::nullopt;
}

std::optional<bool> IPPValue::boolValue() const {
    if (auto* b = as<Boolean>()) return b->value;
    return std::nullopt;
}

const std::vector<IPPAttribute>* IPPValue::collectionValue() const {
    // The pointer holds only while this value lives and keeps its collection payload.
    if (auto* c = as<Collection>()) return &c->members;
    return nullptr;
}

uint8_t IPPValue::tag() const {
    // Each std::get matches the kind just tested, so it cannot throw. With no default label,
    // compilers can warn when a new Kind has no case.
    switch (kind()) {
        case Kind::integer: return 0x21;
        case Kind::boolean: return 0x22;
        case Kind::enumeration: return 0x23;
        case Kind::string: return std::get<String>(payload_).tag.rawValue();
        case Kind::stringWithLanguage: return std::get<StringWithLanguage>(payload_).tag.rawValue();
        case Kind::octetString: return 0x30;
        case Kind::dateTime: return 0x31;
        case Kind::resolution: return 0x32;
        case Kind::range: return 0x33;
        case Kind::collection: return 0x34;
        case Kind::outOfBand: return std::get<OutOfBand>(payload_).tag.rawValue();
        case Kind::unknownTag: return std::get<UnknownTag>(payload_).tag;
    }
    // Reached when kind() matches no case, as for a valueless variant, whose index narrows to 255.
    return 0;
}

std::string IPPValue::debugText() const {
    std::string out;
    render(*this, out);
    return out;
}

// The variant compares the case before the payload, so integer 3 differs from enumeration 3.
// Collections compare recursively, and the order of members and values counts.
bool IPPValue::operator==(const IPPValue& other) const { return payload_ == other.payload_; }

// --- IPPAttribute ---

IPPAttribute::IPPAttribute(std::string name, std::vector<IPPValue> values)
    : name(std::move(name)), values(std::move(values)) {}

IPPAttribute::IPPAttribute(std::string name, IPPValue value) : name(std::move(name)) {
    // Moves the value in; a braced initializer list would copy it.
    values.push_back(std::move(value));
}

const IPPValue* IPPAttribute::value() const { return values.empty() ? nullptr : &values.front(); }

// --- IPPAttributeGroup ---

const IPPAttribute* firstAttribute(const std::vector<IPPAttribute>& attributes, std::string_view name) {
    for (const auto& attribute : attributes) {
        if (attribute.name == name) return &attribute;
    }
    return nullptr;
}

std::optional<std::string> firstValueText(const IPPAttribute* attribute) {
    // Both null checks come before the dereference, so a failed lookup can be passed straight in.
    if (attribute == nullptr || attribute->value() == nullptr) return std::nullopt;
    return attribute->value()->stringValue();
}

IPPAttribute* firstAttribute(std::vector<IPPAttribute>& attributes, std::string_view name) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting const away is sound because the caller's vector is not const.
    return const_cast<IPPAttribute*>(firstAttribute(std::as_const(attributes), name));
}

IPPAttributeGroup::IPPAttributeGroup(IPPGroupTag tag, std::vector<IPPAttribute> attributes)
    : tag(tag), attributes(std::move(attributes)) {}

const IPPAttribute* IPPAttributeGroup::operator[](std::string_view name) const {
    return firstAttribute(attributes, name);
}

IPPAttribute* IPPAttributeGroup::operator[](std::string_view name) { return firstAttribute(attributes, name); }

// --- IPPMessage ---

const IPPAttributeGroup* IPPMessage::group(IPPGroupTag tag) const {
    for (const auto& g : groups) {
        if (g.tag == tag) return &g;
    }
    return nullptr;
}

IPPAttributeGroup* IPPMessage::group(IPPGroupTag tag) {
    for (auto& g : groups) {
        if (g.tag == tag) return &g;
    }
    return nullptr;
}

const IPPAttribute* IPPMessage::attribute(std::string_view name, IPPGroupTag in) const {
    const IPPAttributeGroup* g = group(in);
    // A name found only in a second group with the same tag gives null; attributesOfGroups covers
    // that situation.
    return g ? (*g)[name] : nullptr;
}

std::string IPPMessage::versionString() const {
    // to_string promotes the 8-bit numbers to int; streaming them directly would print characters.
    return std::to_string(majorVersion) + "." + std::to_string(minorVersion);
}

std::vector<IPPAttribute> IPPMessage::allAttributes() const {
    std::vector<IPPAttribute> all;
    // Attributes are copied with all their values, so editing the result leaves the message
    // unchanged.
    for (const auto& g : groups) all.insert(all.end(), g.attributes.begin(), g.attributes.end());
    return all;
}

std::vector<IPPAttribute> IPPMessage::attributesOfGroups(IPPGroupTag tag) const {
    std::vector<IPPAttribute> joined;
    for (const auto& g : groups) {
        // Unlike group(), the scan goes on after the first match.
        if (g.tag == tag) joined.insert(joined.end(), g.attributes.begin(), g.attributes.end());
    }
    return joined;
}

// --- Printing ---

std::ostream& operator<<(std::ostream& out, const IPPValue& value) { return out << value.debugText(); }

std::ostream& operator<<(std::ostream& out, const IPPAttribute& attribute) {
    out << attribute.name << '=';
    // Matches the layout renderMembers uses, so an attribute reads the same alone or inside a
    // collection.
    for (size_t i = 0; i < attribute.values.size(); ++i) out << (i ? "," : "") << attribute.values[i];
    return out;
}

std::ostream& operator<<(std::ostream& out, const IPPAttributeGroup& group) {
    out << group.tag << " {";
    for (size_t i = 0; i < group.attributes.size(); ++i) out << (i ? " " : "") << group.attributes[i];
    return out << '}';
}

std::ostream& operator<<(std::ostream& out, const IPPMessage& message) {
    // The code prints in decimal on a stream with default flags, so 0x0400 appears as 1024.
    out << "IPP " << message.versionString() << " code " << message.code << " request " << message.requestID;
    for (const auto& group : message.groups) out << ' ' << group;
    return out;
}

}  // namespace tarnix
