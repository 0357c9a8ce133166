/*
 * Builds the printer's attribute list from a configuration and a context and checks it in two
 * ways: against the expectations in an installed ipptool test file, and against exact values
 * written out here. For the first, readExpectations() turns the file and its includes into
 * Expectation records, overTheWire() encodes and decodes the attributes, and
 * checkAgainstIPPEverywhere() compares the two by name. The exact tests start from the reference
 * printer and context and change a few fields at a time. Where one test reuses its configuration,
 * later checks inherit the earlier changes, so the order of the blocks matters.
 */
#include "printer/printer_attributes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "printer/printer_attributes_support.h"
#include "wire/ipp_codec.h"

namespace tarnix {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// --- What ipptool's IPP Everywhere test expects of a printer's attributes ---

// One "EXPECT name OF-TYPE a|b ..." line of an ipptool test file (printer attributes only).
struct Expectation {
    std::string file{};
    // The file name and line number serve only to point a failure message at the expectation it
    // came from.
    int line = 0;
    std::string name{};
    std::vector<std::string> types{};
    std::optional<size_t> count = std::nullopt;
    // Names another attribute that must have as many values as this one; it is looked up when the
    // check runs, not while parsing.
    std::optional<std::string> sameCountAs = std::nullopt;
    std::optional<std::string> pattern = std::nullopt;  // WITH-VALUE or WITH-ALL-VALUES "/regex/"
    bool allValues = false;
};

// Splits a line at white space. A quoted string becomes one word without its quotes, and a # that
// starts a word ends the line. For example, EXPECT a OF-TYPE "x y" # note gives four words, the
// last being x y. Because the quotes are dropped, callers can't tell a quoted word from a bare
// one.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        if (std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        } else if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            // An unclosed quote takes the rest of the line. The index then becomes size + 1, which
            // still ends the loop.
            if (end == std::string::npos) end = line.size();
            out.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (line[i] == '#') {
            break;
        } else {
            // Only white space ends a bare word, so a quote or # in the middle stays part of it:
            // a#b is one word.
            size_t end = i;
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
            out.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

// Reads the file and the files it INCLUDEs (relative to its folder).
void readExpectations(const std::filesystem::path& path, std::vector<Expectation>& out) {
    std::ifstream in(path);
    // A fatal assertion returns from this call only. When an included file can't be opened, the
    // failure is recorded and the including file is still read to its end.
    ASSERT_TRUE(in) << path;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        auto words = tokens(text);
        if (words.size() >= 2 && words[0] == "INCLUDE") {
            // The results go into the same vector at the point of the INCLUDE, while the line
            // counter is local, so each record keeps the numbering of its own file.
            readExpectations(path.parent_path() / words[1], out);
            continue;
        }
        // OF-TYPE has to follow the name directly, since the types are then taken from the fourth
        // word. Lines in another shape are ignored.
        if (words.size() < 4 || words[0] != "EXPECT" || words[2] != "OF-TYPE") continue;
        Expectation e{.file = path.filename().string(), .line = number};
        e.name = words[1];
        if (e.name[0] == '!') continue;  // must be absent: a type says nothing
        // The marker for an optional attribute is removed so that find() gets the bare name. The
        // check skips absent attributes anyway, so nothing is lost.
        if (e.name[0] == '?') e.name.erase(0, 1);
        std::stringstream types(words[3]);
        // Splits the alternatives: text|name gives the two entries text and name.
        for (std::string type; std::getline(types, type, '|');) e.types.push_back(type);
        // An expectation without IN-GROUP counts as one for the printer group; one that names
        // another group is dropped at the end.
        bool printerGroup = true;
        // Stopping one word early keeps words[i + 1] in range, so a keyword that ends the line
        // without a value is ignored.
        for (size_t i = 4; i + 1 < words.size(); ++i) {
            if (words[i] == "IN-GROUP") printerGroup = words[i + 1] == "printer-attributes-tag";
            if (words[i] == "COUNT") e.count = std::stoul(words[i + 1]);
            if (words[i] == "SAME-COUNT-AS") e.sameCountAs = words[i + 1];
            // Only a value between slashes with at least one character inside is taken as a
            // pattern. Plain values are left out, so for those the check covers the tags and
            // counts but not the text.
            if ((words[i] == "WITH-VALUE" || words[i] == "WITH-ALL-VALUES") && words[i + 1].size() > 2 &&
                words[i + 1].front() == '/' && words[i + 1].back() == '/') {
                // Cuts off the two slashes: /^a$$/ becomes ^a$$, and the loop below reduces that
                // to ^a$. Each pass removes one character, so the loop ends.
                std::string pattern = words[i + 1].substr(1, words[i + 1].size() - 2);
                // "$$" is ipptool's escaped "$"; erasing one character avoids a false -Wrestrict of g++ 12.
                for (size_t at; (at = pattern.find("$$")) != std::string::npos;) pattern.erase(at, 1);
                e.pattern = pattern;
                // Set together with the pattern, so if a line has several patterns the last one
                // decides both fields.
                e.allValues = words[i] == "WITH-ALL-VALUES";
            }
        }
        if (printerGroup) out.push_back(e);
    }
}

// The value tags an ipptool type name stands for.
std::set<uint8_t> tagsOf(const std::string& type) {
    // The type names text and name each map to two tags, and a value with either one passes.
    static const std::map<std::string, std::set<uint8_t>> table{
        {"integer", {0x21}},        {"boolean", {0x22}},         {"enum", {0x23}},
        {"octetString", {0x30}},    {"dateTime", {0x31}},        {"resolution", {0x32}},
        {"rangeOfInteger", {0x33}}, {"collection", {0x34}},      {"text", {0x41, 0x35}},
        {"name", {0x42, 0x36}},     {"keyword", {0x44}},         {"uri", {0x45}},
        {"uriScheme", {0x46}},      {"charset", {0x47}},         {"naturalLanguage", {0x48}},
        {"mimeMediaType", {0x49}},  {"no-value", {0x13}},        {"unknown", {0x12}},
    };
    auto found = table.find(type);
    // A type name missing from the table fails the test here instead of being ignored. The empty
    // set returned after that adds no allowed tag.
    EXPECT_NE(found, table.end()) << "type " << type;
    return found == table.end() ? std::set<uint8_t>{} : found->second;
}

// The attributes as a client reads them: encoded in a Get-Printer-Attributes answer and decoded again.
std::vector<IPPAttribute> overTheWire(std::vector<IPPAttribute> attributes) {
    // The list is taken by value and moved into the message, so callers can pass a temporary or
    // keep their own copy. The trip matters because the tags compared later are those the decoder
    // reports, and attributes without values disappear on the way.
    IPPMessage answer{.majorVersion = 2, .minorVersion = 0, .code = 0, .requestID = 1,
                      .groups = {IPPAttributeGroup(IPPGroupTag::printer, std::move(attributes))}};
    auto decoded = IPPDecoder::decode(IPPEncoder::encode(answer));
    // The pointer refers into the local decoded message, so the attributes are copied out before
    // that goes away. A missing printer group gives an empty list.
    auto* group = decoded.message.group(IPPGroupTag::printer);
    return group ? group->attributes : std::vector<IPPAttribute>{};
}

void checkAgainstIPPEverywhere(const std::vector<IPPAttribute>& attributes, const std::string& label) {
    const std::filesystem::path testFile = "/usr/share/cups/ipptool/ipp-everywhere.test";
    // Skipping returns from this helper only. The calling test goes on with its next statement, so
    // exact checks placed after the call still run.
    if (!std::filesystem::exists(testFile)) GTEST_SKIP() << "cups-ipp-utils is not installed";
    std::vector<Expectation> expectations;
    readExpectations(testFile, expectations);
    // Guards the parser: if the line format changed and few lines were recognised, the loop below
    // would pass with almost nothing compared.
    ASSERT_GT(expectations.size(), 100u);

    std::set<std::string> checked;
    for (const auto& e : expectations) {
        auto* attribute = find(attributes, e.name);
        // An absent attribute isn't a failure here. The count of distinct names at the end keeps
        // this from hiding a nearly empty list.
        if (!attribute) continue;
        // A set, because one attribute can have several expectations and should count once.
        checked.insert(e.name);
        std::string where = label + ": " + e.name + " (" + e.file + ":" + std::to_string(e.line) + ")";
        std::set<uint8_t> allowed;
        for (const auto& type : e.types) {
            auto tags = tagsOf(type);
            // The tags of the alternatives are merged, so with integer|no-value an attribute may
            // even mix both kinds among its values.
            allowed.insert(tags.begin(), tags.end());
        }
        for (const auto& value : attribute->values) {
            EXPECT_TRUE(allowed.contains(value.tag())) << where;
        }
        if (e.count) {
            EXPECT_EQ(attribute->values.size(), *e.count) << where;
        }
        if (e.sameCountAs) {
            auto* other = find(attributes, *e.sameCountAs);
            // Without the other attribute there is no size to compare, and this assertion ends the
            // whole helper, leaving the remaining expectations unchecked.
            ASSERT_TRUE(other) << where;
            EXPECT_EQ(attribute->values.size(), other->values.size()) << where;
        }
        if (e.pattern) {
            // The search accepts a match anywhere in the text, so a pattern that must cover the
            // whole value needs its own anchors.
            std::regex pattern(*e.pattern, std::regex::extended);
            size_t matching = 0, textual = 0;
            for (const auto& value : attribute->values) {
                if (auto text = value.stringValue()) {
                    ++textual;
                    if (std::regex_search(*text, pattern)) ++matching;
                }
            }
            // Values without text can't be matched, so an attribute that has only such values
            // passes whatever the pattern is.
            if (textual > 0) {
                // With two texts of which one matches, matching is 1 and textual is 2: WITH-VALUE
                // accepts that, WITH-ALL-VALUES doesn't.
                if (e.allValues) {
                    EXPECT_EQ(matching, textual) << where << " /" << *e.pattern << "/";
                } else {
                    EXPECT_GT(matching, 0u) << where << " /" << *e.pattern << "/";
                }
            }
        }
    }
    // Most of the set is covered by the test file; a parse that finds little would prove nothing.
    EXPECT_GE(checked.size(), 55u) << label;
    std::cout << label << ": " << checked.size() << " attributes checked against " << expectations.size()
              << " expectations\n";
}

TEST(PrinterAttributes, ValueTagsAreThoseIPPEverywhereRequires) {
    auto attributes = PrinterAttributes::defaults(referencePrinter(), referenceContext());
    checkAgainstIPPEverywhere(overTheWire(attributes), "color printer");

    // The second run takes the other branches: no color values, and a password over a secure
    // connection, which changes the URI schemes and the authentication keyword.
    auto mono = referencePrinter();
    mono.color = false;
    mono.requiresPassword = true;
    auto context = referenceContext();
    context.secure = true;
    checkAgainstIPPEverywhere(overTheWire(PrinterAttributes::defaults(mono, context)), "secure mono printer");
}

TEST(PrinterAttributes, DefaultsAreTheFullSetInNameOrder) {
    auto attributes = PrinterAttributes::defaults(referencePrinter(), referenceContext());
    auto list = names(attributes);
    // Fatal, because the checks below index from the end of the list. The set on the next line has
    // the same size only if no name occurs twice.
    ASSERT_EQ(list.size(), 79u);
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), 79u);
    // Alphabetical, except that printer-dns-sd-name follows printer-name and urf-supported the uri- pair.
    auto dnsName = std::find(list.begin(), list.end(), "printer-dns-sd-name");
    ASSERT_NE(dnsName, list.end());
    EXPECT_EQ(*(dnsName - 1), "printer-name");
    // Taking out the first exception leaves urf-supported as the last but one entry, with
    // uri-security-supported before it. Once that is removed too, the remaining names must be in
    // plain sorted order.
    list.erase(dnsName);
    EXPECT_EQ(list[list.size() - 2], "urf-supported");
    EXPECT_EQ(list[list.size() - 3], "uri-security-supported");
    list.erase(list.end() - 2);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(list.front(), "charset-configured");
    EXPECT_EQ(list.back(), "which-jobs-supported");
}

