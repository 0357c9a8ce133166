// The searchable text layer's PDF: source pages as forms, recognised text invisible over them.
#include "conversion/text_layer_pdf.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

#include "common/error.h"
#include "conversion/page_analysis.h"
#include "conversion/zlib.h"

namespace tarnix {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr int32_t kDeflateLevel = 6;
constexpr int64_t kCatalog = 1;
constexpr int64_t kPageTree = 2;

void put(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

std::string num(double value) { return PDFWriter::number(value); }

// Helvetica's advance widths (thousandths of the font size) for the WinAnsi codes 32 to 255; 0 where the code
// has no character.
constexpr std::array<int16_t, 224> kHelvetica = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,   // 0x20
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,   // 0x30
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // 0x40
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,   // 0x50
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,   // 0x60
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584, 0,     // 0x70
    556, 0, 222, 556, 333, 1000, 556, 556, 333, 1000, 667, 333, 1000, 0, 611, 0,      // 0x80
    0, 222, 222, 333, 333, 350, 556, 1000, 333, 1000, 500, 333, 944, 0, 500, 667,     // 0x90
    278, 333, 556, 556, 556, 556, 260, 556, 333, 737, 370, 556, 584, 333, 737, 333,   // 0xA0
    400, 584, 333, 333, 333, 556, 537, 278, 333, 333, 365, 556, 834, 834, 834, 611,   // 0xB0
    667, 667, 667, 667, 667, 667, 1000, 722, 667, 667, 667, 667, 278, 278, 278, 278,  // 0xC0
    722, 722, 778, 778, 778, 778, 778, 584, 778, 722, 722, 722, 722, 667, 667, 611,   // 0xD0
    556, 556, 556, 556, 556, 556, 889, 500, 556, 556, 556, 556, 278, 278, 278, 278,   // 0xE0
    556, 556, 556, 556, 556, 556, 556, 584, 611, 556, 556, 556, 556, 500, 556, 500,   // 0xF0
};

// The characters WinAnsi places at 0x80 to 0x9F; 0 where it places none.
constexpr std::array<uint16_t, 32> kWinAnsiHigh = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E,
    0x0178};

// The code points of UTF-8 text; a byte that starts no valid sequence stands for U+FFFD.
std::vector<uint32_t> codePoints(std::string_view text) {
    std::vector<uint32_t> points;
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<uint8_t>(text[i]);
        int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        uint32_t point = length == 1 ? b : length == 2 ? (b & 0x1Fu) : length == 3 ? (b & 0x0Fu) : (b & 0x07u);
        bool valid = length != 0 && i + static_cast<size_t>(length) <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto c = static_cast<uint8_t>(text[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) valid = false;
            point = (point << 6) | (c & 0x3Fu);
        }
        static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))) {
            valid = false;
        }
        if (!valid) {
            points.push_back(0xFFFD);
            ++i;
        } else {
            points.push_back(point);
            i += static_cast<size_t>(length);
        }
    }
    return points;
}

void hexByte(std::string& out, uint8_t b) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

// The UTF-16BE hex digits of one code point, for the ToUnicode map.
std::string utf16Hex(uint32_t point) {
    std::string out;
    auto unit = [&](uint32_t u) {
        hexByte(out, static_cast<uint8_t>(u >> 8));
        hexByte(out, static_cast<uint8_t>(u & 0xFF));
    };
    if (point >= 0x10000) {
        point -= 0x10000;
        unit(0xD800 + (point >> 10));
        unit(0xDC00 + (point & 0x3FF));
    } else {
        unit(point);
    }
    return out;
}

// The one content stream of a form or page, compressed.
Bytes streamObject(const std::string& dictionary, std::span<const uint8_t> content) {
    Bytes data = Zlib::deflate(content, kDeflateLevel);
    Bytes out;
    put(out, "<< " + dictionary + " /Filter /FlateDecode /Length " + std::to_string(data.size()) + " >>\nstream\n");
    out.insert(out.end(), data.begin(), data.end());
    put(out, "\nendstream");
    return out;
}

