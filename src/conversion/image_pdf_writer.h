// Builds a small PDF 1.4 file whose pages each show one image: a bitmap (Flate, with a soft mask for alpha)
// or a JPEG embedded unchanged (DCTDecode).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

    explicit PDFWriter(std::optional<std::string> title = std::nullopt);

    // Adds a page of `size` showing `image` in `frame` (page coordinates, the picture as seen upright) under
    // the EXIF orientation 1...8 of the image's stored pixels. Throws Zlib::Failure from compression.
    void addPage(const PDFRect& size, const Image& image, const PDFRect& frame, int orientation);

    // The complete file; the writer is not changed, so calling it again gives the same bytes.
    Bytes data() const;

    int64_t pageCount() const { return static_cast<int64_t>(pageRefs.size()); }

    // A coordinate: an integer when it is one (below 1e9 in magnitude), else "%.4f" without trailing zeros.
    static std::string number(double value);
    // A UTF-16BE hexadecimal text string with byte-order mark: "abc" gives <FEFF006100620063>.
    static std::string pdfString(const std::string& text);
    // The placement matrix [a b c d e f] that maps the image's unit square onto `frame`, stored pixels upright.
    static std::array<double, 6> matrix(const PDFRect& frame, int orientation);

private:
    int64_t add(const std::string& body);
    static Bytes stream(const std::string& dictionary, const Bytes& data);
    int64_t add(Bytes body);

    std::vector<std::optional<Bytes>> objects;
    std::vector<int64_t> pageRefs;
    static constexpr int64_t pagesRef = 2;
    std::optional<std::string> title;
};

}  // namespace tarnix
