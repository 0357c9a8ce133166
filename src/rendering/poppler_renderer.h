// Pages drawn in process with poppler: the page renderer of this platform, and a PDF opened to draw single pages
// (the text layer's pages, the history's thumbnails).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/bytes.h"
#include "common/error.h"
#include "conversion/bitmap.h"
#include "conversion/image_pdf_writer.h"
#include "delivery/page_renderer.h"
#include "platform/worker_process.h"

namespace poppler {
class page;
}

namespace tarnix {

// Draws pages with poppler (Splash), upright, from the crop box, on white, each page in a worker process of its own
// with PageWorker's limits.
class PopplerRenderer final : public PageRenderer {
public:
    // A drawn page holds at most this many pixels (1.2 GB at three bytes each).
    static constexpr int64_t kMaxPixels = 400'000'000;
    // Pages worked on at once by one call. Each costs two bitmaps while it is drawn and copied out of poppler,
    // one while it is encoded, so two at a time keep a call's peak below four pages of four-byte pixels.
    static constexpr int kDefaultParallelPages = 2;

    explicit PopplerRenderer(int parallelPages = kDefaultParallelPages);

    // Pages are taken by up to `parallelPages` threads, each with its own poppler document over the same bytes;
    // each page is drawn and encoded in a worker forked from its thread, so pages are drawn side by side and a
    // page that needs more than the worker's limits fails the call with PageWorker's message. The thread of a
    // page hands it on in its turn. The first failing page (in page order) fails the call with its error. An
    // encrypted PDF is opened with the empty password, else it is unreadable.
    void renderPages(std::span<const uint8_t> pdf, double dpi, const PageHandler& page) override;

    // The page drawn upright into an 8-bit RGB bitmap at `dpi`, carrying that resolution (whole dots per inch),
    // in this process (a worker's work); `number` (from 1) serves the messages. Takes the process's poppler lock
    // while poppler works. Throws RenderError::failed("page N is WxH points") for a size of no pixels or more
    // than kMaxPixels, and ("page N could not be drawn") when poppler draws nothing.
    static Bitmap image(const poppler::page& page, double dpi, int64_t number);

    struct PixelSize {
        int64_t width = 0;
        int64_t height = 0;
    };
    // The bitmap size of a crop box of `boxWidth` x `boxHeight` points turned by `rotation` degrees (any
    // integer; taken modulo 360) at `dpi`, each side rounded half away from zero. Throws as image() does.
    static PixelSize pixelSize(double boxWidth, double boxHeight, int rotation, double dpi, int64_t number);

private:
    int parallelPages_;
};

// A PDF opened in process to draw single pages (the text layer's pages, the history's thumbnails). The bytes
// must outlive it. One thread at a time.
class RenderedDocument {
public:
    // What to do with an encrypted PDF: open it with the empty password, or refuse it whatever its password.
    enum class Encrypted { emptyPassword, refuse };

    // Throws RenderError::unreadable when the bytes cannot be opened, need a password, or are encrypted and
    // `encrypted` is refuse.
    RenderedDocument(std::span<const uint8_t> pdf, Encrypted encrypted);
    ~RenderedDocument();
    RenderedDocument(const RenderedDocument&) = delete;
    RenderedDocument& operator=(const RenderedDocument&) = delete;

    int pageCount() const;

    // The crop box (poppler's, which falls back to the media box) and the rotation (0...359) of a page.
    struct PageFrame {
        PDFRect box;
        int rotation = 0;
    };
    // Absent when the page (counted from 0) cannot be had.
    std::optional<PageFrame> frame(int index) const;

    // The page (counted from 0) drawn as PopplerRenderer::image draws it, in a worker (PageWorker::run);
    // RenderError::failed("page N could not be drawn") when it cannot be had.
    Bitmap image(int index, double dpi) const;

private:
    struct Document;
    std::unique_ptr<Document> document_;
};

// Drawing in a worker process (WorkerProcess) with the page limits, poppler's state whole in the child.
namespace PageWorker {
// The limits every page worker of the process has from now on; WorkerProcess::kPageLimits until set. For tests,
// which make a page beyond them fail in seconds.
void setLimits(const WorkerProcess::Limits& limits);
WorkerProcess::Limits limits();

// Runs `work` in a worker with limits() and returns its result; inside a worker already, runs
// it directly. `subject` names what is drawn in messages ("page 3", "the preview"). A RenderError `work` throws
// comes back as it was, any other error as a WorkerError with its text. A worker beyond its limits gives
// RenderError::failed("<subject> needs more than 1 GiB of memory") or ("<subject> needs more than 60 s of
// processor time"); one that ends otherwise ("<subject> could not be drawn within 1 GiB of memory and 60 s of
// processor time (the drawing ended with signal 11)"). poppler's own report of memory it could not have (it
// then draws on without the picture) counts as the memory limit.
Bytes run(const std::string& subject, const std::function<Bytes()>& work);
}  // namespace PageWorker

namespace PageRenderers {
// The renderer of this platform: a PopplerRenderer.
std::shared_ptr<PageRenderer> platformDefault();
}  // namespace PageRenderers

}  // namespace tarnix