// A number of the page's box: the source's own number, kept to every digit it wrote, so that the new page is
// exactly as large as the old one. Sums and differences of box numbers may carry the noise of binary
// arithmetic in their last bits (600.3000000000001, seventeen digits where the source wrote four); such a
// number is cleared to nine decimals, which no box needs.
std::string boxNum(double value) {
    Bytes out;
    PDFCopier::real(value, out);
    std::string text(out.begin(), out.end());
    const size_t point = text.find('.');
    if (point == std::string::npos || text.size() - point - 1 <= 12) return text;
    out.clear();
    PDFCopier::real(std::round(value * 1e9) / 1e9, out);
    return std::string(out.begin(), out.end());
}

std::string rectArray(const PDFRect& r) {
    return "[" + boxNum(r.x) + " " + boxNum(r.y) + " " + boxNum(r.x + r.width) + " " + boxNum(r.y + r.height) +
           "]";
}

// The namespace of the PDF/A claim, a promise the copy cannot keep: it adds a font it does not embed and an
// information dictionary of its own. (A PDF/UA claim stays: the copy keeps the tags and the marked content,
// and its recognised text is an artifact.)
constexpr std::string_view kConformanceNamespaces[] = {"http://www.aiim.org/pdfa/ns/id/"};
// The largest metadata packet that is read to take a claim out of it; a larger one that claims conformance
// is left out of the copy.
constexpr int64_t kMaxMetadataBytes = int64_t{4} << 20;

bool isNameByte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The end of the quoted value that starts at `at` (the quote), after its closing quote; npos when unclosed.
size_t quotedEnd(const std::string& text, size_t at) {
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::string::npos;
    const size_t close = text.find(text[at], at + 1);
    return close == std::string::npos ? close : close + 1;
}

// Takes every property of the namespace prefix `prefix` out of the XMP text: attributes (prefix:name="...")
// and elements (<prefix:name>...</prefix:name> or <prefix:name/>). False when something of it is left that
// could not be taken out.
bool removeProperties(std::string& text, const std::string& prefix) {
    const std::string start = prefix + ":";
    size_t at = 0;
    while ((at = text.find(start, at)) != std::string::npos) {
        if (at > 0 && isNameByte(text[at - 1])) {  // part of a longer name
            at += start.size();
            continue;
        }
        size_t nameEnd = at + start.size();
        while (nameEnd < text.size() && isNameByte(text[nameEnd])) ++nameEnd;
        const std::string qualified = text.substr(at, nameEnd - at);
        if (at > 0 && text[at - 1] == '<') {
            const size_t tagEnd = text.find('>', nameEnd);
            if (tagEnd == std::string::npos) return false;
            size_t end = tagEnd + 1;
            if (text[tagEnd - 1] != '/') {
                const size_t close = text.find("</" + qualified, tagEnd);
                const size_t closeEnd = close == std::string::npos ? close : text.find('>', close);
                if (closeEnd == std::string::npos) return false;
                end = closeEnd + 1;
            }
            text.erase(at - 1, end - (at - 1));
            at = at - 1;
            continue;
        }
        if (at > 0 && PDFParser::isWhitespace(static_cast<uint8_t>(text[at - 1]))) {
            size_t p = nameEnd;
            while (p < text.size() && PDFParser::isWhitespace(static_cast<uint8_t>(text[p]))) ++p;
            if (p < text.size() && text[p] == '=') {
                ++p;
                while (p < text.size() && PDFParser::isWhitespace(static_cast<uint8_t>(text[p]))) ++p;
                const size_t end = quotedEnd(text, p);
                if (end == std::string::npos) return false;
                text.erase(at - 1, end - (at - 1));
                at = at - 1;
                continue;
            }
        }
        at = nameEnd;
    }
    return true;
}

// How a content stream leaves the graphics state stack: the most it restores below where it started, and
// where it ends above that lowest point. A page's content may be unbalanced (viewers forgive it); drawn before
// other content in the same stream, it must first be balanced.
struct SaveBalance {
    int64_t below = 0;
    int64_t open = 0;
};

