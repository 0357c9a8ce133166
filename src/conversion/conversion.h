// Turning received raster and JPEG documents into PDF, and page sizes from PWG media names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "conversion/image_pdf_writer.h"
#include "conversion/raster_decoder.h"

namespace tarnix::Conversion {

// Page sides that pageSize accepts, in points: PDF viewers take no page side above 14,400 units, and a
// side below one point is no paper.
inline constexpr double kMinPageSide = 1;
inline constexpr double kMaxPageSide = 14'400;

// One full-page image per raster page, each page sized by its resolution (300 dpi when it has none).
// Decodes and compresses page by page and writes each page out as it is made, so one decoded page and its
// compressed samples are held at a time beside the output; only the first `maxPages` pages are read. The bytes
// do not depend on the number of processors. Throws RasterError (notRaster when no page was found;
// unsupported when a page's side is not from kMinPageSide to kMaxPageSide points) or Zlib::Failure.
Bytes rasterToPDF(std::span<const uint8_t> data, const std::optional<std::string>& title = std::nullopt,
                  int64_t maxPages = INT64_MAX);
// The whole job written to `fd` as it is made (the descriptor stays the caller's): the output is not held at
// all; `read` is told after each page how much of the data is done with (see RasterDecoder::decode). Also
// throws std::system_error when a write fails; what was written stays.
void rasterToPDF(std::span<const uint8_t> data, int fd, const std::optional<std::string>& title = std::nullopt,
                 const RasterDecoder::ReadHandler& read = RasterDecoder::ReadHandler());

// A one-page PDF embedding the JPEG unchanged: at the picture's own size (by its horizontal dpi, else 72)
// when `page` is absent, else fitted inside `margin` points of the page, turned to the picture's orientation.
// Throws RasterError::unsupported ("JPEG headers could not be read", or a page side not from kMinPageSide to
// kMaxPageSide points) or Zlib::Failure.
Bytes jpegToPDF(std::span<const uint8_t> jpeg, const std::optional<PDFRect>& page, double margin,
                const std::optional<std::string>& title = std::nullopt);

// The size of a self-describing PWG media name such as "na_letter_8.5x11in" or "iso_a4_210x297mm":
// (0, 0, width, height) in points; absent when the name carries no readable size or either side is not a
// finite number from kMinPageSide to kMaxPageSide points.
std::optional<PDFRect> pageSize(std::string_view pwgName);

}  // namespace tarnix::Conversion
