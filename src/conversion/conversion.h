// Turning received raster and JPEG documents into PDF, and page sizes from PWG media names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "conversion/image_pdf_writer.h"

namespace tarnix::Conversion {

// Page sides that pageSize accepts, in points: PDF viewers take no page side above 14,400 units, and a
// side below one point is no paper.
inline constexpr double kMinPageSide = 1;
inline constexpr double kMaxPageSide = 14'400;

// One full-page image per raster page, each page sized by its resolution (300 dpi when it has none).
// Decodes and compresses page by page, so one decoded page is held at a time; only the first `maxPages` pages
// are read. Throws RasterError (notRaster when no page was found; unsupported when a page's side is not from
// kMinPageSide to kMaxPageSide points) or Zlib::Failure.
Bytes rasterToPDF(std::span<const uint8_t> data, const std::optional<std::string>& title = std::nullopt,
                  int64_t maxPages = INT64_MAX);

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