SaveBalance saveBalance(std::span<const uint8_t> content) {
    int64_t depth = 0;
    int64_t lowest = 0;
    PageAnalysis::forEachOperator(content, [&](const std::string& op, const std::vector<PDFObject>&) {
        if (op == "q") ++depth;
        if (op == "Q") lowest = std::min(lowest, --depth);
        return true;
    });
    return SaveBalance{-lowest, depth - lowest};
}

}  // namespace

std::optional<Bytes> TextLayerPDF::metadataWithoutConformance(PDFFile& file, const PDFObject::Stream& stream) {
    const std::span<const uint8_t> raw = file.rawBytes(stream.data);
    Bytes decoded;
    try {
        decoded = file.decodedData(stream.dict, stream.data, {}, kMaxMetadataBytes);
    } catch (const Error&) {
        // Unreadable here, so it may claim anything: only a packet that plainly names the namespace is known
        // to claim conformance.
        const std::string_view plain(reinterpret_cast<const char*>(raw.data()), raw.size());
        for (std::string_view space : kConformanceNamespaces) {
            if (plain.find(space) != std::string_view::npos) return Bytes{};
        }
        return std::nullopt;
    }
    std::string text(decoded.begin(), decoded.end());
    bool claims = false;
    for (std::string_view space : kConformanceNamespaces) {
        // Every prefix the packet binds to the namespace, each declaration taken out with its properties.
        size_t at = 0;
        while ((at = text.find(space, at)) != std::string::npos) {
            claims = true;
            // Back over the opening quote, blanks, "=", blanks, to the attribute name "xmlns:prefix".
            size_t p = at;
            if (p == 0 || (text[p - 1] != '"' && text[p - 1] != '\'')) return Bytes{};
            --p;
            while (p > 0 && PDFParser::isWhitespace(static_cast<uint8_t>(text[p - 1]))) --p;
            if (p == 0 || text[p - 1] != '=') return Bytes{};
            --p;
            while (p > 0 && PDFParser::isWhitespace(static_cast<uint8_t>(text[p - 1]))) --p;
            size_t nameStart = p;
            while (nameStart > 0 && isNameByte(text[nameStart - 1])) --nameStart;
            static constexpr std::string_view kXmlns = "xmlns:";
            if (nameStart < kXmlns.size() || text.compare(nameStart - kXmlns.size(), kXmlns.size(), kXmlns) != 0) {
                return Bytes{};
            }
            const std::string prefix = text.substr(nameStart, p - nameStart);
            const size_t declaration = nameStart - kXmlns.size();
            const size_t end = quotedEnd(text, at - 1);
            if (prefix.empty() || declaration == 0 || end == std::string::npos) return Bytes{};
            text.erase(declaration - 1, end - (declaration - 1));
            if (!removeProperties(text, prefix)) return Bytes{};
            at = declaration - 1;
        }
    }
    if (!claims) return std::nullopt;
    return Bytes(text.begin(), text.end());
}

TextLayerPDF::TextLayerPDF(PDFFile& source) : source_(source), copier_(source, *this) {
    if (const auto root = source_.catalog()) tagged_ = root->count("StructTreeRoot") != 0;
    put(out_, "%PDF-1.7\n%\xC3\xA2\xC3\xA3\xC3\x8F\xC3\x93\n");
    offsets_.assign(3, 0);  // 0 is the free head, 1 the catalog, 2 the page tree
    // Every old page gets its new number before anything is copied, so that a link, an outline entry or a
    // named destination copied with an early page can already name a later one.
    for (const PDFFile::Page& page : source_.pages()) {
        if (!page.number || newPages_.count(*page.number) != 0) continue;
        const int64_t number = reserve();
        newPages_.emplace(*page.number, number);
        copier_.mapTo(*page.number, number);
    }
}

int64_t TextLayerPDF::reserve() {
    offsets_.push_back(0);
    return static_cast<int64_t>(offsets_.size()) - 1;
}

