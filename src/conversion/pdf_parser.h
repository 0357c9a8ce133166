// A cursor over PDF bytes that reads one value at a time in the PDF object syntax; anything it does not know
// becomes a keyword. Tolerant: damaged input gives a best-effort value wherever it can.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "conversion/pdf_object.h"

namespace tarnix {

class PDFFile;

// Reads values from `bytes` starting at `position`. The parser does not own the bytes: they must outlive it
// and are never modified. Copying a parser copies the position. `position` may stand at or past the end,
// which every operation treats as "no more input"; no operation reads outside the bytes.
class PDFParser {
public:
    // Values nested deeper than this fail with "nested too deeply" (depths 0 to 255 can be read).
    static constexpr int kMaxDepth = 255;

    explicit PDFParser(std::span<const uint8_t> bytes, int64_t position = 0) : bytes(bytes), position(position) {}

    // Moves past whitespace and comments.
    void skipSpace();

    // One value at the given nesting depth (0 for a value read on its own). `file` is only handed on.
    // Throws PDFError::malformed ("nested too deeply", "unexpected end", "unterminated array",
    // "unterminated dictionary").
    PDFObject parseValue(PDFFile* file, int depth);

    // One value, and when it is a dictionary followed by "stream", the stream. A /Length given by reference
    // is followed through `file` only when `scanning` is false; otherwise the data ends at "endstream".
    PDFObject parseObject(PDFFile* file, bool scanning);

    // The token readers parseValue dispatches to; each starts on the byte that introduces its token.
    std::string parseName();
    Bytes parseLiteralString();
    Bytes parseHexString();
    PDFObject parseNumber();

    // Whether the bytes at the position are exactly `text` (false when fewer remain). Does not move.
    bool matches(std::string_view text) const;

    static bool isWhitespace(uint8_t byte);
    static bool isDelimiter(uint8_t byte);
    static bool isDelimiterOrSpace(uint8_t byte);

    std::span<const uint8_t> bytes;
    int64_t position = 0;

private:
    bool atEnd() const { return position < 0 || position >= static_cast<int64_t>(bytes.size()); }
    uint8_t at(int64_t index) const { return bytes[static_cast<size_t>(index)]; }
    PDFObject parseArray(PDFFile* file, int depth);
    PDFObject parseDictionary(PDFFile* file, int depth);
    PDFObject parseToken();
};

}  // namespace tarnix
