/*
 * Checks how a BonjourRecord is built from a printer configuration, optional IPP attributes and an
 * optional host name, and how its TXT pairs become bytes. Tests start from the sample printer,
 * change a field or pass attributes, and look up single pairs with value(); for the wire form they
 * split txtData() back into entries(). Texts are cleaned and cut when the record is built, and
 * txtData() does the same for pairs set by hand. The resource path also goes through
 * PrinterRouter, so that the advertised path and the answered one stay in step.
 */
#include "printer/bonjour_record.h"
#include "printer/printer_router.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>

namespace tarnix {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The sample is chosen to show conversions: the UUID is in upper case and the resource path has a
// slash at both ends, while the record must carry a lower-case UUID and a path without those
// slashes.
PrinterConfiguration printer(bool color = true) {
    return PrinterConfiguration("Save as PDF", *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), "Office",
                                "Tarnix Virtual Printer", "/ipp/print/", 8631,
                                {"application/pdf", "image/urf", "image/jpeg"}, MediaSize::standard,
                                "na_letter_8.5x11in", {0, 635}, 635, color, 300);
}

// Returns the first pair with the key. A missing key is recorded as a failure and gives an empty
// text, so the calling test goes on to its other checks.
std::string value(const BonjourRecord& record, const std::string& key) {
    for (const auto& [k, v] : record.txt) {
        if (k == key) return v;
    }
    ADD_FAILURE() << "no TXT key " << key;
    return {};
}

// An empty list gives an attribute without values, which the paper test uses as its first case.
IPPAttribute keywords(const std::string& name, std::vector<std::string> words) {
    std::vector<IPPValue> values;
    for (auto& word : words) values.push_back(IPPValue::keyword(std::move(word)));
    return IPPAttribute(name, std::move(values));
}

// Entries of the wire form, checked for their length bytes.
std::vector<std::string> entries(const Bytes& data) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < data.size()) {
        // The length byte counts the entry without itself: with 9 for "txtvers=1" at position 0,
        // the next length byte is at position 10.
        size_t length = data[pos];
        EXPECT_LE(pos + 1 + length, data.size());
        out.emplace_back(data.begin() + static_cast<long>(pos) + 1, data.begin() + static_cast<long>(pos + 1 + length));
        pos += 1 + length;
    }
    return out;
}

// Walks the text character by character and refuses malformed sequences as well as control
// characters, including DEL and the two-byte range U+0080 to U+009F. A character cut in half at
// the end of the text fails too, which is what the cutting tests rely on.
bool validUTF8WithoutControls(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // The top bits of the first byte give the length: E2 & F0 is E0, so three bytes. A
        // continuation byte in first place, such as 82, matches no case and gives 0.
        size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        // U+0080 to U+009F are encoded as C2 80 to C2 9F. Reading the next byte is within bounds
        // because C2 has passed the two-byte length check above.
        if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
        i += length;
    }
    return true;
}

