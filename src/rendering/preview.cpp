// Previews: the first page or picture of a document as a small PNG, made in the render helper.
#include "rendering/preview.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "common/service_stop.h"
#include "conversion/conversion.h"
#include "conversion/jpeg_thumbnail.h"
#include "conversion/pdf_file.h"
#include "conversion/png_writer.h"
#include "delivery/page_renderer.h"
#include "rendering/poppler_renderer.h"
#include "rendering/render_helper.h"

namespace tarnix {
namespace {

// How often a preview is drawn when the helper's end cuts it.
constexpr int kPreviewAttempts = 2;

Bitmap firstPage(std::span<const uint8_t> pdf, int64_t pixels) {
    // Our own reader finds an encryption dictionary by scanning the trailers, before poppler parses the file. No
    // encrypted file is previewed; one that needs a password says so.
    try {
        const PDFFile file(pdf, PDFFile::Encrypted::emptyPassword);
        if (file.wasEncrypted()) throw RenderError::unreadable();
    } catch (const PDFError& error) {
        if (error.kind() == PDFError::Kind::passwordNeeded) throw RenderError::passwordNeeded();
        if (error.kind() == PDFError::Kind::encrypted) throw RenderError::unreadable();
    } catch (const RenderError&) {
        throw;
    } catch (const Error&) {
    }
    RenderedDocument document(pdf, RenderedDocument::Encrypted::refuse);
    if (document.pageCount() <= 0) throw RenderError::unreadable();
    const auto frame = document.frame(0);
    if (!frame) throw RenderError::unreadable();
    const double longest = std::max(frame->box.width, frame->box.height);
    if (!(longest > 0)) throw RenderError::unreadable();
    Bitmap image = document.imageHere(0, static_cast<double>(pixels) / longest * 72);
    image.resolution.reset();  // a preview carries no resolution
    return image;
}

}  // namespace

namespace {

Bytes previewParameters(const std::string& format, int64_t pixels) {
    RenderHelper::Packer parameters;
    parameters.text(format).number(static_cast<uint64_t>(std::max<int64_t>(1, pixels)));
    return std::move(parameters.bytes());
}

// A preview cut by the end of the helper, which it shares with every printer's work, is drawn once more by the
// helper started after it: the end was most likely another's doing, and a preview that ends the helper itself ends
// it twice at most. `session` hands the work over afresh for each attempt.
template <typename Start>
Bytes drawOnceMore(const Start& session) {
    for (int attempt = 1;; ++attempt) {
        try {
            RenderHelper::Session work = session();
            while (std::optional<RenderHelper::Record> record = work.next()) {
                if (record->type == RenderHelper::RecordType::result) return std::move(record->payload);
            }
            throw RenderError::failed("the preview could not be drawn");
        } catch (const HelperStopped&) {
            if (attempt >= kPreviewAttempts) throw;
        }
    }
}

}  // namespace

Bytes Preview::draw(std::span<const uint8_t> data, const std::string& format, int64_t pixels) {
    return drawOnceMore([&] {
        return RenderHelper::Session(RenderHelper::Kind::preview, data, previewParameters(format, pixels),
                                     PageWorker::limits(), 1);
    });
}

Bytes Preview::draw(FileDescriptor document, const std::string& format, int64_t pixels) {
    return drawOnceMore([&] {
        // Each attempt has a descriptor of its own: the helper takes the one it is handed.
        FileDescriptor copy(::fcntl(document.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy) throw std::system_error(errno, std::generic_category(), "handing the kept document to the helper");
        return RenderHelper::Session(RenderHelper::Kind::preview, std::move(copy), previewParameters(format, pixels),
                                     PageWorker::limits(), 1);
    });
}

void RenderHelper::previewTask(DocumentTask& task) {
    const std::string format = task.parameters.text();
    const auto pixels = static_cast<int64_t>(std::clamp<uint64_t>(task.parameters.number(), 1, 1 << 16));
    PageWorker::setLimits(task.limits);
    const std::span<const uint8_t> data = task.document;
    announceOpened(task, 1);
    Bytes png = PageWorker::run("the preview", [&] {
        Bitmap image;
        if (format == "image/jpeg") {
            try {
                image = JPEGThumbnail::make(data, pixels);
            } catch (const JPEGThumbnailError& error) {
                throw RenderError::failed(error.message());
            }
        } else if (format == "application/pdf") {
            image = firstPage(data, pixels);
        } else if (format == "image/urf" || format == "image/pwg-raster") {
            // The preview shows the first page; the pages after it are not even decoded.
            const Bytes pdf = Conversion::rasterToPDF(data, std::nullopt, 1);
            image = firstPage(pdf, pixels);
        } else {
            throw RenderError::failed("no picture for " + format);
        }
        try {
            return PNGWriter::encode(image);
        } catch (const Error&) {
            throw RenderError::failed("could not make a PNG");
        }
    });
    // A preview comes back in its record, through the service's memory: only a small one.
    if (png.size() > kMaxPreviewBytes) {
        throw RenderError::failed("the preview is larger than " + WorkerProcess::describeMemory(kMaxPreviewBytes));
    }
    task.out.write(RecordType::result, png);
}

}  // namespace tarnix
