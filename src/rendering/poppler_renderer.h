// Pages drawn with poppler: the page renderer of this platform, whose work runs in the render helper, and what the
// helper's processes use to open a PDF and draw its pages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Draws pages with poppler (Splash), upright, from the crop box, on white, in the render helper: the PDF is opened in
// a document process of its own, each page drawn in a page process with PageWorker's limits.
class PopplerRenderer final : public PageRenderer {
public:
    // A drawn page holds at most this many pixels (1.2 GB at three bytes each).
    static constexpr int64_t kMaxPixels = 400'000'000;
    // Pages drawn at once for one call, each in a page process of its own; 0: as many as there are processors.
    // The helper hands out the processors a page at a time, fairly among the documents in flight.
    static constexpr int kDefaultParallelPages = 0;

    explicit PopplerRenderer(int parallelPages = kDefaultParallelPages);

    // The PDF is opened once, in a document process of the render helper; up to `parallelPages` pages are drawn
    // and encoded at once, each in a page process, and handed on in page order. A page that needs more than the
    // page limits fails the call with PageWorker's message, the document beyond its budget with the helper's.
    // The first failing page (in page order) fails the call with its error. An encrypted PDF is opened with the
    // empty password; one that needs another fails with RenderError::passwordNeeded. Throws ServiceStopping when
    // the service's stop cut the work short.
    void renderPages(std::span<const uint8_t> pdf, double dpi, const PageHandler& page) override;
    // The same, each page's PNG written by the document process straight into the file `files.open` gives, never
    // through this process's memory; a page whose file comes back short or cut off fails the call
    // (RenderError::failed("page N came back incomplete")).
    void renderPageFiles(std::span<const uint8_t> pdf, double dpi, const PageFiles& files) override;

    // The page drawn upright into an 8-bit RGB bitmap at `dpi`, carrying that resolution (whole dots per inch),
    // in this process (a page process's work); `number` (from 1) serves the messages. Throws RenderError::failed("page N is WxH points") for a size of no pixels or more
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

// A PDF opened in this process to draw single pages: in the render helper's document processes (the text layer's
// pages, the history's thumbnails), and in tests. The bytes must outlive it. One thread at a time.
class RenderedDocument {
public:
    // What to do with an encrypted PDF: open it with the empty password, or refuse it whatever its password.
    enum class Encrypted { emptyPassword, refuse };

    // Throws RenderError::passwordNeeded when the bytes are encrypted and the empty password does not open them,
    // RenderError::unreadable when they cannot be opened otherwise, or are encrypted and `encrypted` is refuse.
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

    // The page (counted from 0) drawn as PopplerRenderer::image draws it, in a page process (PageWorker::run:
    // only from a process with one thread); RenderError::failed("page N could not be drawn") when it cannot be had.
    Bitmap image(int index, double dpi) const;
    // Reads the structure the pages' drawing checks (pictures too large to draw) now, once, rather than in each
    // page process.
    void readStructure() const;
    // Whether poppler gives the page (counted from 0).
    bool pageExists(int index) const;
    // The same drawn in this process.
    Bitmap imageHere(int index, double dpi) const;

private:
    struct Document;
    std::unique_ptr<Document> document_;
};

// Drawing in a page process (WorkerProcess) with the page limits. Only from a process with a single thread: the
// render helper's document processes (and tests).
namespace PageWorker {
// The limits every page process has from now on; WorkerProcess::kPageLimits until set. The service sends its own
// with each piece of work; tests make a page beyond them fail in seconds.
void setLimits(const WorkerProcess::Limits& limits);
WorkerProcess::Limits limits();

// Runs `work` in a page process with limits() and returns its result; inside one already, runs it directly.
// `subject` names what is drawn in messages ("page 3", "the preview"). A RenderError `work` throws comes back as
// it was, any other error as a WorkerError with its text. A page process beyond its limits gives
// RenderError::failed("<subject> needs more than 1 GiB of memory"), ("<subject> needs more than 1 minute of
// processor time") or ("<subject> took more than 10 minutes"); one that ends otherwise ("<subject> could not be
// drawn within 1 GiB of memory and 1 minute of processor time (the drawing ended with signal 11)"). poppler's own
// report of memory it could not have (it then draws on without the picture) counts as the memory limit.
Bytes run(const std::string& subject, const std::function<Bytes()>& work);

// Pages `indices` (counted from 0) worked on by `work` in page processes, up to `parallel` at once, each page with
// a slot the helper gives (see RenderHelper::Slots; given back with the page done); a page process draws one page
// after another (WorkerProcess::LastingWorker). `done` gets each result and the processor seconds its page used,
// in the order of `indices`. The first failure (in that order) is thrown as run throws it, with subject "page N";
// a page that ran out of memory or crashed in a process that drew pages before is drawn once more in a fresh one
// first. The document's processor time (RenderHelper::kDocumentCPUSeconds, this process and its page processes
// together) is kept here: past it, RenderError::failed("the document needs more than 30 minutes of processor
// time").
void forEach(const std::vector<int>& indices, int parallel, const std::function<Bytes(int index)>& work,
             const std::function<void(int index, Bytes result, double cpuSeconds)>& done);
}  // namespace PageWorker

namespace PageRenderers {
// The renderer of this platform: a PopplerRenderer.
std::shared_ptr<PageRenderer> platformDefault();
}  // namespace PageRenderers

}  // namespace tarnix
