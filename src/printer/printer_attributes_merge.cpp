// A real printer's capabilities laid over the printer's own description, and the requested-attributes filter.
#include "printer/printer_attributes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnix {

namespace PrinterAttributes {

namespace {

using Set = std::set<std::string, std::less<>>;
using Map = std::map<std::string, IPPAttribute>;

// Yields a pointer into the map's own element, null when the name is absent. Inserting other names
// leaves it valid; erasing that name or putting a new value under it does not leave the old
// contents.
const IPPAttribute* find(const Map& attributes, const std::string& name) {
    auto found = attributes.find(name);
    return found == attributes.end() ? nullptr : &found->second;
}

// The text of every value that is a string (any tag, with or without language).
std::vector<std::string> strings(const IPPAttribute* attribute) {
    std::vector<std::string> texts;
    // Null gives an empty list, so the result of find() can be passed straight in and a missing
    // attribute looks like one without strings.
    if (!attribute) return texts;
    for (const auto& value : attribute->values) {
        if (auto text = value.stringValue()) texts.push_back(*text);
    }
    return texts;
}

// Guards each values.front() below. An attribute can be in the map and still have no values, so
// contains() alone is not enough.
bool hasValue(const IPPAttribute* attribute) { return attribute && !attribute->values.empty(); }

// Replaces whatever stood under the name. The key is copied out first because the attribute itself
// is moved into the map in the same call.
void put(Map& attributes, IPPAttribute attribute) {
    std::string name = attribute.name;
    attributes.insert_or_assign(std::move(name), std::move(attribute));
}

// Presence is what counts, not content: an attribute that is there with an empty list stays as it
// is.
void putIfAbsent(Map& attributes, IPPAttribute attribute) {
    if (!attributes.contains(attribute.name)) put(attributes, std::move(attribute));
}

IPPAttribute keywordList(std::string name, const std::vector<std::string>& texts) {
    std::vector<IPPValue> values;
    for (const auto& text : texts) values.push_back(IPPValue::keyword(text));
    return IPPAttribute(std::move(name), std::move(values));
}

// Plain, case-sensitive substring search, so a needle matches anywhere in the text and not only as
// a whole word.
bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (text.find(needle) != std::string::npos) return true;
    }
    return false;
}

// The cross-feed resolution in dots per inch; absent when it does not fit 32 bits.
std::optional<int32_t> crossFeedDPI(const IPPValue::Resolution& resolution) {
    // Units of 3 already mean dots per inch; any other unit is taken as dots per centimetre and
    // multiplied by 2.54, with the fraction cut off. So 118 per centimetre is 299.72 and becomes
    // 299.
    if (resolution.units == 3) return resolution.x;
    double dpi = std::trunc(static_cast<double>(resolution.x) * 2.54);
    // The range has to be tested before the cast, since converting an out-of-range double to
    // int32_t is undefined behaviour. An input of 1,000,000,000 per centimetre gives 2,540,000,000
    // and is reported as absent.
    if (dpi < std::numeric_limits<int32_t>::min() || dpi > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(dpi);
}

// The separator goes between numbers only: 300 and 600 with "-" give "300-600", one number stands
// alone, and an empty list gives an empty string.
std::string join(const std::vector<int32_t>& numbers, const char* separator) {
    std::string out;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) out += separator;
        out += std::to_string(numbers[i]);
    }
    return out;
}

// "auto" must match in full, while "manual" and "roll" match as prefixes, so numbered variants
// such as "roll-1" are covered. Every other source counts as a sheet tray.
std::string trayKind(const std::string& source) {
    if (source == "auto") return "other";
    if (source.starts_with("manual")) return "manual";
    if (source.starts_with("roll")) return "continuousRoll";
    return "sheetFeedAutoRemovableTray";
}

}  // namespace

