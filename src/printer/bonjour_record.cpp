// The DNS-SD record of a printer: TXT pairs from its configuration and attributes, and their wire form.
#include "printer/bonjour_record.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/utf8.h"
#include "printer/printer_attributes.h"
#include "printer/printer_router.h"

namespace tarnix {

namespace {

// Turns a printer's settings and IPP attributes into an ordered list of TXT pairs, then serializes
// that list on request. The main constructor indexes the attributes by name, settles each value
// with a fallback, and passes every pair through one helper that cleans and shortens it. The
// shorter constructor generates default attributes first and delegates to the main one. The IPPS
// variant is a modified copy of a finished plain record, so the plain one must be built first.
// Serializing cleans the pairs again, because the list is public and may have been changed since.
constexpr const char* kPlainType = "_ipp._tcp,_universal,_print";
constexpr const char* kSecureType = "_ipps._tcp,_universal,_print";

// Text fit for a TXT entry: bad UTF-8 replaced, control characters (C0, DEL and C1) left out. Values come from
// the settings and from CUPS queues, and a line break or NUL in a TXT entry breaks the clients that show it.
std::string txtSafe(std::string_view text) {
    // Repair comes first because the loop below trusts each lead byte for the length of its
    // character; on malformed input those steps could land inside a character or run past the end.
    const std::string repaired = decodeUTF8Lossy(text);
    std::string out;
    out.reserve(repaired.size());
    for (size_t i = 0; i < repaired.size();) {
        const auto lead = static_cast<unsigned char>(repaired[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const bool c0 = lead < 0x20 || lead == 0x7F;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte decides: C2 85 is
        // dropped, while C2 A0 (no-break space) is kept.
        const bool c1 = lead == 0xC2 && static_cast<unsigned char>(repaired[i + 1]) <= 0x9F;
        if (!c0 && !c1) out.append(repaired, i, length);
        i += length;
    }
    return out;
}

// A value for the key, safe and short enough that "key=value" fits one TXT entry.
std::string entryValue(const std::string& key, std::string_view value) {
    const size_t used = key.size() + 1;
    // For the key "rp", 3 bytes are used and 252 remain for the value. The comparison keeps the
    // unsigned subtraction from wrapping when a key alone fills the entry.
    const size_t room = BonjourRecord::kMaxEntryBytes > used ? BonjourRecord::kMaxEntryBytes - used : 0;
    return std::string(utf8Prefix(txtSafe(value), room));
}

// The string values of an attribute, with or without language, in order; other values are skipped.
std::vector<std::string> texts(const std::map<std::string, const IPPAttribute*>& index, const std::string& name) {
    std::vector<std::string> result;
    auto found = index.find(name);
    // The empty list is what callers test to choose their fallback, so a missing attribute and one
    // without string values are treated alike.
    if (found == index.end()) return result;
    for (const IPPValue& value : found->second->values) {
        if (value.kind() != IPPValue::Kind::string && value.kind() != IPPValue::Kind::stringWithLanguage) continue;
        if (auto text = value.stringValue()) result.push_back(*text);
    }
    return result;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// The paper class of the largest media the printer takes.
std::string paperMax(const std::vector<std::string>& media) {
    std::vector<std::string> names;
    for (const std::string& name : media) {
        if (name.rfind("custom_min_", 0) == 0 || name.rfind("custom_max_", 0) == 0) continue;
        names.push_back(name);
    }
    // A list with nothing but custom limits is still measured, rather than ending in the default
    // class.
    if (names.empty()) names = media;
    double shortSide = 0;
    double longSide = 0;
    for (const std::string& name : names) {
        auto size = MediaSize::dimensionsInMillimeters(name);
        if (!size) continue;
        // The two maxima are independent and may come from different media: 215.9 x 279.4 and 210
        // x 297 together give 215.9 x 297, which is "legal-A4".
        shortSide = std::max(shortSide, std::min(size->first, size->second));
        longSide = std::max(longSide, std::max(size->first, size->second));
    }
    // Still zero when there were no names or none yielded dimensions.
    if (shortSide == 0) return "legal-A4";
    // The tests run from the smallest class up, and both sides must fit: 297 x 420 fails the first
    // two and gives "tabloid-A3", while a narrow 100 x 500 roll is pushed up to "isoC-A2" by its
    // length.
    if (shortSide < 209.5 && longSide < 296.5) return "<legal-A4";
    if (shortSide <= 216.5 && longSide <= 356.5) return "legal-A4";
    if (shortSide <= 297.5 && longSide <= 432.5) return "tabloid-A3";
    if (shortSide <= 458.5 && longSide <= 648.5) return "isoC-A2";
    return ">isoC-A2";
}

std::vector<IPPAttribute> defaultAttributes(const PrinterConfiguration& config) {
    const auto now = std::chrono::system_clock::now();
    PrinterContext context{
        .hostAndPort = "localhost:" + std::to_string(config.port),
        .state = IPPPrinterState::idle,
        .stateReasons = {"none"},
        .queuedJobCount = 0,
        .startTime = now,
        .now = now,
        .secure = false,
    };
    return PrinterAttributes::defaults(config, context);
}

}  // namespace

BonjourRecord::BonjourRecord(const PrinterConfiguration& config, const std::vector<IPPAttribute>& attributes,
                             const std::optional<std::string>& adminHost)
    : serviceName(config.name), registrationType(kPlainType), port(config.port) {
    // Points into the caller's attributes without copying them, so it must not outlive this
    // constructor; everything stored in the record is a copy.
    std::map<std::string, const IPPAttribute*> index;
    for (const IPPAttribute& attribute : attributes) index.emplace(attribute.name, &attribute);
    auto firstValue = [&index](const char* name) -> const IPPValue* {
        auto found = index.find(name);
        if (found == index.end() || found->second->values.empty()) return nullptr;
        return &found->second->values.front();
    };

    auto makeTexts = texts(index, "printer-make-and-model");
    const std::string makeAndModel = makeTexts.empty() ? config.makeAndModel : makeTexts.front();
    auto locationTexts = texts(index, "printer-location");
    const std::string location = locationTexts.empty() ? config.location : locationTexts.front();
    auto urf = texts(index, "urf-supported");

    bool color = config.color;
    // A value that is not a boolean leaves the configured setting in place.
    if (const IPPValue* value = firstValue("color-supported"); value != nullptr && value->boolValue()) {
        color = *value->boolValue();
    }
    const auto sides = texts(index, "sides-supported");
    // Any value other than "one-sided" counts as duplex; an empty list gives false.
    const bool duplex = std::any_of(sides.begin(), sides.end(), [](const std::string& s) { return s != "one-sided"; });
    int32_t state = 3;
    if (const IPPValue* value = firstValue("printer-state"); value != nullptr && value->intValue()) {
        state = *value->intValue();
    }
    char type[16];
    // The two added bits are clear in the base, so adding sets them: duplex and color give 0x205C,
    // neither gives 0x2044.
    std::snprintf(type, sizeof type, "0x%X", 0x2044 + (duplex ? 0x10 : 0) + (color ? 0x8 : 0));
    auto kinds = texts(index, "printer-kind");

    auto add = [this](std::string key, std::string_view value) {
        // Must run before the next line, which moves the key away.
        std::string safe = entryValue(key, value);
        txt.emplace_back(std::move(key), std::move(safe));
    };
    add("txtvers", "1");
    add("qtotal", "1");
    // Clients build the printer's URI by escaping rp themselves: it carries the path as the router matches it,
    // with escapes decoded, or "scan%20box" would reach the printer as "scan%2520box".
    add("rp", PrinterRouter::normalize(config.resourcePath));
    add("ty", makeAndModel);
    add("product", "(" + makeAndModel + ")");
    add("note", location);
    add("pdl", joined(config.documentFormats, ","));
    add("URF", urf.empty() ? "none" : joined(urf, ","));
    add("Color", color ? "T" : "F");
    add("Duplex", duplex ? "T" : "F");
    add("Copies", "T");
    add("Scan", "F");
    add("Fax", "F");
    add("UUID", config.uuid.lowercaseString());
    add("printer-state", std::to_string(state));
    add("printer-type", type);
    add("kind", kinds.empty() ? "document,photo" : joined(kinds, ","));
    add("PaperMax", paperMax(texts(index, "media-supported")));
    add("air", config.requiresPassword ? "username,password" : "none");
    if (adminHost) add("adminurl", "http://" + *adminHost + ":" + std::to_string(config.port) + "/");
}

BonjourRecord::BonjourRecord(const PrinterConfiguration& config, const std::optional<std::string>& adminHost)
    : BonjourRecord(config, defaultAttributes(config), adminHost) {}

BonjourRecord BonjourRecord::secure(uint16_t securePort) const {
    BonjourRecord record = *this;
    record.registrationType = kSecureType;
    record.port = securePort;
    // Goes last, after any "adminurl", which still names the plain port. Each call appends another
    // pair, so call this on a plain record.
    record.txt.emplace_back("TLS", "1.2");
    return record;
}

Bytes BonjourRecord::txtData() const {
    Bytes out;
    for (const auto& [key, value] : txt) {
        // The cut guarantees that the length fits the single byte written next; "txtvers=1"
        // becomes the byte 9 followed by its 9 characters.
        const std::string entry(utf8Prefix(txtSafe(key) + "=" + txtSafe(value), kMaxEntryBytes));
        out.push_back(static_cast<uint8_t>(entry.size()));
        append(out, entry);
    }
    return out;
}

}  // namespace tarnix