TEST(PrinterAttributes, PWGRasterAttributesOnlyForAPrinterOfPWGRaster) {
    auto config = referencePrinter();
    // The attribute list is a temporary that lives until the end of this statement, long enough
    // for the null check on the returned pointer.
    EXPECT_FALSE(find(PrinterAttributes::defaults(config, referenceContext()), "pwg-raster-document-sheet-back"));

    config.documentFormats = {"application/pdf", "image/pwg-raster"};
    config.resolutionDPI = 600;
    auto attributes = PrinterAttributes::defaults(config, referenceContext());
    auto list = names(attributes);
    // The 79 attributes of the reference printer plus the three for PWG raster. Replacing the
    // other formats changes values but not the number of attributes.
    ASSERT_EQ(list.size(), 82u);
    // In name order between printer-uuid and queued-job-count.
    auto uuid = std::find(list.begin(), list.end(), "printer-uuid");
    // The range compared next ends at uuid + 5, which is valid only if uuid + 4 is still an
    // element.
    ASSERT_LT(uuid + 4, list.end());
    EXPECT_EQ(std::vector<std::string>(uuid + 1, uuid + 5),
              (std::vector<std::string>{"pwg-raster-document-resolution-supported", "pwg-raster-document-sheet-back",
                                        "pwg-raster-document-type-supported", "queued-job-count"}));
    // Follows the configured 600 dpi rather than the reference printer's 300.
    EXPECT_EQ(find(attributes, "pwg-raster-document-resolution-supported")->values,
              std::vector<IPPValue>{IPPValue::dpi(600)});
    EXPECT_EQ(texts(attributes, "pwg-raster-document-sheet-back"), std::vector<std::string>{"normal"});
    EXPECT_EQ(texts(attributes, "pwg-raster-document-type-supported"),
              (std::vector<std::string>{"black_1", "sgray_8", "srgb_8"}));
    checkAgainstIPPEverywhere(overTheWire(attributes), "PWG raster printer");

    // Turning color off removes srgb_8 and leaves the black and gray types in their order.
    config.color = false;
    EXPECT_EQ(texts(PrinterAttributes::defaults(config, referenceContext()), "pwg-raster-document-type-supported"),
              (std::vector<std::string>{"black_1", "sgray_8"}));
}

