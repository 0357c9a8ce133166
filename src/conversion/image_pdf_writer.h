// Builds a PDF 1.4 file whose pages each show one image: a bitmap (Flate, with a soft mask for alpha) or a
// JPEG embedded unchanged (DCTDecode). Each object is written out as it is made, into a buffer that grows in
// place or straight to a file, so a long job holds the output (or nothing of it) plus the page in hand.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "conversion/bitmap.h"
#include "conversion/jpeg_info.h"

namespace tarnix {

// A rectangle in PDF points (1/72 inch), origin at the lower left.
struct PDFRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const PDFRect&) const = default;
};

// One writer per file being built; not shared between threads.
class PDFWriter {
public:
    struct JPEG {
        Bytes data;
        JPEGInfo info;
    };

    // What a page shows: samples to compress, or a JPEG with its header facts, embedded unchanged.
    struct Image {
        std::variant<Bitmap, JPEG> value;

        static Image bitmap(Bitmap bitmap) { return Image{std::move(bitmap)}; }
        static Image jpeg(Bytes data, JPEGInfo info) { return Image{JPEG{std::move(data), std::move(info)}}; }
    };

    // Writes into a buffer; `expectedBytes` is room reserved up front (memory not yet written costs nothing),
    // so that a buffer that stays within it never moves.
    explicit PDFWriter(std::optional<std::string> title = std::nullopt, size_t expectedBytes = 0);
    // Writes to `fd` as the file is made; the descriptor stays the caller's. A failed write throws
    // std::system_error.
    static PDFWriter toFile(int fd, std::optional<std::string> title = std::nullopt);

    // Adds a page of `size` showing `image` in `frame` (page coordinates, the picture as seen upright) under
    // the EXIF orientation 1...8 of the image's stored pixels. Throws Zlib::Failure from compression.
    void addPage(const PDFRect& size, const Image& image, const PDFRect& frame, int orientation);

    // The complete file so far, from a buffer writer; the writer is not changed, so calling it again gives the
    // same bytes. A copy: for tests and small files.
    Bytes data() const;
    // Ends the file: the buffer writer hands over its buffer (never copied), the file writer writes the rest
    // to its file and returns nothing. Adds no more pages after this.
    Bytes finish();

    int64_t pageCount() const { return static_cast<int64_t>(pageRefs.size()); }

    // A coordinate: an integer when it is one (below 1e9 in magnitude), else "%.4f" without trailing zeros.
    static std::string number(double value);
    // A UTF-16BE hexadecimal text string with byte-order mark: "abc" gives <FEFF006100620063>.
    static std::string pdfString(const std::string& text);
    // The placement matrix [a b c d e f] that maps the image's unit square onto `frame`, stored pixels upright.
    static std::array<double, 6> matrix(const PDFRect& frame, int orientation);

private:
    // Starts object `number` at the current offset and writes its body.
    int64_t add(std::string_view body);
    int64_t beginObject();
    void write(std::span<const uint8_t> bytes);
    void write(std::string_view text) {
        write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    // The catalog, the page tree and the information dictionary, the cross-reference table and the trailer,
    // for a file whose objects so far end at `at`.
    std::string ending(uint64_t at) const;

    Bytes buffer;
    int fd = -1;             // the file written to, or -1 for the buffer
    uint64_t written = 0;    // bytes of the file so far
    // Offsets of objects 3, 4, ...; objects 1 and 2 (catalog, page tree) and the information dictionary are
    // written last, when the pages are known.
    std::vector<uint64_t> offsets;
    std::vector<int64_t> pageRefs;
    static constexpr int64_t pagesRef = 2;
    std::optional<std::string> title;
    bool finished = false;
};

}  // namespace tarnix
