// Reading what a document holds, on the service's behalf: a PDF's pages counted, the single photo a PDF shows,
// raster pages turned into images, raster or JPEG turned into a PDF, PDFs merged into one. What a phone sends is
// hostile and may be huge; an implementation reads it elsewhere (the render helper's processes, within their
// memory and time budget; see rendering/helper_document_reader.h) and hands back only small answers, or results
// written into files the caller gives, so that the caller's memory never grows with a document's pages or size
// and a document that cannot be read fails only its own job.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/file_descriptor.h"
#include "common/shared_bytes.h"
#include "conversion/image_pdf_writer.h"
#include "delivery/page_renderer.h"

namespace tarnix {

class DocumentReader {
public:
    virtual ~DocumentReader() = default;

    // The number of pages the program's own PDF reader finds; absent when the PDF cannot be read or the count
    // could not be had for any reason (a stop, the helper's end): every caller can do without it.
    virtual std::optional<int64_t> pageCount(std::span<const uint8_t> pdf) noexcept = 0;

    // The single photo a one-page PDF shows (see PhotoExtractor::singlePhoto), as it was written into the file
    // the caller gave for its extension.
    struct Photo {
        bool jpeg = false;       // "jpg": the JPEG as the PDF carries it; else "png", the picture decoded
        int64_t pixelWidth = 0;  // the picture's stored size
        int64_t pixelHeight = 0;
        uint64_t size = 0;       // the bytes the file holds
    };
    // Absent when the PDF shows no single photo, cannot be read, or is beyond what looking may cost (its pages
    // are then drawn like any other PDF's). `open` gives a new, empty file for the extension ("jpg" or "png").
    // Throws ServiceStopping or HelperStopped when the work was cut short, ResultWriteError when the file could
    // not be written, RenderError::failed("the photo came back incomplete") for a file short or cut off.
    virtual std::optional<Photo> singlePhoto(std::span<const uint8_t> pdf,
                                             const std::function<FileDescriptor(const std::string& ext)>& open) = 0;

    // Every page of Apple or PWG raster as a PNG carrying the page's resolution, each written into a file from
    // `files.open` and reported to `files.done` in page order, as PageRenderer::renderPageFiles does. Throws
    // RasterError for data that cannot be decoded, RenderError when a page is beyond the budget,
    // ResultWriteError, ServiceStopping and HelperStopped as singlePhoto does.
    virtual void rasterPageFiles(std::span<const uint8_t> raster, const PageRenderer::PageFiles& files) = 0;

    // How toPDF lays a document out.
    struct PDFLayout {
        std::optional<std::string> title = std::nullopt;  // the PDF's title
        // A JPEG's page, fitted inside `margin` points; absent: a page of the picture's own size.
        std::optional<PDFRect> page = std::nullopt;
        double margin = 0;
    };
    // Apple or PWG raster ("image/urf", "image/pwg-raster"), one full-page picture a page, or a JPEG
    // ("image/jpeg") on a page of its own, as a PDF written into the file `open` gives; returns the bytes it
    // holds. Throws RasterError (or Zlib::Failure) as Conversion::rasterToPDF and jpegToPDF do, RenderError when
    // the document is beyond the budget, ResultWriteError, ServiceStopping and HelperStopped as above.
    virtual uint64_t toPDF(std::span<const uint8_t> data, const std::string& format, const PDFLayout& layout,
                           const std::function<FileDescriptor()>& open) = 0;
    // The same PDF in a memory file sealed against every change once written, mapped read-only: for a PDF sent on
    // (to a printer that cannot take the format) rather than saved. Throws as toPDF does.
    SharedBytes toPDFInMemory(std::span<const uint8_t> data, const std::string& format, const PDFLayout& layout);

    // What merge() did: the pages written, and the inputs left out as encrypted (their indexes, in order).
    struct Merged {
        int64_t pages = 0;
        std::vector<size_t> encrypted;
    };
    // The PDFs `open` gives (asked for one at a time, in order, each by its index) merged into the file `output`,
    // as PDFMerger::mergeFilesLeavingOutEncrypted merges files; `jobNames` holds each input's job name (absent
    // for one without a record), of which the title is made as CombiningDestination::title makes it, from the
    // inputs merged. Throws PDFMerger::DocumentError or PDFError as the merger does, the error `open` throws,
    // RenderError when the merge is beyond the budget, ResultWriteError, ServiceStopping and HelperStopped.
    virtual Merged merge(const std::vector<std::optional<std::string>>& jobNames,
                         const std::function<FileDescriptor(size_t index)>& open, FileDescriptor output) = 0;
};

}  // namespace tarnix