TEST(PrinterAttributes, ValuesDerivedFromConfigurationAndContext) {
    auto attributes = PrinterAttributes::defaults(referencePrinter(), referenceContext());
    // The configured path is /ipp/print/, but the URI has one slash before it and none after it,
    // since the outer slashes are stripped when it is stored.
    EXPECT_EQ(texts(attributes, "printer-uri-supported"), std::vector<std::string>{"ipp://192.168.1.20:8631/ipp/print"});
    EXPECT_EQ(texts(attributes, "printer-more-info"), std::vector<std::string>{"http://192.168.1.20:8631/"});
    EXPECT_EQ(texts(attributes, "printer-icons"),
              (std::vector<std::string>{"http://192.168.1.20:8631/icons/tarnix-48.png",
                                        "http://192.168.1.20:8631/icons/tarnix-128.png",
                                        "http://192.168.1.20:8631/icons/tarnix-512.png"}));
    // The UUID was given in upper case and has to come out in lower case in the URN.
    EXPECT_EQ(texts(attributes, "printer-uuid"),
              std::vector<std::string>{"urn:uuid:e621e1f8-c36c-495a-93fc-0c247a3e6e5f"});
    // CMD lists short names in the order of the configured formats, so reordering the formats
    // changes this string.
    EXPECT_EQ(texts(attributes, "printer-device-id"),
              std::vector<std::string>{"MFG:Tarnix;MDL:Tarnix Save to Folder;CMD:PDF,URF,JPEG;"});
    EXPECT_EQ(texts(attributes, "document-format-default"), std::vector<std::string>{"application/pdf"});
    // The first configured format is the default, and application/octet-stream is appended to the
    // configured ones.
    EXPECT_EQ(texts(attributes, "document-format-supported"),
              (std::vector<std::string>{"application/pdf", "image/urf", "image/jpeg", "application/octet-stream"}));
    // RS300 comes from the configured resolution, and SRGB24 is there only because the printer has
    // color.
    EXPECT_EQ(texts(attributes, "urf-supported"),
              (std::vector<std::string>{"V1.4", "CP1", "PQ3-4-5", "RS300", "W8", "SRGB24"}));
    EXPECT_EQ(numbers(attributes, "operations-supported"),
              (std::vector<int32_t>{0x02, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0B, 0x3B, 0x3C}));
    EXPECT_EQ(numbers(attributes, "printer-up-time"), std::vector<int32_t>{90});
    EXPECT_EQ(find(attributes, "printer-current-time")->values.front(), IPPValue::date(referenceContext().now));
    EXPECT_EQ(find(attributes, "printer-resolution-default")->values.front(), IPPValue::resolution(300, 300, 3));
    EXPECT_EQ(texts(attributes, "uri-security-supported"), std::vector<std::string>{"none"});
    EXPECT_EQ(texts(attributes, "uri-authentication-supported"), std::vector<std::string>{"none"});
    // Pages are kept first to last: a face-up bin would make CUPS send them in reverse.
    EXPECT_EQ(texts(attributes, "output-bin-default"), std::vector<std::string>{"face-down"});
    EXPECT_EQ(texts(attributes, "output-bin-supported"), std::vector<std::string>{"face-down"});

    // Six media: three ready, all six supported and sized; two margins each in the database.
    EXPECT_EQ(texts(attributes, "media-ready"),
              (std::vector<std::string>{"na_letter_8.5x11in", "na_legal_8.5x14in", "iso_a4_210x297mm"}));
    EXPECT_EQ(find(attributes, "media-col-ready")->values.size(), 3u);
    EXPECT_EQ(texts(attributes, "media-supported").size(), 6u);
    EXPECT_EQ(find(attributes, "media-size-supported")->values.size(), 6u);
    // Six media times the two supported margins, 0 and 635, makes twelve entries.
    EXPECT_EQ(find(attributes, "media-col-database")->values.size(), 12u);
    // Letter takes the configured default margin of 635 although 0 is also supported. The photo
    // size further down takes 0.
    EXPECT_EQ(find(attributes, "media-col-default")->values.front(),
              PrinterAttributes::mediaCol(MediaSize::letter, 635, "auto", "stationery"));
}

