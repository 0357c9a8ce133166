// Conversion of raster and JPEG documents to PDF, and page sizes read from PWG media names.
#include "conversion/conversion.h"

#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "conversion/jpeg_info.h"
#include "conversion/raster_decoder.h"

namespace tarnix::Conversion {

namespace {

// Pages of a raster without a resolution are laid out at this many dots per inch.
constexpr double kDefaultRasterDPI = 300;
// A JPEG without a JFIF density is placed at one pixel per point.
constexpr double kDefaultJPEGDPI = 72;
// The fraction by which a page side read from a media name may pass a bound and still be taken (on the
// bound); the same allowance as MediaSize::dimensionsInMillimeters makes for rounding.
constexpr double kRoundingAllowance = 1e-9;
// Room a raster's PDF is given beyond the raster's own size: the file's own objects for a short job.
constexpr size_t kOutputRoomBeyondInput = size_t{1} << 20;

// A page written to a PDF must be one that readers open: a hostile raster resolution or JPEG density can
// make a side 0 or millions of points, which Ghostscript refuses. Same bounds as pageSize.
void checkPageSize(const PDFRect& size) {
    const auto fits = [](double side) { return side >= kMinPageSide && side <= kMaxPageSide; };  // false for NaN
    if (!fits(size.width) || !fits(size.height)) {
        throw RasterError::unsupported("page size " + PDFWriter::number(size.width) + "x" +
                                       PDFWriter::number(size.height) + " points");
    }
}

}  // namespace

namespace {

// Writes the raster's pages, at most `maxPages` of them: decoding stops once they are written.
void writeRasterPages(std::span<const uint8_t> data, PDFWriter& writer, int64_t maxPages = INT64_MAX,
                      const RasterDecoder::ReadHandler& read = RasterDecoder::ReadHandler()) {
    Bytes spare;
    // Thrown by the page handler once the pages asked for are written.
    struct Enough {};
    try {
        RasterDecoder::decode(data, [&](Bitmap page) {
            const double xDPI = page.resolution ? static_cast<double>(page.resolution->x) : kDefaultRasterDPI;
            const double yDPI = page.resolution ? static_cast<double>(page.resolution->y) : kDefaultRasterDPI;
            const PDFRect size{0, 0, static_cast<double>(page.width) * 72 / xDPI,
                               static_cast<double>(page.height) * 72 / yDPI};
            checkPageSize(size);
            // One decoded page at a time: once the page is written, its pixel buffer goes back to the decoder
            // for the next page.
            PDFWriter::Image image = PDFWriter::Image::bitmap(std::move(page));
            writer.addPage(size, image, size, 1);
            spare = std::move(std::get<Bitmap>(image.value).pixels);
            if (writer.pageCount() >= maxPages) throw Enough{};
        }, RasterDecoder::kMaxPagePixels, spare, read);
    } catch (const Enough&) {
    }
    if (writer.pageCount() == 0) throw RasterError::notRaster();
}

}  // namespace

Bytes rasterToPDF(std::span<const uint8_t> data, const std::optional<std::string>& title, int64_t maxPages) {
    // Compressed samples take no more room than the raster's own run-length coding in all but odd cases, so
    // room for the input's size means the output of a whole job is never moved as it grows.
    const size_t room = maxPages == INT64_MAX ? data.size() + kOutputRoomBeyondInput : 0;
    PDFWriter writer(title, room);
    writeRasterPages(data, writer, maxPages);
    return writer.finish();
}

void rasterToPDF(std::span<const uint8_t> data, int fd, const std::optional<std::string>& title,
                 const RasterDecoder::ReadHandler& read) {
    PDFWriter writer = PDFWriter::toFile(fd, title);
    writeRasterPages(data, writer, INT64_MAX, read);
    writer.finish();
}

Bytes jpegToPDF(std::span<const uint8_t> jpeg, const std::optional<PDFRect>& page, double margin,
                const std::optional<std::string>& title) {
    const std::optional<JPEGInfo> info = JPEGInfo::read(jpeg);
    if (!info) throw RasterError::unsupported("JPEG headers could not be read");

    PDFWriter writer(title);
    const JPEGInfo::Size display = info->displaySize();
    const double dw = static_cast<double>(display.width);
    const double dh = static_cast<double>(display.height);
    PDFRect size;
    PDFRect frame;
    if (!page) {
        // One scale for both directions, from the horizontal density.
        const double dpi = info->dpi ? static_cast<double>(info->dpi->x) : kDefaultJPEGDPI;
        size = PDFRect{0, 0, dw * 72 / dpi, dh * 72 / dpi};
        frame = size;
    } else {
        size = *page;
        const bool pictureLandscape = dw > dh;
        const bool pageLandscape = page->width > page->height;
        if (pictureLandscape != pageLandscape && info->width != info->height) {
            size = PDFRect{0, 0, page->height, page->width};
        }
        const double scale = std::min(std::max(size.height - 2 * margin, 1.0) / dh,
                                      std::max(size.width - 2 * margin, 1.0) / dw);
        const double w = dw * scale;
        const double h = dh * scale;
        frame = PDFRect{(size.width - w) / 2, (size.height - h) / 2, w, h};
    }
    checkPageSize(size);
    writer.addPage(size, PDFWriter::Image::jpeg(Bytes(jpeg.begin(), jpeg.end()), *info), frame, info->orientation);
    return writer.finish();
}

std::optional<PDFRect> pageSize(std::string_view pwgName) {
    const std::vector<std::string_view> pieces = text::splitNonEmpty(pwgName, '_');
    if (pieces.empty()) return std::nullopt;
    std::string_view last = pieces.back();
    if (last.size() < 2) return std::nullopt;
    double factor = 0;
    if (last.ends_with("in")) {
        factor = 72;
    } else if (last.ends_with("mm")) {
        factor = 72 / 25.4;
    } else {
        return std::nullopt;
    }
    last.remove_suffix(2);
    const std::vector<std::string_view> numbers = text::splitNonEmpty(last, 'x');
    if (numbers.size() != 2) return std::nullopt;
    const std::optional<double> first = text::decimal(numbers[0]);
    const std::optional<double> second = text::decimal(numbers[1]);
    if (!first || !second) return std::nullopt;
    // A client's name may say "inf", "nan" or "1e999"; only a finite, plausible paper size may reach a PDF.
    // A side in millimetres lands a rounding step off in points (5080 mm, exactly 14,400 points, comes out
    // as 14,400.000000000002): within kRoundingAllowance of a bound it counts as on the bound.
    const auto plausible = [](double side) -> std::optional<double> {
        if (!std::isfinite(side) || side < kMinPageSide * (1 - kRoundingAllowance) ||
            side > kMaxPageSide * (1 + kRoundingAllowance)) {
            return std::nullopt;
        }
        return std::clamp(side, kMinPageSide, kMaxPageSide);
    };
    const std::optional<double> width = plausible(*first * factor);
    const std::optional<double> height = plausible(*second * factor);
    if (!width || !height) return std::nullopt;
    return PDFRect{0, 0, *width, *height};
}

}  // namespace tarnix::Conversion