Bytes& TextLayerPDF::begin(int64_t number) {
    offsets_.at(static_cast<size_t>(number)) = static_cast<int64_t>(out_.size());
    put(out_, std::to_string(number) + " 0 obj\n");
    return out_;
}

void TextLayerPDF::end() { put(out_, "\nendobj\n"); }

std::optional<std::string> TextLayerPDF::winAnsi(std::string_view utf8) {
    std::string bytes;
    for (uint32_t point : codePoints(utf8)) {
        if (point == '\t') point = ' ';
        if ((point >= 0x20 && point <= 0x7E) || (point >= 0xA0 && point <= 0xFF)) {
            bytes += static_cast<char>(point);
            continue;
        }
        auto high = std::find(kWinAnsiHigh.begin(), kWinAnsiHigh.end(), point);
        if (point == 0 || high == kWinAnsiHigh.end()) return std::nullopt;
        bytes += static_cast<char>(0x80 + (high - kWinAnsiHigh.begin()));
    }
    return bytes;
}

int64_t TextLayerPDF::helveticaWidth(std::string_view winAnsi) {
    int64_t width = 0;
    for (char c : winAnsi) {
        const auto code = static_cast<uint8_t>(c);
        if (code >= 0x20) width += kHelvetica[code - 0x20];
    }
    return width;
}

std::string TextLayerPDF::invisibleText(const std::vector<TextLine>& lines, const std::string& helvetica,
                                        const std::string& unicode, bool& usesHelvetica, bool& usesUnicode) {
    std::string text;
    for (const TextLine& line : lines) {
        const PDFRect& r = line.rect;
        if (!(r.width > 0) || !(r.height > 0) || !std::isfinite(r.width) || !std::isfinite(r.height) ||
            !std::isfinite(r.x) || !std::isfinite(r.y)) {
            continue;
        }
        const double size = std::max(kFontShare * r.height, kMinFontSize);
        std::string shown;
        std::string font;
        int64_t units = 0;
        if (auto bytes = winAnsi(line.text)) {
            units = helveticaWidth(*bytes);
            for (char c : *bytes) hexByte(shown, static_cast<uint8_t>(c));
            font = helvetica;
            if (units > 0) usesHelvetica = true;
        } else {
            // Outside WinAnsi every character gets a glyph id of its own in the Unicode font, whose ToUnicode
            // map gives the character back to whoever extracts the text.
            for (uint32_t point : codePoints(line.text)) {
                if (point == '\t') point = ' ';
                auto [it, added] = cids_.try_emplace(point, static_cast<uint16_t>(0));
                if (added) {
                    if (cids_.size() >= 0xFFFF) {  // a page of noise; the font has no ids left
                        cids_.erase(it);
                        shown.clear();
                        break;
                    }
                    it->second = static_cast<uint16_t>(cids_.size());
                }
                hexByte(shown, static_cast<uint8_t>(it->second >> 8));
                hexByte(shown, static_cast<uint8_t>(it->second & 0xFF));
                units += point == ' ' ? kUnicodeBlankWidth : kUnicodeGlyphWidth;
            }
            font = unicode;
            if (units > 0 && !shown.empty()) usesUnicode = true;
        }
        if (units <= 0 || shown.empty()) continue;
        const double typographic = static_cast<double>(units) * size / 1000;
        const double scale = r.width / typographic;
        text += font + " " + num(size) + " Tf " + num(scale) + " 0 0 1 " + num(r.x) + " " +
                num(r.y + kBaselineShare * r.height) + " Tm <" + shown + "> Tj\n";
    }
    if (text.empty()) return text;
    // In a tagged document every drawing is either structure or an artifact; the recognised text repeats
    // what the page's picture shows, so it is an artifact and readers of the structure do not read it twice.
    if (tagged_) return "/Artifact BMC\nq\nBT\n3 Tr\n" + text + "ET\nQ\nEMC\n";
    return "q\nBT\n3 Tr\n" + text + "ET\nQ\n";
}