TEST(PrinterAttributes, MediaColHasItsMembersInOrder) {
    auto value = PrinterAttributes::mediaCol(MediaSize::a4, 635, "auto", "photographic");
    auto* members = value.collectionValue();
    ASSERT_TRUE(members);
    EXPECT_EQ(names(*members), (std::vector<std::string>{"media-size", "media-size-name", "media-bottom-margin",
                                                         "media-left-margin", "media-right-margin",
                                                         "media-top-margin", "media-source", "media-type"}));
    // Relies on media-size being the first member, as the order check above requires. The
    // dimensions are in hundredths of a millimetre, so 210 mm becomes 21000.
    auto* size = (*members)[0].values.front().collectionValue();
    ASSERT_TRUE(size);
    EXPECT_EQ(numbers(*size, "x-dimension"), std::vector<int32_t>{21000});
    EXPECT_EQ(numbers(*size, "y-dimension"), std::vector<int32_t>{29700});
    // Without a source and a type those two members are left out altogether, which takes the eight
    // down to six.
    EXPECT_EQ(names(*PrinterAttributes::mediaCol(MediaSize::a4, 0, std::nullopt, std::nullopt).collectionValue())
                  .size(),
              6u);
}

// One configuration is changed step by step and not reset between blocks: color stays off to the
// end, and the raster formats set in the middle still count in the last block.
TEST(PrinterAttributes, EdgesOfTheConfiguration) {
    auto config = referencePrinter();
    auto context = referenceContext();

    config.color = false;
    auto mono = PrinterAttributes::defaults(config, context);
    EXPECT_EQ(find(mono, "color-supported")->values.front(), IPPValue::boolean(false));
    EXPECT_EQ(texts(mono, "print-color-mode-default"), std::vector<std::string>{"monochrome"});
    EXPECT_EQ(texts(mono, "print-color-mode-supported"), std::vector<std::string>{"monochrome"});
    EXPECT_EQ(texts(mono, "urf-supported"), (std::vector<std::string>{"V1.4", "CP1", "PQ3-4-5", "RS300", "W8"}));
    EXPECT_EQ(numbers(mono, "pages-per-minute-color"), std::vector<int32_t>{30});

    // With no formats the default still falls back to application/pdf, while the supported list
    // has only the appended application/octet-stream and CMD is empty.
    config.documentFormats = {};
    auto none = PrinterAttributes::defaults(config, context);
    EXPECT_EQ(texts(none, "document-format-default"), std::vector<std::string>{"application/pdf"});
    EXPECT_EQ(texts(none, "document-format-supported"), std::vector<std::string>{"application/octet-stream"});
    EXPECT_TRUE(texts(none, "printer-device-id").front().ends_with(";CMD:;"));

    // A format without a short name appears in CMD under its full MIME type. The appended
    // application/octet-stream comes in addition to a configured one, so the name is listed twice.
    config.documentFormats = {"image/pwg-raster", "application/octet-stream"};
    auto raw = PrinterAttributes::defaults(config, context);
    EXPECT_EQ(texts(raw, "document-format-supported"),
              (std::vector<std::string>{"image/pwg-raster", "application/octet-stream", "application/octet-stream"}));
    EXPECT_TRUE(texts(raw, "printer-device-id").front().ends_with(";CMD:image/pwg-raster,application/octet-stream;"));

    config.media = {MediaSize::photo4x6};
    config.defaultMediaName = MediaSize::photo4x6.name;
    auto photo = PrinterAttributes::defaults(config, context);
    // Database entries come in the order of the supported margins and carry no source or type,
    // unlike the ready and default entries below.
    EXPECT_EQ(find(photo, "media-col-database")->values,
              (std::vector<IPPValue>{PrinterAttributes::mediaCol(MediaSize::photo4x6, 0, std::nullopt, std::nullopt),
                                     PrinterAttributes::mediaCol(MediaSize::photo4x6, 635, std::nullopt,
                                                                 std::nullopt)}));
    EXPECT_EQ(find(photo, "media-col-ready")->values,
              std::vector<IPPValue>{PrinterAttributes::mediaCol(MediaSize::photo4x6, 0, "auto", "photographic")});
    EXPECT_EQ(find(photo, "media-size-supported")->values.size(), 1u);
    // A photo size prefers the margin 0 when it is supported. The ready entry uses the type
    // photographic, but the default entry keeps stationery.
    EXPECT_EQ(find(photo, "media-col-default")->values.front(),
              PrinterAttributes::mediaCol(MediaSize::photo4x6, 0, "auto", "stationery"));
    // With 0 no longer supported, the same photo size falls back to a margin of 635.
    config.marginsSupported = {635};
    EXPECT_EQ(find(PrinterAttributes::defaults(config, context), "media-col-default")->values.front(),
              PrinterAttributes::mediaCol(MediaSize::photo4x6, 635, "auto", "stationery"));

    config.media = {};
    config.marginsSupported = {};
    auto empty = PrinterAttributes::defaults(config, context);
    // 79 and the three PWG raster attributes of the image/pwg-raster format above.
    EXPECT_EQ(empty.size(), 82u);
    // The attribute is still in the list, with no values. A missing one would make find() return
    // null here.
    EXPECT_TRUE(find(empty, "media-supported")->values.empty());
    EXPECT_TRUE(find(empty, "media-bottom-margin-supported")->values.empty());
    // The configured default name is still the photo size, but with no media to look it up in, the
    // fallback is letter.
    EXPECT_EQ(texts(empty, "media-default"), std::vector<std::string>{"na_letter_8.5x11in"});
}