// Listing a name here gives the real printer authority over it: merge() drops the own value unless
// keptWhenMissing() has the name too, and the attribute then appears only if it is imported or
// fillGaps() makes it. The transparent comparator std::less<> lets isCapability() look up a
// string_view without building a string.
const Set& capabilityNames() {
    static const Set table{
        "color-supported",
        "urf-supported",
        "landscape-orientation-requested-preferred",
        "pages-per-minute",
        "pages-per-minute-color",
        "printer-input-tray",
        "printer-output-tray",
        "printer-kind",
        "printer-make-and-model",
        "printer-location",
        "printer-state",
        "printer-state-reasons",
        "printer-state-message",
        "printer-is-accepting-jobs",
        "printer-mandatory-job-attributes",
        "job-creation-attributes-supported",
        "printer-firmware-string-version",
        "printer-firmware-name",
        "printer-firmware-version",
        "finishings-col-database",
    };
    return table;
}

// The trailing hyphen matters: "media-" covers "media-ready" but not a bare "media".
// "printer-supply" has none, so it covers both that exact name and longer ones such as
// "printer-supply-description".
const std::vector<std::string>& capabilityPrefixes() {
    static const std::vector<std::string> table{
        "media-",         "sides-",          "print-color-mode-",     "printer-resolution-",
        "print-quality-", "finishings-",     "output-bin-",           "orientation-requested-",
        "copies-",        "number-up-",      "page-ranges-",          "print-scaling-",
        "multiple-document-handling-",       "marker-",               "printer-supply",
        "pwg-raster-",    "jpeg-",           "print-content-optimize-",
        "presentation-direction-number-up-", "job-pages-per-set-",
    };
    return table;
}

// Has an effect only for names that isCapability() accepts, since merge() keeps the other own
// attributes anyway. fillGaps() makes none of these, so a name taken out of this table disappears
// from the answer whenever the real printer is silent about it.
const Set& keptWhenMissing() {
    static const Set table{
        "copies-default",
        "copies-supported",
        "print-scaling-default",
        "print-scaling-supported",
        "orientation-requested-default",
        "orientation-requested-supported",
        "multiple-document-handling-supported",
        "landscape-orientation-requested-preferred",
        "pages-per-minute",
        "pages-per-minute-color",
    };
    return table;
}

// This table also defines the other group: selects() treats each name not listed here as
// "printer-description". A new job-template attribute left out of it would be sent to clients that
// asked for the wrong group.
const Set& jobTemplateNames() {
    static const Set table{
        "copies-default",
        "copies-supported",
        "finishings-default",
        "finishings-supported",
        "media-col-default",
        "media-col-ready",
        "media-col-supported",
        "media-default",
        "media-ready",
        "media-supported",
        "media-col-database",
        "media-bottom-margin-supported",
        "media-left-margin-supported",
        "media-right-margin-supported",
        "media-top-margin-supported",
        "media-size-supported",
        "media-source-supported",
        "media-type-supported",
        "multiple-document-handling-supported",
        "orientation-requested-default",
        "orientation-requested-supported",
        "output-bin-default",
        "output-bin-supported",
        "print-color-mode-default",
        "print-color-mode-supported",
        "print-quality-default",
        "print-quality-supported",
        "print-scaling-default",
        "print-scaling-supported",
        "printer-resolution-default",
        "printer-resolution-supported",
        "sides-default",
        "sides-supported",
    };
    return table;
}

// selects() applies this to the "job-template" group as well as to "all", so only the explicit
// name brings such an attribute in.
const Set& excludedFromAll() {
    static const Set table{"media-col-database"};
    return table;
}

