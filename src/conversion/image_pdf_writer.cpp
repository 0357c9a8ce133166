/*
 * Turns page images into numbered PDF objects that go out one after another, each one's byte
 * offset noted as it starts. Every byte passes through write(), which sends it to the buffer or
 * the descriptor and advances the count those offsets are taken from. addPage() writes a page's
 * image, then its content stream, then the page object, so that each can name the ones before it.
 * What depends on the full list of pages is composed by ending(), which data() appends to a copy
 * and finish() writes for good; after finish() no page can be added.
 */
#include "conversion/image_pdf_writer.h"

#include <cmath>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/utf8.h"
#include "common/whole_files.h"
#include "conversion/zlib.h"

namespace tarnix {

namespace {

constexpr int32_t kCompressionLevel = 6;

// Samples are compressed in pieces on every processor this process may use: compression is nearly all of
// the work of turning a page into PDF, and a page of 300 dpi colour is some 25 MB of samples. The pieces are
// written where they go one by one, never joined first.
Zlib::PiecedStream compress(std::span<const uint8_t> samples) {
    // The thread count is asked for once, on the first call, and kept from then on.
    static const unsigned threads = Zlib::compressionThreads();
    return Zlib::deflateInPieces(samples, kCompressionLevel, threads);
}

// `length` counts only the bytes between the line feed after "stream" and the one before
// "endstream"; callers write that second line feed themselves and leave it out of the count.
std::string streamHead(const std::string& dictionary, size_t length) {
    return "<< " + dictionary + " /Length " + std::to_string(length) + " >>\nstream\n";
}

// UTF-16 code units of a text; bad UTF-8 has already become U+FFFD.
std::u16string utf16(const std::string& text) {
    const std::string valid = decodeUTF8Lossy(text);
    std::u16string out;
    size_t i = 0;
    while (i < valid.size()) {
        const auto b = static_cast<uint8_t>(valid[i]);
        // The lead byte alone gives the length, and the loop below reads that many bytes without a
        // bounds check. This holds only because the text was made valid first.
        const size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t code = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<uint8_t>(valid[i + k]) & 0x3F);
        i += length;
        if (code >= 0x10000) {
            // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, whose
            // upper ten bits give D83D and whose lower ten give DE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

// Any count other than 1 or 4 is taken as RGB; JPEGInfo::read lets only 1, 3 and 4 through.
std::string colorSpace(int64_t components) {
    if (components == 1) return "/DeviceGray";
    if (components == 4) return "/DeviceCMYK";
    return "/DeviceRGB";
}

}  // namespace

// The descriptor is still -1 here, so the 15 header bytes go to the buffer and the first object
// starts at offset 15. The four bytes above 127 in the second line mark the file as binary for
// tools that would otherwise take it for text.
PDFWriter::PDFWriter(std::optional<std::string> title, size_t expectedBytes) : title(std::move(title)) {
    buffer.reserve(expectedBytes);
    write("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
}

PDFWriter PDFWriter::toFile(int fd, std::optional<std::string> title) {
    PDFWriter writer(std::move(title));
    writer.fd = fd;
    // The header went to the buffer before the descriptor was known.
    Bytes header = std::move(writer.buffer);
    writer.buffer = Bytes();
    // The constructor has already counted the header. Without this reset it would be counted
    // twice, and each offset in the cross-reference table would be 15 too high.
    writer.written = 0;
    writer.write(header);
    return writer;
}

void PDFWriter::write(std::span<const uint8_t> bytes) {
    if (fd >= 0) {
        if (const int error = writeAllBytes(fd, bytes); error != 0) {
            throw std::system_error(error, std::generic_category(), "Could not write the PDF");
        }
    } else {
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    }
    // Reached only when the bytes went out in full, since a failed write throws above.
    written += bytes.size();
}

// The offset is taken before the "N 0 obj" line is written, because the cross-reference table has
// to point at that line. The first call leaves one offset in the list and so returns 1 + 2 = 3.
// The caller must write the body and "endobj" before the next object is begun.
int64_t PDFWriter::beginObject() {
    offsets.push_back(written);
    const int64_t number = static_cast<int64_t>(offsets.size()) + pagesRef;
    write(std::to_string(number) + " 0 obj\n");
    return number;
}

int64_t PDFWriter::add(std::string_view body) {
    const int64_t number = beginObject();
    write(body);
    write("\nendobj\n");
    return number;
}

void PDFWriter::addPage(const PDFRect& size, const Image& image, const PDFRect& frame, int orientation) {
    if (finished) throw std::logic_error("PDFWriter: a page added after the file was ended");
    int64_t imageRef = 0;
    if (const auto* jpeg = std::get_if<JPEG>(&image.value)) {
        const JPEGInfo& info = jpeg->info;
        std::string dictionary = "/Type /XObject /Subtype /Image /Width " + std::to_string(info.width) +
                                 " /Height " + std::to_string(info.height) + " /ColorSpace " +
                                 colorSpace(info.components) + " /BitsPerComponent " +
                                 std::to_string(info.bitsPerComponent) + " /Filter /DCTDecode";
        // Adobe writes CMYK JPEGs with inverted samples; the decode array turns them back.
        if (info.components == 4 && info.adobeInverted) dictionary += " /Decode [1 0 1 0 1 0 1 0]";
        imageRef = beginObject();
        write(streamHead(dictionary, jpeg->data.size()));
        write(jpeg->data);
        write("\nendstream\nendobj\n");
    } else {
        const Bitmap& bitmap = std::get<Bitmap>(image.value);
        const std::string dimensions = " /Width " + std::to_string(bitmap.width) + " /Height " + std::to_string(bitmap.height);
        // Without alpha the samples are compressed where they are, saving a copy of a page-sized buffer.
        Bitmap::SplitAlpha split;
        if (bitmap.hasAlpha()) split = bitmap.splitAlpha();
        const Bytes& color = bitmap.hasAlpha() ? split.color : bitmap.pixels;
        // Each compressed piece goes out as soon as it is written and is let go of then.
        const auto writeStream = [&](const std::string& dictionary, Zlib::PiecedStream packed) {
            // The samples were compressed while the arguments were evaluated, so a compression
            // that throws does so before this object is opened. The total size is also known by
            // now, as /Length has to precede the data.
            const int64_t number = beginObject();
            write(streamHead(dictionary, packed.size));
            for (Bytes& piece : packed.pieces) {
                write(piece);
                Bytes().swap(piece);
            }
            write("\nendstream\nendobj\n");
            return number;
        };
        std::optional<int64_t> maskRef;
        // The mask goes out as a complete object before the image, since objects cannot be nested
        // and the image's dictionary needs the mask's number.
        if (split.alpha) {
            maskRef = writeStream("/Type /XObject /Subtype /Image" + dimensions +
                                      " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                                  compress(*split.alpha));
        }
        std::string dictionary = "/Type /XObject /Subtype /Image" + dimensions + " /ColorSpace " +
                                 (bitmap.colorChannels() == 1 ? "/DeviceGray" : "/DeviceRGB") +
                                 " /BitsPerComponent 8 /Filter /FlateDecode";
        if (maskRef) dictionary += " /SMask " + std::to_string(*maskRef) + " 0 R";
        imageRef = writeStream(dictionary, compress(color));
    }

    // The content stream scales the image's unit square to its place and draws it. Upright in a
    // 200 x 100 frame at the origin it reads "q 200 0 0 100 0 0 cm /Im0 Do Q".
    std::string content = "q";
    for (double value : matrix(frame, orientation)) {
        content += ' ';
        content += number(value);
    }
    content += " cm /Im0 Do Q";
    const int64_t contentRef = add(streamHead("", content.size()) + content + "\nendstream");

    // A MediaBox holds two opposite corners, not a corner and a size, hence the sums.
    const int64_t pageRef =
        add("<< /Type /Page /Parent " + std::to_string(pagesRef) + " 0 R /MediaBox [" + number(size.x) + " " +
            number(size.y) + " " + number(size.x + size.width) + " " + number(size.y + size.height) +
            "] /Resources << /XObject << /Im0 " + std::to_string(imageRef) + " 0 R >> >> /Contents " +
            std::to_string(contentRef) + " 0 R >>");
    pageRefs.push_back(pageRef);
}

// Composes the tail as text and changes nothing in the writer, which lets data() call it
// repeatedly while pages are still being added.
std::string PDFWriter::ending(uint64_t at) const {
    std::string kids;
    for (size_t i = 0; i < pageRefs.size(); ++i) {
        if (i > 0) kids += " ";
        kids += std::to_string(pageRefs[i]) + " 0 R";
    }
    const std::string tree = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageRefs.size()) + " >>";
    const std::string catalog = "<< /Type /Catalog /Pages " + std::to_string(pagesRef) + " 0 R >>";
    std::string info = "<< /Producer (Tarnix)";
    if (title && !title->empty()) info += " /Title " + pdfString(*title);
    info += " >>";
    // One page with a JPEG makes objects 3, 4 and 5, so this is 3 + 2 + 1 = 6 and the table below
    // has 7 entries, number 0 included.
    const size_t count = offsets.size() + pagesRef + 1;  // the information dictionary is the last object

    std::string out;
    uint64_t catalogAt = 0, treeAt = 0, infoAt = 0;
    const auto object = [&](uint64_t& offset, size_t number, const std::string& body) {
        // Offsets count from the start of the file, so what precedes this tail is added to the
        // position within it.
        offset = at + out.size();
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    object(catalogAt, 1, catalog);
    object(treeAt, 2, tree);
    object(infoAt, count, info);

    const uint64_t xref = at + out.size();
    out += "xref\n0 " + std::to_string(count + 1) + "\n0000000000 65535 f \n";
    const auto entry = [&](uint64_t offset) {
        char line[32];
        // The format fixes an entry at 20 bytes, which the space before the line feed completes;
        // readers find entry n by multiplying.
        std::snprintf(line, sizeof line, "%010llu 00000 n \n", static_cast<unsigned long long>(offset));
        out += line;
    };
    // Entries carry no object number, only their position, so they must follow the numbering: 1,
    // 2, then 3 onwards, then the information dictionary.
    entry(catalogAt);
    entry(treeAt);
    for (uint64_t offset : offsets) entry(offset);
    entry(infoAt);
    out += "trailer\n<< /Size " + std::to_string(count + 1) + " /Root 1 0 R /Info " + std::to_string(count) +
           " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

Bytes PDFWriter::data() const {
    if (fd >= 0) throw std::logic_error("PDFWriter: data() of a writer to a file");
    Bytes out = buffer;
    append(out, ending(written));
    return out;
}

Bytes PDFWriter::finish() {
    if (finished) throw std::logic_error("PDFWriter: the file was ended already");
    // The tail is composed from the current count before write() advances it. A writer to a file
    // then returns the empty buffer that toFile() left it.
    write(ending(written));
    finished = true;
    return std::move(buffer);
}

std::string PDFWriter::number(double value) {
    const double rounded = std::round(value);
    // The cast also turns a negative zero into plain "0". From 1e9 upwards whole numbers take the
    // other path, where 1000000000.0000 loses its fraction and ends the same way.
    if (value == rounded && std::fabs(value) < 1e9) {
        return std::to_string(static_cast<long long>(rounded));
    }
    // The largest double has 309 digits before the point, so 400 characters hold any value.
    char text[400];
    std::snprintf(text, sizeof text, "%.4f", value);
    std::string result = text;
    // Only a fractional part loses its trailing zeros; "%.4f" always writes one for finite values.
    if (result.find('.') != std::string::npos) {
        while (!result.empty() && result.back() == '0') result.pop_back();
        // 595.28 is printed as "595.2800" and becomes "595.28"; 12.00001 is printed as "12.0000"
        // and would be left as "12." without this.
        if (!result.empty() && result.back() == '.') result.pop_back();
    }
    return result;
}

// Hexadecimal form needs no escaping of parentheses or backslashes in the text.
std::string PDFWriter::pdfString(const std::string& text) {
    std::string out = "<FEFF";
    char unit[8];
    for (char16_t code : utf16(text)) {
        std::snprintf(unit, sizeof unit, "%04X", static_cast<unsigned>(code));
        out += unit;
    }
    out += ">";
    return out;
}

// A point (u, v) of the unit square, whose top edge v = 1 is the first stored row, lands at (a*u +
// c*v + e, b*u + d*v + f). For orientation 6 the stored top left (0, 1) goes to (x + w, y + h),
// the top right of the frame. `frame` is the upright rectangle, so for 5 to 8 its width spans the
// stored rows.
std::array<double, 6> PDFWriter::matrix(const PDFRect& frame, int orientation) {
    const double x = frame.x, y = frame.y, w = frame.width, h = frame.height;
    switch (orientation) {
        case 2: return {-w, 0, 0, h, x + w, y};
        case 3: return {-w, 0, 0, -h, x + w, y + h};
        case 4: return {w, 0, 0, -h, x, y + h};
        case 5: return {0, -h, -w, 0, x + w, y + h};
        case 6: return {0, -h, w, 0, x, y + h};
        case 7: return {0, h, w, 0, x, y};
        case 8: return {0, h, -w, 0, x + w, y};
        // Orientation 1, and any value outside 1 to 8, is drawn as stored.
        default: return {w, 0, 0, h, x, y};
    }
}

}  // namespace tarnix
