/*
 * Checks how a printer's own IPP attributes are combined with those a real printer reports, and
 * which of them a request gets back. The tables are tested first because merging rests on them: a
 * capability is taken from the real printer, while other names stay the printer's own. The merge
 * cases pass own() and a short reported list to PA::merge, then look at what was replaced,
 * dropped, kept or derived to fill a gap. The last two cases cover PA::all, which decides whether
 * to merge, and PA::filter, which picks attributes by name or group. The tests share no mutable
 * state, as the lists are built anew where they are used.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "printer/printer_attributes.h"
#include "printer/printer_attributes_support.h"

namespace tarnix {
namespace {

using namespace testing_support;
namespace PA = PrinterAttributes;

// Builds the list afresh on each call, so a test may pass it on or compare it freely. Comparing
// two results, as the PA::all test does, needs PA::defaults to give equal lists for equal input.
std::vector<IPPAttribute> own() { return PA::defaults(referencePrinter(), referenceContext()); }

// Takes its arguments by value so that the strings can be moved into the attribute. A single word
// also goes through the list constructor, and the order of the words is kept.
IPPAttribute keywordsAttribute(std::string name, std::vector<std::string> words) {
    std::vector<IPPValue> values;
    for (auto& word : words) values.push_back(IPPValue::keyword(std::move(word)));
    return IPPAttribute(std::move(name), std::move(values));
}

// Gives an empty string when the attribute is missing, the zero-based index is past its values, or
// the value is not an octet string. A comparison with a tray description then fails as a normal
// mismatch instead of dereferencing null.
std::string octets(const std::vector<IPPAttribute>& attributes, const std::string& name, size_t index = 0) {
    auto* attribute = find(attributes, name);
    if (!attribute || index >= attribute->values.size()) return "";
    auto* value = attribute->values[index].as<IPPValue::OctetString>();
    return value ? stringOf(value->bytes) : "";
}

// The counts make an added or lost table entry show up here, so a deliberate change to a table
// needs its number changed too.
TEST(PrinterAttributesTables, SizesAndMembership) {
    EXPECT_EQ(PA::capabilityNames().size(), 20u);
    EXPECT_EQ(PA::capabilityPrefixes().size(), 20u);
    EXPECT_EQ(PA::keptWhenMissing().size(), 10u);
    EXPECT_EQ(PA::jobTemplateNames().size(), 33u);
    EXPECT_EQ(PA::jobCreationAttributes().size(), 14u);
    EXPECT_EQ(PA::finishingTemplates().size(), 57u);
    // The kept names are exceptions to the dropping of own capabilities, so a name that is not a
    // capability would have no meaning in that table.
    for (const auto& kept : PA::keptWhenMissing()) EXPECT_TRUE(PA::isCapability(kept)) << kept;

    const std::pair<int32_t, const char*> finishings[] = {
        {3, "none"},           {16, "laminate"},        {20, "staple-top-left"},     {31, "staple-dual-bottom"},
        {53, "bind-bottom"},   {73, "punch-bottom-right"}, {78, "punch-triple-left"}, {81, "punch-triple-bottom"},
        {85, "punch-quad-bottom"}, {90, "fold-accordion"}, {100, "fold-z"}};
    // at() throws for a missing key, so a lost entry ends the test here rather than adding a
    // default one as operator[] would.
    for (const auto& [value, keyword] : finishings) EXPECT_EQ(PA::finishingTemplates().at(value), keyword);
    // The numbering has gaps: 16 and 20 have a keyword, for instance, but 17 and 19 do not. Code
    // that looks up a reported finishing therefore has to expect a miss.
    for (int32_t missing : {1, 2, 17, 19, 32, 49, 54, 69, 86, 89, 101}) {
        EXPECT_FALSE(PA::finishingTemplates().contains(missing)) << missing;
    }
}

TEST(PrinterAttributesTables, IsCapability) {
    struct Case {
        const char* name;
        bool capability;
    };
    // The pairs mark the edges of the match. "printer-state" is a capability but
    // "printer-state-change-time" is not, so that name counts only as a whole. "printer-supply"
    // and the longer "printer-supply-info-uri" both count. Case matters, as "Media-supported"
    // shows, and a bare "media" or an empty name is refused.
    const Case cases[] = {
        {"media-supported", true},        {"printer-supply-info-uri", true}, {"printer-supply", true},
        {"printer-state", true},          {"copies-default", true},         {"job-pages-per-set-supported", true},
        {"media", false},                 {"Media-supported", false},       {"printer-name", false},
        {"printer-state-change-time", false}, {"charset-configured", false}, {"document-format-supported", false},
        {"printer-uuid", false},          {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PA::isCapability(c.name), c.capability) << c.name;
}

TEST(PrinterAttributesMerge, NonCapabilitiesImportedAreIgnored) {
    // Neither imported name is a capability, so both values are discarded and the printer keeps
    // its own name and UUID. The import is still not empty, so the own capabilities are dropped as
    // in any merge.
    auto merged = PA::merge(own(), {IPPAttribute("printer-name", IPPValue::name("Real Printer")),
                                    IPPAttribute("printer-uuid", IPPValue::uri("urn:uuid:0"))});
    EXPECT_TRUE(std::is_sorted(merged.begin(), merged.end(),
                               [](const IPPAttribute& a, const IPPAttribute& b) { return a.name < b.name; }));
    EXPECT_EQ(texts(merged, "printer-name"), std::vector<std::string>{"Tarnix Save to Folder"});
    EXPECT_EQ(texts(merged, "printer-uuid"), std::vector<std::string>{"urn:uuid:e621e1f8-c36c-495a-93fc-0c247a3e6e5f"});
    // Own capabilities go unless kept when missing (or recreated by the gap filling).
    for (const char* gone : {"media-supported", "media-col-database", "printer-state", "printer-location",
                             "printer-make-and-model", "output-bin-supported", "pages-per-minute-color"}) {
        EXPECT_FALSE(find(merged, gone)) << gone;
    }
    // These three hold their values although the real printer reported none of them.
    EXPECT_EQ(numbers(merged, "copies-default"), std::vector<int32_t>{1});
    EXPECT_EQ(numbers(merged, "pages-per-minute"), std::vector<int32_t>{30});
    EXPECT_EQ(texts(merged, "print-scaling-supported").size(), 5u);
    // Recreated from nothing: no color, one-sided, normal quality, 300 dpi.
    EXPECT_EQ(find(merged, "color-supported")->values, std::vector<IPPValue>{IPPValue::boolean(false)});
    EXPECT_EQ(texts(merged, "print-color-mode-supported"), std::vector<std::string>{"monochrome"});
    EXPECT_EQ(texts(merged, "sides-default"), std::vector<std::string>{"one-sided"});
    EXPECT_EQ(numbers(merged, "print-quality-supported"), std::vector<int32_t>{4});
    EXPECT_EQ(find(merged, "printer-resolution-default")->values, std::vector<IPPValue>{IPPValue::dpi(300)});
    // The list follows from the gaps filled above: 300 dpi gives RS300, and without color or
    // two-sided printing there is no SRGB24 or DM1. The next test has both and gets both entries.
    EXPECT_EQ(texts(merged, "urf-supported"), (std::vector<std::string>{"V1.4", "CP1", "W8", "RS300"}));
    EXPECT_EQ(texts(merged, "printer-kind"), std::vector<std::string>{"document"});
    EXPECT_EQ(texts(merged, "media-type-default"), std::vector<std::string>{"stationery"});
    // With no media source reported there is still one input tray, named "auto", and likewise one
    // output tray, named "face-down".
    EXPECT_EQ(octets(merged, "printer-input-tray"),
              "type=other;mediafeed=0;mediaxfeed=0;maxcapacity=-2;level=-2;status=0;name=auto;");
    EXPECT_EQ(octets(merged, "printer-output-tray"),
              "type=unRemovableBin;maxcapacity=-2;remaining=-2;status=0;name=face-down;stackingorder=firstToLast;"
              "pagedelivery=faceDown;");
    // With no finishings reported, the database still gets one entry, "none". The supported list
    // then names the one member its collection uses.
    EXPECT_EQ(find(merged, "finishings-col-database")->values,
              std::vector<IPPValue>{IPPValue::collection({IPPAttribute("finishing-template", IPPValue::keyword("none"))})});
    EXPECT_EQ(texts(merged, "finishings-col-supported"), std::vector<std::string>{"finishing-template"});
    ASSERT_TRUE(find(merged, "finishings-col-default"));
}

TEST(PrinterAttributesMerge, RealPrinterCapabilitiesReplaceOwnOnes) {
    // Usable values are mixed with ones the merge has to pass over: an integer among the
    // resolutions, the finishing 999 that has no template, and an out-of-band value. The
    // resolution of 300 by 600 has unequal axes and adds a second 300 to the urf-supported list,
    // which is sorted upwards: 300, 300, 600, 1524.
    std::vector<IPPAttribute> real{
        keywordsAttribute("media-supported", {"na_number-10_4.125x9.5in", "oe_photo-l_3.5x5in", "iso_a4_210x297mm"}),
        keywordsAttribute("media-default", {"iso_a4_210x297mm"}),
        IPPAttribute("color-supported", IPPValue::boolean(true)),
        keywordsAttribute("sides-supported", {"one-sided", "two-sided-long-edge"}),
        IPPAttribute("printer-resolution-supported",
                     {IPPValue::dpi(600), IPPValue::resolution(600, 600, 4), IPPValue::dpi(300),
                      IPPValue::dpi(300, 600), IPPValue::integer(5)}),
        IPPAttribute("finishings-supported",
                     {IPPValue::enumeration(3), IPPValue::enumeration(4), IPPValue::enumeration(999)}),
        keywordsAttribute("media-source-supported", {"auto", "manual-feed", "roll-1", "tray-1"}),
        keywordsAttribute("output-bin-supported", {"face-up", "top"}),
        IPPAttribute("printer-state", IPPValue::enumeration(4)),
        IPPAttribute("pages-per-minute-color", IPPValue::integer(12)),
        IPPAttribute("media-col-supported", IPPValue::outOfBand(IPPValueTag::noValue)),
        IPPAttribute("media-col-database", PA::mediaCol(MediaSize::a4, 0, std::nullopt, std::nullopt)),
    };
    auto merged = PA::merge(own(), real);

    EXPECT_EQ(texts(merged, "media-supported").size(), 3u);
    // No media-ready is reported, so the gap is filled with A4, the same size as the reported
    // media-default.
    EXPECT_EQ(texts(merged, "media-ready"), std::vector<std::string>{"iso_a4_210x297mm"});
    // The kinds are derived from the media sizes: the number 10 envelope adds "envelope" and the
    // photo size adds "photo".
    EXPECT_EQ(texts(merged, "printer-kind"), (std::vector<std::string>{"document", "envelope", "photo"}));
    EXPECT_EQ(numbers(merged, "printer-state"), std::vector<int32_t>{4});
    // The reported color speed of 12 stays because color-supported is true; the next test shows it
    // removed for a monochrome printer.
    EXPECT_EQ(numbers(merged, "pages-per-minute-color"), std::vector<int32_t>{12});
    EXPECT_EQ(texts(merged, "print-color-mode-supported"), (std::vector<std::string>{"auto", "color", "monochrome"}));
    EXPECT_EQ(texts(merged, "print-color-mode-default"), std::vector<std::string>{"auto"});
    // 600 is the first resolution reported. It is neither the lowest, 300, nor the highest, 1524.
    EXPECT_EQ(find(merged, "printer-resolution-default")->values, std::vector<IPPValue>{IPPValue::dpi(600)});
    // 600 dots per centimetre is 1524 dpi; duplicates stay; the integer is passed over.
    EXPECT_EQ(texts(merged, "urf-supported"),
              (std::vector<std::string>{"V1.4", "CP1", "W8", "SRGB24", "RS300-300-600-1524", "DM1"}));
    // Finishings 3 and 4 become "none" and "staple". 999 has no keyword in the templates, so it
    // gets no database entry.
    std::vector<IPPValue> database;
    for (const char* keyword : {"none", "staple"}) {
        database.push_back(IPPValue::collection({IPPAttribute("finishing-template", IPPValue::keyword(keyword))}));
    }
    EXPECT_EQ(find(merged, "finishings-col-database")->values, database);
    // The four media sources give four trays in the reported order. The type comes from the source
    // name: manual-feed becomes manual, roll-1 a continuous roll and tray-1 a removable sheet
    // tray.
    ASSERT_EQ(find(merged, "printer-input-tray")->values.size(), 4u);
    EXPECT_TRUE(octets(merged, "printer-input-tray", 1).starts_with("type=manual;"));
    EXPECT_TRUE(octets(merged, "printer-input-tray", 2).starts_with("type=continuousRoll;"));
    EXPECT_EQ(octets(merged, "printer-input-tray", 3),
              "type=sheetFeedAutoRemovableTray;mediafeed=0;mediaxfeed=0;maxcapacity=-2;level=-2;status=0;name=tray-1;");
    // The bin name decides the page delivery: "face-up" delivers face up, while "top" falls to
    // face down.
    EXPECT_TRUE(octets(merged, "printer-output-tray", 0).ends_with("name=face-up;stackingorder=firstToLast;"
                                                                  "pagedelivery=faceUp;"));
    EXPECT_TRUE(octets(merged, "printer-output-tray", 1).ends_with("pagedelivery=faceDown;"));
    // An attribute whose only value is out-of-band does not replace, and the own one is a dropped capability.
    EXPECT_FALSE(find(merged, "media-col-supported"));

    // Sorted by name in byte order.
    auto list = names(merged);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    // A missing name gets the list's size as its position, which is why the database is first
    // checked to lie below that size.
    auto position = [&](const char* name) { return std::find(list.begin(), list.end(), name) - list.begin(); };
    // One name is the printer's own and the other was reported, so this order shows that the two
    // lists are interleaved and not simply joined.
    EXPECT_LT(position("charset-configured"), position("color-supported"));
    ASSERT_LT(position("media-col-database"), static_cast<long>(list.size()));
    EXPECT_LT(position("media-col-database"), position("media-default"));
}

TEST(PrinterAttributesMerge, ColorDecidesTheColorPagesPerMinute) {
    // A reported color speed is removed when the same printer says it has no color, so 10 does not
    // survive here.
    auto monoReal = PA::merge(own(), {IPPAttribute("color-supported", IPPValue::boolean(false)),
                                      IPPAttribute("pages-per-minute-color", IPPValue::integer(10))});
    EXPECT_FALSE(find(monoReal, "pages-per-minute-color"));
    auto silent = PA::merge(own(), {IPPAttribute("sides-supported", IPPValue::keyword("one-sided"))});
    EXPECT_FALSE(find(silent, "pages-per-minute-color"));
    EXPECT_EQ(find(silent, "color-supported")->values, std::vector<IPPValue>{IPPValue::boolean(false)});
    // The keyword "yes" is not a boolean, so it does not count as color and the default mode
    // becomes monochrome.
    auto odd = PA::merge(own(), {IPPAttribute("color-supported", IPPValue::keyword("yes"))});
    EXPECT_FALSE(find(odd, "pages-per-minute-color"));
    EXPECT_EQ(texts(odd, "print-color-mode-default"), std::vector<std::string>{"monochrome"});
}

TEST(PrinterAttributesMerge, ReportedValuesAreNeverOverwrittenByGapFilling) {
    // The reported values differ on purpose from what gap filling would derive. Two-sided printing
    // would add DM1 to urf-supported, the envelope size would add a kind, and the A4 default would
    // suggest A4 as the ready medium.
    std::vector<IPPAttribute> real{
        keywordsAttribute("urf-supported", {"V1.4", "W8", "RS600"}),
        keywordsAttribute("sides-supported", {"one-sided", "two-sided-long-edge"}),
        keywordsAttribute("printer-kind", {"document"}),
        keywordsAttribute("media-supported", {"na_number-10_4.125x9.5in"}),
        IPPAttribute("finishings-col-database", IPPValue::collection({})),
        IPPAttribute("media-ready", IPPValue::keyword("na_letter_8.5x11in")),
        keywordsAttribute("media-default", {"iso_a4_210x297mm"}),
    };
    auto merged = PA::merge(own(), real);
    EXPECT_EQ(texts(merged, "urf-supported"), (std::vector<std::string>{"V1.4", "W8", "RS600"}));
    EXPECT_EQ(texts(merged, "printer-kind"), std::vector<std::string>{"document"});
    EXPECT_EQ(texts(merged, "media-ready"), std::vector<std::string>{"na_letter_8.5x11in"});
    // An empty collection is still a value, so the database counts as reported and none is built
    // in its place.
    EXPECT_EQ(find(merged, "finishings-col-database")->values.size(), 1u);
    EXPECT_FALSE(find(merged, "finishings-col-supported"));  // only added together with a built database
}

// PWG raster attributes: the real printer's where it reports them, else built from its resolutions and colour,
// and none at all for a printer that does not take PWG raster.
TEST(PrinterAttributesMerge, PWGRasterAttributesComeFromTheRealPrinterOrItsResolutionAndColor) {
    // PA::merge gets no configuration, only the two attribute lists. The format must therefore be
    // set before PA::defaults runs, so that the own list can show that PWG raster is taken.
    auto config = referencePrinter();
    config.documentFormats = {"application/pdf", "image/pwg-raster"};
    auto pwgOwn = PA::defaults(config, referenceContext());

    // The resolutions keep their reported order and the integer 5 is left out. Color adds srgb_8
    // to the two types that a monochrome printer also gets.
    auto built = PA::merge(pwgOwn, {IPPAttribute("color-supported", IPPValue::boolean(true)),
                                    IPPAttribute("printer-resolution-supported",
                                                 {IPPValue::dpi(300), IPPValue::dpi(600), IPPValue::integer(5)})});
    EXPECT_EQ(find(built, "pwg-raster-document-resolution-supported")->values,
              (std::vector<IPPValue>{IPPValue::dpi(300), IPPValue::dpi(600)}));
    EXPECT_EQ(texts(built, "pwg-raster-document-type-supported"),
              (std::vector<std::string>{"black_1", "sgray_8", "srgb_8"}));
    EXPECT_EQ(texts(built, "pwg-raster-document-sheet-back"), std::vector<std::string>{"normal"});

    // A real printer that says nothing of colour or resolution: monochrome at 300 dpi.
    auto silent = PA::merge(pwgOwn, {IPPAttribute("printer-state", IPPValue::enumeration(3))});
    EXPECT_EQ(find(silent, "pwg-raster-document-resolution-supported")->values,
              std::vector<IPPValue>{IPPValue::dpi(300)});
    EXPECT_EQ(texts(silent, "pwg-raster-document-type-supported"), (std::vector<std::string>{"black_1", "sgray_8"}));

    // Reported lists pass through unchanged, even cmyk_8, which is not among the types built from
    // color.
    auto reported = PA::merge(pwgOwn, {IPPAttribute("pwg-raster-document-resolution-supported", IPPValue::dpi(150)),
                                       keywordsAttribute("pwg-raster-document-type-supported", {"sgray_8", "cmyk_8"}),
                                       keywordsAttribute("pwg-raster-document-sheet-back", {"rotated"})});
    EXPECT_EQ(find(reported, "pwg-raster-document-resolution-supported")->values,
              std::vector<IPPValue>{IPPValue::dpi(150)});
    EXPECT_EQ(texts(reported, "pwg-raster-document-type-supported"), (std::vector<std::string>{"sgray_8", "cmyk_8"}));
    EXPECT_EQ(texts(reported, "pwg-raster-document-sheet-back"), std::vector<std::string>{"rotated"});

    // The reference printer takes no PWG raster: nothing is added.
    auto without = PA::merge(own(), {IPPAttribute("color-supported", IPPValue::boolean(true))});
    for (const char* name : {"pwg-raster-document-resolution-supported", "pwg-raster-document-type-supported",
                             "pwg-raster-document-sheet-back"}) {
        EXPECT_FALSE(find(without, name)) << name;
    }
}

TEST(PrinterAttributesMerge, AllMergesOnlyANonEmptyImport) {
    auto config = referencePrinter();
    auto context = referenceContext();
    // A missing or empty import must leave the own list whole. Sending it through PA::merge would
    // drop own capabilities such as media-supported.
    EXPECT_EQ(PA::all(config, context, std::nullopt), own());
    EXPECT_EQ(PA::all(config, context, std::vector<IPPAttribute>{}), own());
    // One reported capability is enough to cause a full merge.
    auto real = std::vector<IPPAttribute>{IPPAttribute("printer-state", IPPValue::enumeration(5))};
    EXPECT_EQ(PA::all(config, context, real), PA::merge(own(), real));
}

TEST(PrinterAttributesFilter, RequestedGroupsAndNames) {
    const auto attributes = own();
    auto selected = [&](std::optional<std::vector<std::string>> requested) {
        return names(PA::filter(attributes, requested));
    };
    auto allNames = names(attributes);
    // The database is held back unless it is asked for by name, so the expected list is the full
    // one without it. The erase needs own() to contain that attribute, because erasing end() is
    // undefined.
    auto withoutDatabase = allNames;
    withoutDatabase.erase(std::find(withoutDatabase.begin(), withoutDatabase.end(), "media-col-database"));

    EXPECT_EQ(selected(std::nullopt), withoutDatabase);
    EXPECT_EQ(selected(std::vector<std::string>{}), withoutDatabase);
    EXPECT_EQ(selected(std::vector<std::string>{"all"}), withoutDatabase);
    // "all" does not bring in the database, but naming it beside "all" does.
    EXPECT_EQ(selected(std::vector<std::string>{"all", "media-col-database"}), allNames);
    EXPECT_EQ(selected(std::vector<std::string>{"media-col-database"}),
              std::vector<std::string>{"media-col-database"});
    // An unknown name yields an empty list, not the full one that an empty request gives.
    EXPECT_EQ(selected(std::vector<std::string>{"no-such-attribute"}), std::vector<std::string>{});
    // Input order, not request order.
    EXPECT_EQ(selected(std::vector<std::string>{"printer-name", "copies-default", "printer-name"}),
              (std::vector<std::string>{"copies-default", "printer-name"}));

    auto templates = selected(std::vector<std::string>{"job-template"});
    for (const auto& name : templates) EXPECT_TRUE(PA::jobTemplateNames().contains(name)) << name;
    EXPECT_EQ(std::count(templates.begin(), templates.end(), "media-col-database"), 0);
    // The table holds 33 names and the database is one of them, which leaves 32. A job-template
    // default removed from the printer, or a name added to the table, changes this number.
    EXPECT_EQ(templates.size(), 32u);  // every job-template name the printer has, but the database

    auto description = selected(std::vector<std::string>{"printer-description"});
    for (const auto& name : description) EXPECT_FALSE(PA::jobTemplateNames().contains(name)) << name;
    // The two groups do not overlap, and together they cover everything but the database, which
    // the 1 stands for.
    EXPECT_EQ(description.size() + templates.size() + 1, allNames.size());

    auto both = selected(std::vector<std::string>{"printer-description", "job-template", "media-col-database"});
    // Naming both groups and the database restores the full list in its original order, although
    // the request puts the groups in another order.
    EXPECT_EQ(both, allNames);
}

}  // namespace
}  // namespace tarnix