const std::map<int32_t, std::string>& finishingTemplates() {
    // The lambda runs once, on first use, and the static result is shared from then on; C++ makes
    // that initialisation thread-safe.
    static const std::map<int32_t, std::string> table = [] {
        std::map<int32_t, std::string> map{
            {3, "none"},          {4, "staple"},       {5, "punch"},        {6, "cover"},
            {7, "bind"},          {8, "saddle-stitch"}, {9, "edge-stitch"}, {10, "fold"},
            {11, "trim"},         {12, "bale"},        {13, "booklet-maker"}, {14, "jog-offset"},
            {15, "coat"},         {16, "laminate"},
        };
        // Numbers the keywords consecutively from `first`, so run(20, ...) with four keywords
        // fills 20 to 23. Position decides the value: a keyword inserted in the middle would shift
        // all those after it.
        auto run = [&](int32_t first, std::initializer_list<const char*> keywords) {
            int32_t value = first;
            for (const char* keyword : keywords) map[value++] = keyword;
        };
        run(20, {"staple-top-left", "staple-bottom-left", "staple-top-right", "staple-bottom-right"});
        run(24, {"edge-stitch-left", "edge-stitch-top", "edge-stitch-right", "edge-stitch-bottom"});
        run(28, {"staple-dual-left", "staple-dual-top", "staple-dual-right", "staple-dual-bottom"});
        run(50, {"bind-left", "bind-top", "bind-right", "bind-bottom"});
        run(70, {"punch-top-left", "punch-bottom-left", "punch-top-right", "punch-bottom-right"});
        run(74, {"punch-dual-left", "punch-dual-top", "punch-dual-right", "punch-dual-bottom"});
        run(78, {"punch-triple-left", "punch-triple-top", "punch-triple-right", "punch-triple-bottom"});
        run(82, {"punch-quad-left", "punch-quad-top", "punch-quad-right", "punch-quad-bottom"});
        // Eleven keywords, so this run covers 90 ("fold-accordion") to 100 ("fold-z").
        run(90, {"fold-accordion", "fold-double-gate", "fold-gate", "fold-half", "fold-half-z", "fold-left-gate",
                 "fold-letter", "fold-parallel", "fold-poster", "fold-right-gate", "fold-z"});
        return map;
    }();
    return table;
}

