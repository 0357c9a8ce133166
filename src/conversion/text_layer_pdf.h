// The PDF of a searchable text layer: each page of a source PDF redrawn exactly, as a form of its own content
// and resources, upright on a media box at the origin, with recognised lines of text placed over it invisibly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "conversion/image_pdf_writer.h"
#include "conversion/pdf_copier.h"
#include "conversion/pdf_file.h"

namespace tarnix {

// One recognised line: its text (UTF-8) and its box in points of the upright page, origin at the lower left.
struct TextLine {
    std::string text;
    PDFRect rect;
    bool operator==(const TextLine&) const = default;
};

// One writer per new file; not shared between threads. The source file must outlive it.
class TextLayerPDF final : private PDFObjectSink {
public:
    // A recognised box of height h gets a font of max(kFontShare * h, kMinFontSize) points, and the baseline
    // lies kBaselineShare * h above the box's bottom, which leaves room for descenders inside the box.
    static constexpr double kFontShare = 0.85;
    static constexpr double kMinFontSize = 1;
    static constexpr double kBaselineShare = 0.2;
    // Every glyph of the Unicode font is this wide, in thousandths of the font size.
    static constexpr int kUnicodeGlyphWidth = 500;
    // except the blank, narrower, so that readers of the text take the gap between words for one blank
    static constexpr int kUnicodeBlankWidth = 250;

    explicit TextLayerPDF(PDFFile& source);

    // Adds page `index` of the source (counted from 0), drawn from the crop box `box` turned by `rotation`
    // (0, 90, 180 or 270 degrees clockwise; any other value draws it unturned), with `lines` drawn invisibly.
    // The page's trim, bleed and art boxes come along in the new page's space, and its annotations unchanged;
    // references to old pages, there and anywhere else copied, name the new pages. Throws PDFError::malformed
    // when the page is missing or its content cannot be read, and Error ("page N has annotations and is turned,
    // so they would not stay in place") when it has annotations and is turned or its box does not start at
    // the origin.
    void addPage(size_t index, const PDFRect& box, int rotation, const std::vector<TextLine>& lines);

    // The finished file, with the source's interactive form, bookmarks, names tree (named destinations,
    // attached files), destinations dictionary, page labels, open action, page mode and layout, viewer
    // preferences, language, tagging (mark information and structure tree; a tagged page's content stays in
    // the page, where the tree finds it), output intents, optional content, metadata stream and document
    // information where it has them; a metadata claim of PDF/A conformance is taken out. Call once.
    Bytes finish();

    // The XMP packet of a metadata stream without its claim of PDF/A conformance (the copy adds a font it does
    // not embed and an information dictionary of its own, so it could not keep that promise): nothing when the
    // packet makes no claim and may be copied as it is, empty bytes when the claim cannot be taken out and the
    // packet is to be left out.
    static std::optional<Bytes> metadataWithoutConformance(PDFFile& file, const PDFObject::Stream& stream);

    // The text in WinAnsi bytes, absent when a character has no place there. Tabs count as blanks.
    static std::optional<std::string> winAnsi(std::string_view utf8);
    // The width of WinAnsi bytes in Helvetica, in thousandths of the font size.
    static int64_t helveticaWidth(std::string_view winAnsi);

private:
    int64_t reserve() override;
    Bytes& begin(int64_t number) override;
    void end() override;
    // The text drawn with the fonts named `helvetica` and `unicode` (names with their slash).
    std::string invisibleText(const std::vector<TextLine>& lines, const std::string& helvetica,
                              const std::string& unicode, bool& usesHelvetica, bool& usesUnicode);

    PDFFile& source_;
    Bytes out_;
    PDFCopier copier_;
    std::vector<int64_t> offsets_;  // by object number; 0 while not written
    std::vector<int64_t> pages_;
    std::map<int64_t, int64_t> newPages_;  // old page object number to the number of its new page
    std::optional<int64_t> helvetica_;
    std::optional<int64_t> unicodeFont_;
    std::map<uint32_t, uint16_t> cids_;  // code point to the glyph id that shows it in the Unicode font
    bool tagged_ = false;  // the source has a structure tree, which the copy carries
    bool finished_ = false;
};

}  // namespace tarnix