TEST(PrinterAttributes, EdgesOfTheContext) {
    auto config = referencePrinter();
    struct UpTime {
        std::chrono::system_clock::duration elapsed;
        int32_t seconds;
    };
    // Elapsed time is rounded to whole seconds and then limited to the range from 1 to 2147483647.
    // So 400 ms rounds to 0 and is raised to 1, 1500 ms gives 2 and 2499 ms also gives 2. A
    // hundred years is 3153600000 seconds, which exceeds the upper limit. A clock set back gives a
    // negative span and also reports 1.
    const UpTime upTimes[] = {{0s, 1}, {-5s, 1}, {400ms, 1}, {1500ms, 2}, {2499ms, 2}, {90s, 90},
                              {std::chrono::hours(24 * 365 * 100), 2147483647}};
    for (const auto& c : upTimes) {
        auto context = referenceContext();
        context.now = context.startTime + c.elapsed;
        EXPECT_EQ(numbers(PrinterAttributes::defaults(config, context), "printer-up-time"),
                  std::vector<int32_t>{c.seconds});
    }

    auto context = referenceContext();
    // Larger than a 32-bit integer can hold, so the reported count must stop at 2147483647 rather
    // than wrap around.
    context.queuedJobCount = 5'000'000'000;
    context.state = IPPPrinterState::stopped;
    context.stateReasons = {};
    auto busy = PrinterAttributes::defaults(config, context);
    EXPECT_EQ(numbers(busy, "queued-job-count"), std::vector<int32_t>{2147483647});
    EXPECT_EQ(numbers(busy, "printer-state"), std::vector<int32_t>{5});
    EXPECT_TRUE(find(busy, "printer-state-reasons")->values.empty());
    EXPECT_FALSE(find(overTheWire(busy), "printer-state-reasons"));  // no values, nothing on the wire

    // A password alone isn't advertised: with the insecure reference context the keyword stays
    // none, and basic appears only once the context is secure.
    config.requiresPassword = true;
    EXPECT_EQ(texts(PrinterAttributes::defaults(config, referenceContext()), "uri-authentication-supported"),
              std::vector<std::string>{"none"});
    context = referenceContext();
    context.secure = true;
    auto secure = PrinterAttributes::defaults(config, context);
    EXPECT_EQ(texts(secure, "uri-authentication-supported"), std::vector<std::string>{"basic"});
    EXPECT_EQ(texts(secure, "uri-security-supported"), std::vector<std::string>{"tls"});
    // The secure flag switches both families of addresses: ipp becomes ipps for the printer URI,
    // and http becomes https for the web pages and icons.
    EXPECT_EQ(texts(secure, "printer-uri-supported"), std::vector<std::string>{"ipps://192.168.1.20:8631/ipp/print"});
    EXPECT_EQ(texts(secure, "printer-supply-info-uri"), std::vector<std::string>{"https://192.168.1.20:8631/"});
    EXPECT_TRUE(texts(secure, "printer-icons").front().starts_with("https://192.168.1.20:8631/icons/"));
}

}  // namespace
}  // namespace tarnix