bool isCapability(std::string_view name) {
    if (capabilityNames().contains(name)) return true;
    for (const auto& prefix : capabilityPrefixes()) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// Works in three layers whose order matters: the own attributes, the imported ones over them, then
// fillGaps() on the result. Where a name occurs twice in one list, the later accepted entry wins.
std::vector<IPPAttribute> merge(const std::vector<IPPAttribute>& base, const std::vector<IPPAttribute>& imported) {
    Map attributes;
    for (const auto& attribute : base) {
        // Own capabilities go even when nothing replaces them, so the answer does not promise what
        // the real printer never reported. An own two-sided "sides-supported", for example, is
        // dropped and, if not imported, comes back from fillGaps() as "one-sided".
        if (isCapability(attribute.name) && !keptWhenMissing().contains(attribute.name)) continue;
        put(attributes, attribute);
    }
    for (const auto& attribute : imported) {
        if (!isCapability(attribute.name)) continue;
        // any_of is false for an empty list, so an attribute without values is ignored just like
        // one with only out-of-band values. A kept own value then survives, and any other gap is
        // left to fillGaps().
        bool meaningful = std::any_of(attribute.values.begin(), attribute.values.end(), [](const IPPValue& value) {
            return value.kind() != IPPValue::Kind::outOfBand;
        });
        if (meaningful) put(attributes, attribute);
    }
    fillGaps(attributes);
    // std::map keeps the names in byte order.
    std::vector<IPPAttribute> sorted;
    sorted.reserve(attributes.size());
    // The attributes are moved out, which is fine because the map is local and not read again; its
    // keys are separate strings and keep their order.
    for (auto& [name, attribute] : attributes) sorted.push_back(std::move(attribute));
    return sorted;
}

// Changes the map in place, and later steps read what earlier ones put there: `color` steers the
// color modes, URF and PWG types, and the resolutions and sides must be settled before
// urf-supported is derived from them. Keep the order when adding a step.
void fillGaps(Map& attributes) {
    if (!attributes.contains("media-ready")) {
        // Only the first default value is taken as loaded. With no media-default, or an empty one,
        // media-ready stays missing rather than being invented.
        if (auto* media = find(attributes, "media-default"); hasValue(media)) {
            put(attributes, IPPAttribute("media-ready", media->values.front()));
        }
    }
    if (!attributes.contains("media-col-ready")) {
        if (auto* mediaCol = find(attributes, "media-col-default"); hasValue(mediaCol)) {
            put(attributes, IPPAttribute("media-col-ready", mediaCol->values.front()));
        }
    }

    // Stays false unless color-supported is present and its first value is boolean true; an empty
    // list or a value of another type counts as monochrome. Only a missing attribute is written
    // back as false.
    bool color = false;
    if (auto* supported = find(attributes, "color-supported")) {
        if (hasValue(supported)) color = supported->values.front().boolValue().value_or(false);
    } else {
        put(attributes, IPPAttribute("color-supported", IPPValue::boolean(false)));
    }

    putIfAbsent(attributes, color ? keywordList("print-color-mode-supported", {"auto", "color", "monochrome"})
                                  : keywordList("print-color-mode-supported", {"monochrome"}));
    putIfAbsent(attributes, IPPAttribute("print-color-mode-default", IPPValue::keyword(color ? "auto" : "monochrome")));
    putIfAbsent(attributes, IPPAttribute("sides-supported", IPPValue::keyword("one-sided")));
    putIfAbsent(attributes, IPPAttribute("sides-default", IPPValue::keyword("one-sided")));
    putIfAbsent(attributes, IPPAttribute("print-quality-supported", IPPValue::enumeration(4)));
    putIfAbsent(attributes, IPPAttribute("print-quality-default", IPPValue::enumeration(4)));
    putIfAbsent(attributes, IPPAttribute("printer-resolution-supported", IPPValue::dpi(300)));
    // The default is the first supported value, so it is always one the printer lists. The step
    // above guarantees the attribute exists, but not that it has values.
    if (!attributes.contains("printer-resolution-default")) {
        if (auto* supported = find(attributes, "printer-resolution-supported"); hasValue(supported)) {
            put(attributes, IPPAttribute("printer-resolution-default", supported->values.front()));
        }
    }

    // Worked example: a color printer with 600 and 300 dpi and "two-sided-long-edge" gets "V1.4",
    // "CP1", "W8", "SRGB24", "RS300-600", "DM1".
    if (!attributes.contains("urf-supported")) {
        std::vector<std::string> urf{"V1.4", "CP1", "W8"};
        if (color) urf.push_back("SRGB24");
        std::vector<int32_t> resolutions;
        if (auto* supported = find(attributes, "printer-resolution-supported")) {
            for (const auto& value : supported->values) {
                if (auto* resolution = value.as<IPPValue::Resolution>()) {
                    // A resolution that leaves the 32-bit range in dots per inch is no resolution: skipped.
                    if (auto dpi = crossFeedDPI(*resolution)) resolutions.push_back(*dpi);
                }
            }
        }
        // The RS entry lists its resolutions in ascending order, whatever order the printer
        // reported them in.
        std::sort(resolutions.begin(), resolutions.end());
        // RS300 stands in when no usable resolution was found, matching the 300 dpi fallback used
        // for printer-resolution-supported.
        urf.push_back("RS" + (resolutions.empty() ? std::string("300") : join(resolutions, "-")));
        // One two-sided mode is enough, and the loop stops there so that "DM1" is added once even
        // when both long-edge and short-edge are listed.
        for (const auto& side : strings(find(attributes, "sides-supported"))) {
            if (side.starts_with("two-sided")) {
                urf.push_back("DM1");
                break;
            }
        }
        put(attributes, keywordList("urf-supported", urf));
    }

    if (!attributes.contains("printer-kind")) {
        // "document" is claimed for every printer; the other kinds are added only on evidence in
        // the media names.
        std::vector<std::string> kinds{"document"};
        auto media = strings(find(attributes, "media-supported"));
        // True when at least one supported media name contains at least one of the needles.
        auto any = [&](std::initializer_list<const char*> needles) {
            return std::any_of(media.begin(), media.end(),
                               [&](const std::string& name) { return containsAny(name, needles); });
        };
        // Media names are matched by fragments: "na_number-10_4.125x9.5in" contains "number-10"
        // and so adds "envelope".
        if (any({"env", "number-10", "number-9", "monarch", "iso_c5", "iso_c6", "iso_dl", "na_a2", "personal"})) {
            kinds.push_back("envelope");
        }
        if (any({"label"})) kinds.push_back("label");
        // The underscores in "_5x7_" tie it to the size name, as in "na_5x7_5x7in", and
        // "na_index-4x6_4x6in" matches through "index-4x6".
        if (any({"photo", "index-4x6", "_5x7_", "oe_l_3.5x5in"})) kinds.push_back("photo");
        put(attributes, keywordList("printer-kind", kinds));
    }

    // Needed because keptWhenMissing() lets the own color speed through the merge. It also removes
    // an imported value, so a monochrome printer never states a color speed.
    if (!color) attributes.erase("pages-per-minute-color");

    putIfAbsent(attributes, IPPAttribute("media-type-supported", IPPValue::keyword("stationery")));
    if (!attributes.contains("media-type-default")) {
        if (auto* supported = find(attributes, "media-type-supported"); hasValue(supported)) {
            put(attributes, IPPAttribute("media-type-default", supported->values.front()));
        }
    }

    // One tray is made per media source, in the same order. A source "manual" becomes
    // "type=manual;...;name=manual;", and with no sources at all a single "auto" tray of type
    // "other" is described.
    if (!attributes.contains("printer-input-tray")) {
        auto sources = strings(find(attributes, "media-source-supported"));
        if (sources.empty()) sources.push_back("auto");
        std::vector<IPPValue> trays;
        for (const auto& source : sources) {
            trays.push_back(IPPValue::octetString(bytesOf("type=" + trayKind(source) +
                                                          ";mediafeed=0;mediaxfeed=0;maxcapacity=-2;level=-2;"
                                                          "status=0;name=" + source + ";")));
        }
        put(attributes, IPPAttribute("printer-input-tray", std::move(trays)));
    }

    if (!attributes.contains("printer-output-tray")) {
        auto bins = strings(find(attributes, "output-bin-supported"));
        if (bins.empty()) bins.push_back("face-down");
        std::vector<IPPValue> trays;
        for (const auto& bin : bins) {
            // Only the exact name "face-up" delivers face up; every other bin name is described as
            // face down.
            std::string delivery = bin == "face-up" ? "faceUp" : "faceDown";
            trays.push_back(IPPValue::octetString(bytesOf("type=unRemovableBin;maxcapacity=-2;remaining=-2;"
                                                          "status=0;name=" + bin +
                                                          ";stackingorder=firstToLast;pagedelivery=" + delivery +
                                                          ";")));
        }
        put(attributes, IPPAttribute("printer-output-tray", std::move(trays)));
    }

    // Three cases: no finishings-supported means the single value 3, "none"; listed values are
    // translated through finishingTemplates(); values without a keyword there are dropped. So 3,
    // 20 and 60 give "none" and "staple-top-left".
    if (!attributes.contains("finishings-col-database")) {
        std::vector<int32_t> finishings;
        if (auto* supported = find(attributes, "finishings-supported")) {
            for (const auto& value : supported->values) {
                if (auto* enumeration = value.as<IPPValue::Enumeration>()) finishings.push_back(enumeration->value);
            }
        } else {
            finishings.push_back(3);
        }
        std::vector<std::string> templates;
        for (int32_t finishing : finishings) {
            auto found = finishingTemplates().find(finishing);
            if (found != finishingTemplates().end()) templates.push_back(found->second);
        }
        // Reached with nothing when the attribute is empty or none of its values is known; the
        // database still gets one entry.
        if (templates.empty()) templates.push_back("none");
        std::vector<IPPValue> database;
        for (const auto& keyword : templates) {
            database.push_back(IPPValue::collection({IPPAttribute("finishing-template", IPPValue::keyword(keyword))}));
        }
        put(attributes, IPPAttribute("finishings-col-database", std::move(database)));
        // These two accompany the derived database only. When the real printer reports its own
        // database, this branch is skipped and neither is added.
        putIfAbsent(attributes, IPPAttribute("finishings-col-supported", IPPValue::keyword("finishing-template")));
        putIfAbsent(attributes,
                    IPPAttribute("finishings-col-default",
                                 IPPValue::collection({IPPAttribute("finishing-template", IPPValue::keyword("none"))})));
    }

    // A printer that takes PWG raster must say in which resolutions and colour spaces, or clients that speak
    // nothing else have nothing to go on. Where the real printer does not say, its print resolutions and
    // colour stand for them.
    auto formats = strings(find(attributes, "document-format-supported"));
    // document-format-supported is not a capability, so after merge() this is the own list of
    // formats. The own pwg-raster- attributes are capabilities and were dropped there, which is
    // why they are derived again here.
    if (std::find(formats.begin(), formats.end(), DocumentFormat::pwgRaster) != formats.end()) {
        if (!attributes.contains("pwg-raster-document-resolution-supported")) {
            std::vector<IPPValue> resolutions;
            if (auto* supported = find(attributes, "printer-resolution-supported")) {
                for (const auto& value : supported->values) {
                    // Resolutions are copied whole, with both directions and their original units,
                    // unlike the single dots-per-inch figure used for URF.
                    if (value.as<IPPValue::Resolution>()) resolutions.push_back(value);
                }
            }
            if (resolutions.empty()) resolutions.push_back(IPPValue::dpi(300));
            put(attributes, IPPAttribute("pwg-raster-document-resolution-supported", std::move(resolutions)));
        }
        putIfAbsent(attributes, keywordList("pwg-raster-document-type-supported", pwgRasterTypes(color)));
        putIfAbsent(attributes, IPPAttribute("pwg-raster-document-sheet-back", IPPValue::keyword("normal")));
    }
}

bool selects(std::string_view name, const Set& names) {
    // No names and "all" behave alike, and "all" outweighs any group named beside it. Asking for
    // "all" and "media-col-database" together returns everything including the database.
    if (names.empty() || names.contains("all")) return !excludedFromAll().contains(name) || names.contains(name);
    // Comes before the groups so that an explicit name wins over the exclusion: "job-template"
    // alone leaves media-col-database out, but adding its name brings it in.
    if (names.contains(name)) return true;
    const bool isTemplate = jobTemplateNames().contains(name);
    // A name that is neither a known attribute nor a group selects nothing, so a request with only
    // such names gets an empty answer.
    return (isTemplate && names.contains("job-template") && !excludedFromAll().contains(name)) ||
           (!isTemplate && names.contains("printer-description"));
}

std::vector<IPPAttribute> filter(const std::vector<IPPAttribute>& attributes,
                                 const std::optional<std::vector<std::string>>& requested) {
    Set names;
    // An absent list and an empty one both leave `names` empty, which selects() reads as "all".
    // Repeated names collapse in the set and cannot duplicate an attribute.
    if (requested) names.insert(requested->begin(), requested->end());
    std::vector<IPPAttribute> selected;
    for (const auto& attribute : attributes) {
        if (selects(attribute.name, names)) selected.push_back(attribute);
    }
    return selected;
}

std::vector<IPPAttribute> all(const PrinterConfiguration& config, const PrinterContext& context,
                              const std::optional<std::vector<IPPAttribute>>& imported) {
    auto own = defaults(config, context);
    // Without an import the own set goes out unchanged, in its fixed order and without gap
    // filling; after a merge it is sorted by name. An import that is not empty but holds no
    // capabilities still takes the merge path, so the own capabilities are dropped.
    if (!imported || imported->empty()) return own;
    return merge(own, *imported);
}

}  // namespace PrinterAttributes

}  // namespace tarnix