TEST(BonjourRecordTest, WithoutAttributesFallsBackToTheConfiguration) {
    BonjourRecord record(printer(), {}, std::nullopt);
    EXPECT_EQ(record.serviceName, "Save as PDF");
    EXPECT_EQ(record.registrationType, "_ipp._tcp,_universal,_print");
    EXPECT_EQ(record.port, 8631);
    // Compares the whole list, so the order of the pairs is fixed along with their values.
    EXPECT_EQ(record.txt, (Pairs{{"txtvers", "1"},
                                 {"qtotal", "1"},
                                 {"rp", "ipp/print"},
                                 {"ty", "Tarnix Virtual Printer"},
                                 {"product", "(Tarnix Virtual Printer)"},
                                 {"note", "Office"},
                                 {"pdl", "application/pdf,image/urf,image/jpeg"},
                                 {"URF", "none"},
                                 {"Color", "T"},
                                 {"Duplex", "F"},
                                 {"Copies", "T"},
                                 {"Scan", "F"},
                                 {"Fax", "F"},
                                 {"UUID", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"},
                                 {"printer-state", "3"},
                                 {"printer-type", "0x204C"},
                                 {"kind", "document,photo"},
                                 {"PaperMax", "legal-A4"},
                                 {"air", "none"}}));

    auto config = printer(false);
    config.requiresPassword = true;
    BonjourRecord locked(config, {}, std::string("mac.local"));
    // Without colour the value loses 0x08: 0x204C becomes 0x2044. Requiring a password shows in
    // the air key and leaves this number alone.
    EXPECT_EQ(value(locked, "printer-type"), "0x2044");
    EXPECT_EQ(value(locked, "Color"), "F");
    EXPECT_EQ(value(locked, "air"), "username,password");
    // The adminurl pair exists only when a host name is given, and comes after the other pairs.
    EXPECT_EQ(locked.txt.back(), (std::pair<std::string, std::string>{"adminurl", "http://mac.local:8631/"}));
}

TEST(BonjourRecordTest, AttributesOverTheConfiguration) {
    // printer-location appears twice and its first value is an integer: "Hall" is expected, so the
    // first attribute of a name wins and, within it, the first value that is a text.
    std::vector<IPPAttribute> attributes{
        IPPAttribute("printer-location", std::vector<IPPValue>{IPPValue::integer(4), IPPValue::text("Hall")}),
        IPPAttribute("printer-location", IPPValue::text("Cellar")),
        IPPAttribute("printer-make-and-model",
                     IPPValue::stringWithLanguage(IPPValueTag::textWithLanguage, "en", "Brand X 100")),
        keywords("urf-supported", {"V1.4", "W8", "DM1"}),
        IPPAttribute("color-supported", IPPValue::boolean(false)),
        keywords("sides-supported", {"one-sided", "two-sided-long-edge"}),
        IPPAttribute("printer-state", IPPValue::enumeration(4)),
        keywords("printer-kind", {"document"}),
        keywords("media-supported", {"na_ledger_11x17in"}),
        // Taken from the configuration only.
        IPPAttribute("document-format-supported", IPPValue::mimeMediaType("image/pwg-raster")),
    };
    // The configuration says colour here, so the "F" expected below can only come from the
    // attribute.
    BonjourRecord record(printer(true), attributes, std::nullopt);
    EXPECT_EQ(value(record, "note"), "Hall");
    EXPECT_EQ(value(record, "ty"), "Brand X 100");
    EXPECT_EQ(value(record, "product"), "(Brand X 100)");
    EXPECT_EQ(value(record, "URF"), "V1.4,W8,DM1");
    EXPECT_EQ(value(record, "Color"), "F");
    EXPECT_EQ(value(record, "Duplex"), "T");
    EXPECT_EQ(value(record, "printer-state"), "4");
    // No colour gives 0x2044 as above, and two-sided printing adds 0x10: 0x2054.
    EXPECT_EQ(value(record, "printer-type"), "0x2054");
    EXPECT_EQ(value(record, "kind"), "document");
    EXPECT_EQ(value(record, "PaperMax"), "tabloid-A3");
    EXPECT_EQ(value(record, "pdl"), "application/pdf,image/urf,image/jpeg");

    // Values of the wrong kind count as missing.
    BonjourRecord odd(printer(true),
                      {IPPAttribute("color-supported", IPPValue::keyword("true")),
                       IPPAttribute("printer-state", IPPValue::keyword("idle")),
                       IPPAttribute("printer-location", IPPValue::integer(3)),
                       keywords("sides-supported", {"one-sided"})},
                      std::nullopt);
    // The keyword "true" is not a boolean, so the configuration's colour setting stands.
    EXPECT_EQ(value(odd, "Color"), "T");
    EXPECT_EQ(value(odd, "printer-state"), "3");
    EXPECT_EQ(value(odd, "note"), "Office");
    EXPECT_EQ(value(odd, "Duplex"), "F");
}

// Each case lists media names and the PaperMax class expected from the sizes written in them.
TEST(BonjourRecordTest, PaperClasses) {
    struct Case {
        std::vector<std::string> media;
        const char* expected;
    };
    // The largest size decides: 13x19in is about 330x483 mm, more than A3 (297x420) and within A2
    // (420x594), hence isoC-A2. Beside a fixed size such as A4 the custom limits do not count. In
    // the roll case the width of 210 comes from A4 and the length of 1000 from the roll. Names
    // without a size count as no media at all, which gives legal-A4.
    const std::vector<Case> cases{
        {{}, "legal-A4"},
        {{"iso_a4_210x297mm"}, "legal-A4"},
        {{"na_index-4x6_4x6in"}, "<legal-A4"},
        {{"na_index-4x6_4x6in", "iso_a5_148x210mm"}, "<legal-A4"},
        {{"na_legal_8.5x14in"}, "legal-A4"},
        {{"na_ledger_11x17in"}, "tabloid-A3"},
        {{"iso_a3_297x420mm"}, "tabloid-A3"},
        {{"iso_a2_420x594mm"}, "isoC-A2"},
        {{"iso_a1_594x841mm"}, ">isoC-A2"},
        // A narrow long roll and a wide short sheet: the sides may come from different names.
        {{"roll_long_100x1000mm", "iso_a4_210x297mm"}, ">isoC-A2"},
        {{"custom_min_3x5in", "custom_max_13x19in"}, "isoC-A2"},
        {{"custom_min_3x5in", "custom_max_13x19in", "iso_a4_210x297mm"}, "legal-A4"},
        {{"no-size", "other"}, "legal-A4"},
    };
    for (const Case& c : cases) {
        BonjourRecord record(printer(), {keywords("media-supported", c.media)}, std::nullopt);
        EXPECT_EQ(value(record, "PaperMax"), c.expected) << ::testing::PrintToString(c.media);
    }
}

TEST(BonjourRecordTest, SecureVariantAppendsTls) {
    BonjourRecord plain(printer(), {}, std::nullopt);
    // Taken before secure() is called, to show that it returns a new record and leaves its source
    // unchanged.
    const BonjourRecord copy = plain;
    BonjourRecord secure = plain.secure(8632);
    EXPECT_EQ(plain, copy);
    EXPECT_EQ(secure.registrationType, "_ipps._tcp,_universal,_print");
    EXPECT_EQ(secure.port, 8632);
    EXPECT_EQ(secure.serviceName, plain.serviceName);
    // The 19 pairs of the plain record and TLS. Stopping here on another size also keeps the
    // std::equal below from running past the end of a shorter list.
    ASSERT_EQ(secure.txt.size(), 20u);
    EXPECT_EQ(secure.txt.back(), (std::pair<std::string, std::string>{"TLS", "1.2"}));
    EXPECT_TRUE(std::equal(plain.txt.begin(), plain.txt.end(), secure.txt.begin()));
}

TEST(BonjourRecordTest, EqualityIncludesTxtOrder) {
    BonjourRecord a(printer(), {}, std::nullopt);
    BonjourRecord b = a;
    EXPECT_EQ(a, b);
    // Swaps ty and product: the same pairs in another order make a different record.
    std::swap(b.txt[3], b.txt[4]);
    EXPECT_NE(a, b);
    b = a;
    b.port = 1;
    EXPECT_NE(a, b);
    // Even on the same port the secure record differs, by its registration type and the added TLS
    // pair.
    EXPECT_NE(a, a.secure(a.port));
}

TEST(BonjourRecordTest, TxtWireForm) {
    BonjourRecord record;
    EXPECT_TRUE(record.txtData().empty());
    record.txt = {{"txtvers", "1"}, {"note", ""}};
    // An empty value keeps its equals sign: "note=" has length 5.
    EXPECT_EQ(record.txtData(), (Bytes{9, 't', 'x', 't', 'v', 'e', 'r', 's', '=', '1', 5, 'n', 'o', 't', 'e', '='}));

    BonjourRecord full(printer(), {}, std::string("mac.local"));
    auto parts = entries(full.secure(8632).txtData());
    // 19 pairs from the configuration, then adminurl, then TLS, which stays last even when a host
    // name is given.
    ASSERT_EQ(parts.size(), 21u);
    EXPECT_EQ(parts.front(), "txtvers=1");
    EXPECT_EQ(parts[2], "rp=ipp/print");
    EXPECT_EQ(parts.back(), "TLS=1.2");
}

TEST(BonjourRecordTest, LongValuesAreCutOnCharacterBoundaries) {
    auto config = printer();
    config.location = std::string(300, 'x');
    BonjourRecord ascii(config, {}, std::nullopt);
    EXPECT_EQ(value(ascii, "note").size(), 250u);  // "note=" and 250 bytes make 255
    for (const auto& entry : entries(ascii.txtData())) EXPECT_LE(entry.size(), 255u);
    EXPECT_EQ(entries(ascii.txtData())[5], "note=" + std::string(250, 'x'));

    // 2-, 3- and 4-byte characters never lose a part.
    for (const std::string& character : {std::string("\xC3\xA9"), std::string("\xE2\x82\xAC"),
                                         std::string("\xF0\x9F\x96\xA8")}) {
        std::string text;
        while (text.size() < 400) text += character;
        config.location = text;
        BonjourRecord record(config, {}, std::nullopt);
        const std::string& note = value(record, "note");
        EXPECT_LE(note.size() + 5, 255u);
        // The lower bound shows that no more is cut than necessary. With "note=" counted, two-byte
        // characters fill 255 bytes, three-byte ones 254 (83 characters) and four-byte ones 253
        // (62 characters); one more character would pass 255 each time.
        EXPECT_GT(note.size() + 5, 255u - character.size());
        EXPECT_EQ(note.size() % character.size(), 0u);
        EXPECT_TRUE(validUTF8WithoutControls(note));

        // Pairs set by hand are cut the same way in the wire form.
        BonjourRecord manual;
        // This record never went through the constructor that cuts values, so txtData() has to do
        // it.
        manual.txt = {{"note", text}};
        auto wire = entries(manual.txtData());
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_LE(wire[0].size(), 255u);
        EXPECT_TRUE(validUTF8WithoutControls(wire[0]));
    }
}

// Clients escape rp to build the printer's URI, so it holds the path the router answers at, unescaped: the
// URI they build then reaches the printer, never its escapes escaped again.
TEST(BonjourRecordTest, ResourcePathIsAdvertisedDecoded) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"ipp/scan%20box", "ipp/scan box"},
        {"/ipp/scan%20box/", "ipp/scan box"},
        {"printers/B%C3%BCro", "printers/B\xC3\xBCro"},
        {"ipp/a%2Fb", "ipp/a/b"},
        // Not an escape, or not UTF-8 once decoded: as written, which is also where the router keeps it.
        {"ipp/100%", "ipp/100%"},
        {"ipp/x%ZZ", "ipp/x%ZZ"},
        {"ipp/%FF", "ipp/%FF"},
        {"ipp/print", "ipp/print"},
    };
    for (const auto& [path, rp] : cases) {
        auto config = printer();
        config.resourcePath = path;
        const BonjourRecord record(config, {}, std::nullopt);
        EXPECT_EQ(value(record, "rp"), rp) << path;
        EXPECT_EQ(value(record.secure(8632), "rp"), rp) << path;
        // A client's URI, every byte outside the unreserved set escaped, reaches the printer's path.
        std::string uriPath = "/";
        // Plays the client: a percent sign in rp is escaped as well, so "ipp/100%" is requested as
        // "/ipp/100%25" and has to lead back to the same path.
        for (const char c : rp) {
            const auto byte = static_cast<unsigned char>(c);
            if (std::isalnum(byte) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
                uriPath += c;
            } else {
                // Room for the percent sign, two hex digits and the terminating zero.
                char escape[4];
                std::snprintf(escape, sizeof escape, "%%%02X", byte);
                uriPath += escape;
            }
        }
        // Both sides are normalized because the configured path may lack its leading slash or end
        // in one.
        EXPECT_EQ(PrinterRouter::normalize(uriPath), PrinterRouter::normalize(path)) << path;
    }
}