void TextLayerPDF::addPage(size_t index, const PDFRect& box, int rotation, const std::vector<TextLine>& lines) {
    const std::vector<PDFFile::Page>& pages = source_.pages();
    if (index >= pages.size()) throw PDFError::malformed("page " + std::to_string(index + 1) + " is missing");
    const PDFFile::Page& page = pages[index];
    std::optional<Bytes> content = source_.contents(page);
    if (!content) throw PDFError::malformed("the content of page " + std::to_string(index + 1) + " cannot be read");

    // The page drawn upright, as the renderer draws it: turned, moved to the origin, clipped to its box.
    const double w = box.width;
    const double h = box.height;
    int turn = rotation % 360;
    if (turn < 0) turn += 360;
    std::string placing = "q\n";
    if (turn == 90) placing += "0 -1 1 0 0 " + boxNum(w) + " cm\n";
    if (turn == 180) placing += "-1 0 0 -1 " + boxNum(w) + " " + boxNum(h) + " cm\n";
    if (turn == 270) placing += "0 1 -1 0 " + boxNum(h) + " 0 cm\n";
    placing += "1 0 0 1 " + boxNum(-box.x) + " " + boxNum(-box.y) + " cm\n";
    placing += boxNum(box.x) + " " + boxNum(box.y) + " " + boxNum(w) + " " + boxNum(h) + " re W n\n";

    // The page's own drawing, in a form of its own with its own resources, so that nothing of it (names,
    // graphics state left unbalanced) reaches the text drawn after it. A tagged page's drawing stays in the
    // page's content instead: its structure tree names its marked content by page, and content inside a
    // form would no longer be found there. The text's fonts then take names the page does not use.
    std::string helvetica = "TxH";
    std::string unicode = "TxU";
    std::shared_ptr<const PDFObject::Dict> pageFonts;
    if (tagged_) {
        pageFonts = source_.dict(source_.resolve(*page.resources, "Font"));
        for (std::string* name : {&helvetica, &unicode}) {
            const std::string base = *name;
            for (int k = 1; pageFonts && pageFonts->count(*name) != 0; ++k) *name = base + std::to_string(k);
        }
    }
    Bytes resources;
    std::string drawing;
    std::optional<int64_t> form;
    if (tagged_) {
        static const std::set<std::string> kFont{"Font"};
        copier_.entries(*page.resources, &kFont, resources);
        // Saves the content restores beyond its own, and those it leaves open, are balanced here, so that the
        // text after it is drawn in the page's own space.
        const SaveBalance balance = saveBalance(*content);
        drawing.reserve(content->size() + 64);
        for (int64_t k = 0; k < balance.below; ++k) drawing += "q\n";
        drawing.append(content->begin(), content->end());
        drawing += "\n";
        for (int64_t k = 0; k < balance.open; ++k) drawing += "Q\n";
        drawing += "Q\n";
        content.reset();
    } else {
        copier_.serialize(PDFObject::dict(*page.resources), nullptr, resources);
        std::string formDict = "/Type /XObject /Subtype /Form /BBox " + rectArray(box) + " /Resources " +
                               std::string(resources.begin(), resources.end());
        if (auto group = page.dict->find("Group"); group != page.dict->end()) {
            Bytes copied;
            copier_.serialize(group->second, nullptr, copied);
            formDict += " /Group " + std::string(copied.begin(), copied.end());
        }
        form = reserve();
        Bytes body = streamObject(formDict, *content);
        content.reset();
        Bytes& out = begin(*form);
        out.insert(out.end(), body.begin(), body.end());
        end();
        drawing = "/TxPage Do\nQ\n";
    }
    copier_.drain();
    drawing = placing + drawing;
    bool usesHelvetica = false;
    bool usesUnicode = false;
    drawing += invisibleText(lines, "/" + helvetica, "/" + unicode, usesHelvetica, usesUnicode);

    Bytes fonts;
    if (pageFonts) copier_.entries(*pageFonts, nullptr, fonts);
    copier_.drain();
    if (usesHelvetica) {
        if (!helvetica_) {
            helvetica_ = reserve();
            Bytes& out = begin(*helvetica_);
            put(out, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
            end();
        }
        fonts.push_back(' ');
        PDFCopier::name(helvetica, fonts);
        put(fonts, " " + std::to_string(*helvetica_) + " 0 R");
    }
    if (usesUnicode) {
        if (!unicodeFont_) unicodeFont_ = reserve();  // written by finish(), once every character is known
        fonts.push_back(' ');
        PDFCopier::name(unicode, fonts);
        put(fonts, " " + std::to_string(*unicodeFont_) + " 0 R");
    }

    const int64_t contents = reserve();
    {
        Bytes body = streamObject("", std::span(reinterpret_cast<const uint8_t*>(drawing.data()), drawing.size()));
        Bytes& out = begin(contents);
        out.insert(out.end(), body.begin(), body.end());
        end();
    }
    const bool sideways = turn == 90 || turn == 270;
    const PDFRect media{0, 0, sideways ? h : w, sideways ? w : h};

    // The page's trim, bleed and art boxes, where a print shop finds the finished size: in the new page's
    // space, which is the source page's when it is neither turned nor moved (then every digit is kept).
    std::string boxes;
    for (const char* key : {"ArtBox", "BleedBox", "TrimBox"}) {
        const auto value = source_.resolve(*page.dict, key);
        const auto area = source_.rect(value);
        if (!area) continue;
        boxes += std::string(" /") + key + " ";
        if (turn == 0 && box.x == 0 && box.y == 0) {
            if (const auto written = source_.rectArray(value)) {
                Bytes copied;
                copier_.serialize(*written, nullptr, copied);
                boxes.append(copied.begin(), copied.end());
                continue;
            }
        }
        // Moved to the origin, then turned as the drawing is.
        const auto place = [&](double x, double y) -> std::pair<double, double> {
            x -= box.x;
            y -= box.y;
            if (turn == 90) return {y, w - x};
            if (turn == 180) return {w - x, h - y};
            if (turn == 270) return {h - y, x};
            return {x, y};
        };
        const auto [x1, y1] = place(area->x, area->y);
        const auto [x2, y2] = place(area->x + area->width, area->y + area->height);
        boxes += rectArray(PDFRect{std::min(x1, x2), std::min(y1, y2), std::fabs(x2 - x1), std::fabs(y2 - y1)});
    }

    // Stamps, links, form values and signatures belong to the page, not to its content: they come along with
    // their appearance streams and whatever they reach. Their rectangles are in the source page's space, which
    // is the new page's only when the page is neither turned nor moved; otherwise they would land in the wrong
    // place, so such a page is refused and the caller keeps the document as it came.
    Bytes annotations;
    if (const auto annots = source_.resolve(*page.dict, "Annots"); annots && annots->array() && !annots->array()->empty()) {
        if (turn != 0 || box.x != 0 || box.y != 0) {
            throw Error("page " + std::to_string(index + 1) + " has annotations and is " +
                        (turn != 0 ? "turned" : "shifted from the origin") + ", so they would not stay in place");
        }
        copier_.serialize(*annots, nullptr, annotations);
        copier_.drain();
    }

    // A page drawn in its own content keeps its transparency group on the page, where a form would carry it.
    Bytes pageGroup;
    if (const auto group = page.dict->find("Group"); !form && group != page.dict->end()) {
        copier_.serialize(group->second, nullptr, pageGroup);
        copier_.drain();
    }

    // The number reserved for this old page, the first time it is drawn; a page the tree lists twice is drawn
    // twice, and references name the first.
    int64_t number = 0;
    if (auto reserved = page.number ? newPages_.find(*page.number) : newPages_.end();
        reserved != newPages_.end() && offsets_.at(static_cast<size_t>(reserved->second)) == 0) {
        number = reserved->second;
    } else {
        number = reserve();
    }
    Bytes& out = begin(number);
    put(out, "<< /Type /Page /Parent 2 0 R /MediaBox " + rectArray(media) + boxes + " /Resources <<");
    if (form) {
        put(out, " /XObject << /TxPage " + std::to_string(*form) + " 0 R >>");
    } else {
        out.insert(out.end(), resources.begin(), resources.end());
    }
    if (!fonts.empty()) {
        put(out, " /Font <<");
        out.insert(out.end(), fonts.begin(), fonts.end());
        put(out, " >>");
    }
    put(out, " >> /Contents " + std::to_string(contents) + " 0 R");
    if (!pageGroup.empty()) {
        put(out, " /Group ");
        out.insert(out.end(), pageGroup.begin(), pageGroup.end());
    }
    // The page's key into the structure tree's parent tree, which the copy carries.
    if (const auto parents = page.dict->find("StructParents");
        tagged_ && parents != page.dict->end() && parents->second.kind() == PDFObject::Kind::integer) {
        put(out, " /StructParents " + std::to_string(*parents->second.intValue()));
    }
    if (!annotations.empty()) {
        put(out, " /Annots ");
        out.insert(out.end(), annotations.begin(), annotations.end());
    }
    put(out, " >>");
    end();
    pages_.push_back(number);
}

Bytes TextLayerPDF::finish() {
    if (finished_) throw std::logic_error("TextLayerPDF::finish called twice");
    finished_ = true;
    if (unicodeFont_) {
        // A font without glyph outlines: nothing is ever painted with it (render mode 3), it only carries the
        // characters and their widths.
        const int64_t descendant = reserve();
        const int64_t descriptor = reserve();
        const int64_t toUnicode = reserve();
        Bytes& font = begin(*unicodeFont_);
        put(font, "<< /Type /Font /Subtype /Type0 /BaseFont /TarnixHiddenText /Encoding /Identity-H "
                  "/DescendantFonts [" + std::to_string(descendant) + " 0 R] /ToUnicode " +
                      std::to_string(toUnicode) + " 0 R >>");
        end();
        std::string blankWidth;
        if (auto blank = cids_.find(' '); blank != cids_.end()) {
            blankWidth = " /W [" + std::to_string(blank->second) + " [" + std::to_string(kUnicodeBlankWidth) + "]]";
        }
        Bytes& cid = begin(descendant);
        put(cid, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /TarnixHiddenText /CIDSystemInfo << /Registry "
                 "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor " + std::to_string(descriptor) +
                     " 0 R /DW " + std::to_string(kUnicodeGlyphWidth) + blankWidth + " /CIDToGIDMap /Identity >>");
        end();
        Bytes& desc = begin(descriptor);
        put(desc, "<< /Type /FontDescriptor /FontName /TarnixHiddenText /Flags 5 /FontBBox [0 -200 " +
                      std::to_string(kUnicodeGlyphWidth) + " 800] /ItalicAngle 0 /Ascent 800 /Descent -200 "
                      "/CapHeight 700 /StemV 80 >>");
        end();
        std::string map =
            "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CIDSystemInfo << /Registry (Adobe) "
            "/Ordering (UCS) /Supplement 0 >> def\n/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
            "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
        std::vector<std::pair<uint16_t, uint32_t>> entries;
        for (const auto& [point, id] : cids_) entries.emplace_back(id, point);
        std::sort(entries.begin(), entries.end());
        // A map section holds at most 100 entries.
        for (size_t i = 0; i < entries.size(); i += 100) {
            const size_t n = std::min<size_t>(100, entries.size() - i);
            map += std::to_string(n) + " beginbfchar\n";
            for (size_t k = i; k < i + n; ++k) {
                std::string code;
                hexByte(code, static_cast<uint8_t>(entries[k].first >> 8));
                hexByte(code, static_cast<uint8_t>(entries[k].first & 0xFF));
                map += "<" + code + "> <" + utf16Hex(entries[k].second) + ">\n";
            }
            map += "endbfchar\n";
        }
        map += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
        Bytes body = streamObject("", std::span(reinterpret_cast<const uint8_t*>(map.data()), map.size()));
        Bytes& out = begin(toUnicode);
        out.insert(out.end(), body.begin(), body.end());
        end();
    }

    std::string kids;
    for (int64_t page : pages_) kids += (kids.empty() ? "" : " ") + std::to_string(page) + " 0 R";
    Bytes& tree = begin(kPageTree);
    put(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + " >>");
    end();
    // What the document says beyond its pages comes along: its form (the fields are the same objects as the
    // pages' widgets, copied once, and their defaults, without which viewers show the values but not as a
    // form), bookmarks, named destinations and attached files (the names tree, and the older destinations
    // dictionary), page labels, what opens first and how, its language, its tagging, the output intents
    // its colours are meant for and its optional content (without which a layer the document hides would
    // show). References to old pages name the new ones.
    std::vector<std::pair<std::string, Bytes>> entries;
    if (const std::shared_ptr<const PDFObject::Dict> sourceCatalog = source_.catalog()) {
        static constexpr const char* kCarried[] = {
            "AcroForm",   "Dests",    "Lang",          "MarkInfo",   "Metadata",   "Names",    "OCProperties",
            "OpenAction", "Outlines", "OutputIntents", "PageLabels", "PageLayout", "PageMode", "StructTreeRoot",
            "ViewerPreferences"};
        for (const char* key : kCarried) {
            const auto entry = sourceCatalog->find(key);
            if (entry == sourceCatalog->end()) continue;
            const auto value = source_.resolve(&entry->second);
            if (!value || value->isNull()) continue;
            Bytes copied;
            if (std::string_view(key) == "Metadata") {
                if (!value->stream()) continue;
                if (std::optional<Bytes> xmp = metadataWithoutConformance(source_, *value->stream())) {
                    if (xmp->empty()) continue;
                    const int64_t number = reserve();
                    Bytes& out = begin(number);
                    put(out, "<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp->size()) +
                                 " >>\nstream\n");
                    out.insert(out.end(), xmp->begin(), xmp->end());
                    put(out, "\nendstream");
                    end();
                    entries.emplace_back(key, bytesOf(std::to_string(number) + " 0 R"));
                    continue;
                }
            }
            // The entry as written: a reference stays one, so a stream is never written inside the catalog
            // and an outline item's link to its parent names the same object as the catalog does.
            copier_.serialize(entry->second, nullptr, copied);
            copier_.drain();
            entries.emplace_back(key, std::move(copied));
        }
    }
    // An old page that was not drawn (the renderer gave none) leaves its reserved number behind; references
    // to it read as null, as they would to a missing object.
    for (size_t number = 1; number < offsets_.size(); ++number) {
        if (offsets_[number] != 0 || number == kCatalog) continue;
        put(begin(static_cast<int64_t>(number)), "null");
        end();
    }
    Bytes& catalog = begin(kCatalog);
    put(catalog, "<< /Type /Catalog /Pages 2 0 R");
    for (const auto& [key, value] : entries) {
        put(catalog, " /" + key + " ");
        catalog.insert(catalog.end(), value.begin(), value.end());
    }
    put(catalog, " >>");
    end();
    // The document information (title, author, subject, keywords, dates) as the source gave it; the copy is
    // this program's work, so it names itself as the producer.
    Bytes information;
    for (auto it = source_.trailers().rbegin(); it != source_.trailers().rend(); ++it) {
        if (const auto found = source_.dict(source_.resolve(**it, "Info"))) {
            static const std::set<std::string> kProducer{"Producer"};
            copier_.entries(*found, &kProducer, information);
            copier_.drain();
            break;
        }
    }
    const int64_t info = reserve();
    Bytes& producer = begin(info);
    put(producer, "<<");
    producer.insert(producer.end(), information.begin(), information.end());
    put(producer, " /Producer (Tarnix) >>");
    end();

    const int64_t xref = static_cast<int64_t>(out_.size());
    put(out_, "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n");
    char line[32];
    for (size_t i = 1; i < offsets_.size(); ++i) {
        const int n = std::snprintf(line, sizeof line, "%010lld 00000 n \n", static_cast<long long>(offsets_[i]));
        out_.insert(out_.end(), line, line + n);
    }
    put(out_, "trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root 1 0 R /Info " + std::to_string(info) +
                  " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    return std::move(out_);
}

}  // namespace tarnix
