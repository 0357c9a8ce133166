// Page renderers: a PDF turned into one PNG per page at a resolution, drawn in process with poppler or by
// Ghostscript or pdftoppm as external programs.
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
#include "platform/command_runner.h"

namespace poppler {
class page;
}

namespace tarnix {

class RenderError : public Error {
public:
    enum class Kind { failed, unreadable, noPages };

    // "rendering failed: <reason>"
    static RenderError failed(std::string reason);
    // "the PDF could not be opened"
    static RenderError unreadable();
    // "the PDF has no pages"
    static RenderError noPages();

    Kind kind() const noexcept { return kind_; }
    const std::string& reason() const noexcept { return reason_; }  // failed only

private:
    RenderError(Kind kind, std::string reason, std::string message);
    Kind kind_;
    std::string reason_;
};

class PageRenderer {
public:
    // Takes one page's PNG: its number (from 1), the number of pages of the document, and the PNG. An
    // exception it throws ends the rendering and is passed on unchanged.
    using PageHandler = std::function<void(int64_t number, int64_t pageCount, Bytes png)>;

    virtual ~PageRenderer() = default;

    // Hands each page's PNG, carrying the resolution, to `page` as soon as it and every page before it are
    // done, first page first, so that no more than a few encoded pages are held at a time. A page the PDF
    // does not give is left out. Throws RenderError, or the error of a file or program the renderer needs.
    virtual void renderPages(std::span<const uint8_t> pdf, double dpi, const PageHandler& page) = 0;

    // Every page's PNG at once, first page first.
    std::vector<Bytes> renderPNG(std::span<const uint8_t> pdf, double dpi);
};

// Draws pages in process with poppler (Splash), upright, from the crop box, on white.
class PopplerRenderer final : public PageRenderer {
public:
    // A drawn page holds at most this many pixels (1.2 GB at three bytes each).
    static constexpr int64_t kMaxPixels = 400'000'000;
    // Pages worked on at once by one call. Each costs two bitmaps while it is drawn and copied out of poppler,
    // one while it is encoded, so two at a time keep a call's peak below four pages of four-byte pixels.
    static constexpr int kDefaultParallelPages = 2;

    explicit PopplerRenderer(int parallelPages = kDefaultParallelPages);

    // Pages are drawn by up to `parallelPages` threads, each with its own poppler document over the same bytes;
    // poppler itself draws one page at a time in the process (it is not safe across threads), while the
    // copying out and PNG encoding of pages run side by side. The thread of a page hands it on in its turn.
    // The first failing page (in page order) fails the call with its error. An encrypted PDF is opened with
    // the empty password, else it is unreadable.
    void renderPages(std::span<const uint8_t> pdf, double dpi, const PageHandler& page) override;

    // The page drawn upright into an 8-bit RGB bitmap at `dpi`, carrying that resolution (whole dots per inch);
    // `number` (from 1) serves the messages. Takes the process's poppler lock while poppler works. Throws RenderError::failed("page N is WxH points") for a size of
    // no pixels or more than kMaxPixels, and ("page N could not be drawn") when poppler draws nothing.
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

// Runs Ghostscript (always with -dSAFER) or pdftoppm in a work folder of its own in the temporary folder.
class CommandRenderer final : public PageRenderer {
public:
    // The tool's output quoted in a failure is cut to this many characters.
    static constexpr size_t kQuotedOutput = 300;
    static constexpr double kTimeout = 300;

    explicit CommandRenderer(std::string executable, std::shared_ptr<CommandRunner> runner = nullptr);

    // The first executable of /usr/bin/gs, /usr/local/bin/gs, /opt/homebrew/bin/gs, /usr/bin/pdftoppm,
    // /usr/local/bin/pdftoppm, /opt/homebrew/bin/pdftoppm; absent when there is none.
    static std::optional<CommandRenderer> find();

    // The work folder "tarnix-render-<UUID>" is removed when the call ends, whatever the outcome. A tool that
    // exits with another status than 0 gives RenderError::failed("<executable> exited with <status>: <output>").
    void renderPages(std::span<const uint8_t> pdf, double dpi, const PageHandler& page) override;

    const std::string& executable() const { return executable_; }

private:
    std::string executable_;
    std::shared_ptr<CommandRunner> runner_;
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

    // The page (counted from 0) drawn as PopplerRenderer::image draws it; RenderError::failed("page N could not
    // be drawn") when it cannot be had.
    Bitmap image(int index, double dpi) const;

private:
    struct Document;
    std::unique_ptr<Document> document_;
};

namespace PageRenderers {
// The renderer of this platform: a PopplerRenderer.
std::shared_ptr<PageRenderer> platformDefault();
}  // namespace PageRenderers

}  // namespace tarnix