TEST(BonjourRecordTest, HostileTextsGiveSafeEntries) {
    auto config = printer();
    // The explicit length of 31 keeps the zero byte and what follows it; without it the text would
    // end after "Injected=1". C2 85 is the single control character U+0085.
    config.location = std::string("Room 1\r\nInjected=1\0\x1B[31m\x7F\xC2\x85 end", 31);
    config.makeAndModel = std::string("Maker \xFF\xFE Model\t") + std::string(600, 'M');
    config.resourcePath = "printers/" + std::string(300, '\n');
    config.documentFormats = {"application/pdf\n", "image/jpeg"};
    BonjourRecord record(config,
                         {IPPAttribute("printer-kind", IPPValue::keyword(std::string(280, '\x01') + "document")),
                          IPPAttribute("urf-supported", IPPValue::keyword("W8\nSRGB24"))},
                         std::string("host\nname"));
    EXPECT_EQ(value(record, "note"), "Room 1Injected=1[31m end");
    // Each bad byte gets its own U+FFFD and the tab vanishes. The 20 bytes are 6 for "Maker ", 6
    // for the two replacements, 6 for " Model" and 2 of the following Ms.
    EXPECT_EQ(value(record, "ty").substr(0, 20), "Maker \xEF\xBF\xBD\xEF\xBF\xBD ModelMM");
    EXPECT_EQ(value(record, "rp"), "printers/");
    // Shows that control characters go before the cut: "kind=" leaves 250 bytes, so cutting first
    // would have kept only control characters from the 280 in front and lost the word.
    EXPECT_EQ(value(record, "kind"), "document");
    EXPECT_EQ(value(record, "URF"), "W8SRGB24");
    EXPECT_EQ(value(record, "adminurl"), "http://hostname:8631/");
    // The limit covers the key, the equals sign and the value together.
    for (const auto& [key, text] : record.txt) {
        EXPECT_LE(key.size() + 1 + text.size(), 255u) << key;
        EXPECT_TRUE(validUTF8WithoutControls(text)) << key;
    }
    for (const auto& entry : entries(record.secure(8632).txtData())) {
        EXPECT_LE(entry.size(), 255u);
        EXPECT_TRUE(validUTF8WithoutControls(entry)) << entry;
    }

    // Control characters put into a pair by hand never reach the wire.
    BonjourRecord manual;
    manual.txt = {{"no\nte", std::string("a\0b\x9F", 4) + "\xC2\x9F" + "c"}};
    // The lone 9F is malformed and becomes U+FFFD, while C2 9F is a well-formed control character
    // and is dropped; the key loses its line break too. The literal is split because a "c"
    // directly after \xBD would be read as another hex digit.
    EXPECT_EQ(entries(manual.txtData()), (std::vector<std::string>{"note=ab\xEF\xBF\xBD" "c"}));
}

// Without an attribute list the record uses default attributes, which is not the same as passing
// an empty list: URF then has a value, where the empty list gives "none".
TEST(BonjourRecordTest, DefaultAttributesMatchTheConfiguration) {
    BonjourRecord record(printer());
    EXPECT_EQ(value(record, "ty"), "Tarnix Virtual Printer");
    EXPECT_EQ(value(record, "note"), "Office");
    EXPECT_EQ(value(record, "Color"), "T");
    EXPECT_EQ(value(record, "Duplex"), "F");
    EXPECT_EQ(value(record, "printer-state"), "3");
    EXPECT_EQ(value(record, "kind"), "document,photo");
    EXPECT_NE(value(record, "URF"), "none");
    EXPECT_EQ(value(record, "PaperMax"), "legal-A4");
    EXPECT_EQ(record.txt.size(), 19u);
    // The host name adds adminurl to the 19 pairs here as well.
    EXPECT_EQ(BonjourRecord(printer(), std::string("mac.local")).txt.size(), 20u);
}

}  // namespace
}  // namespace tarnix
