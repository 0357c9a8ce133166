// Pages drawn in process with poppler: the page renderer and single pages of an opened PDF.
#include "rendering/poppler_renderer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "common/checked.h"
#include "common/indexed_work.h"
#include "conversion/png_writer.h"

namespace tarnix {
namespace {

// poppler reports syntax errors of damaged files on standard error; we report what a file gives instead.
void silencePoppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::string sizeReason(int64_t number, double boxWidth, double boxHeight) {
    auto whole = [](double v) -> std::string {
        if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return std::isfinite(v) ? (v < 0 ? "-inf" : "inf") : "nan";
        return std::to_string(static_cast<int64_t>(std::trunc(v)));
    };
    return "page " + std::to_string(number) + " is " + whole(boxWidth) + "x" + whole(boxHeight) + " points";
}

int rotationOf(const poppler::page& page) {
    switch (page.orientation()) {
        case poppler::page::landscape: return 90;
        case poppler::page::upside_down: return 180;
        case poppler::page::seascape: return 270;
        case poppler::page::portrait: break;
    }
    return 0;
}

// poppler is not safe across threads: its lazily made shared state (the colour profiles of its graphics state,
// first of all) is set up without a lock, and two pages drawn at once leak or tear it. Every poppler call goes
// through this one lock; the copying out of a drawn page and its PNG encoding, most of the work, do not.
std::mutex& popplerLock() {
    static std::mutex lock;
    return lock;
}

struct DocumentCloser {
    void operator()(poppler::document* document) const {
        std::lock_guard guard(popplerLock());
        delete document;
    }
};

struct PageCloser {
    void operator()(poppler::page* page) const {
        std::lock_guard guard(popplerLock());
        delete page;
    }
};

struct PopplerDocument {
    std::unique_ptr<poppler::document, DocumentCloser> document;

    // Opens the bytes without copying them; they must outlive the document.
    static PopplerDocument open(std::span<const uint8_t> pdf) {
        silencePoppler();
        auto length = checked::cast<int>(pdf.size());
        if (!length) throw RenderError::unreadable();
        std::unique_ptr<poppler::document, DocumentCloser> document;
        {
            std::lock_guard guard(popplerLock());
            document.reset(
                poppler::document::load_from_raw_data(reinterpret_cast<const char*>(pdf.data()), *length, "", ""));
            if (document && document->is_locked()) {
                delete document.release();
                throw RenderError::unreadable();
            }
        }
        if (!document) throw RenderError::unreadable();
        return PopplerDocument{std::move(document)};
    }

    int pages() const {
        std::lock_guard guard(popplerLock());
        return document->pages();
    }

    std::unique_ptr<poppler::page, PageCloser> page(int index) const {
        std::lock_guard guard(popplerLock());
        return std::unique_ptr<poppler::page, PageCloser>(document->create_page(index));
    }
};

Bytes encodePage(Bitmap bitmap) { return PNGWriter::encode(bitmap); }

}  // namespace

PopplerRenderer::PopplerRenderer(int parallelPages) : parallelPages_(std::max(1, parallelPages)) {}

PopplerRenderer::PixelSize PopplerRenderer::pixelSize(double boxWidth, double boxHeight, int rotation, double dpi,
                                                      int64_t number) {
    int turn = rotation % 360;
    if (turn < 0) turn += 360;
    const double scale = dpi / 72;
    double across = boxWidth * scale;
    double down = boxHeight * scale;
    if (turn == 90 || turn == 270) std::swap(across, down);
    across = std::round(across);
    down = std::round(down);
    // Compared as doubles first: a side beyond the pixel limit cannot be converted to an integer safely.
    const bool sane = std::isfinite(across) && std::isfinite(down) && across > 0 && down > 0 &&
                      across <= static_cast<double>(kMaxPixels) && down <= static_cast<double>(kMaxPixels);
    if (!sane) throw RenderError::failed(sizeReason(number, boxWidth, boxHeight));
    PixelSize size{static_cast<int64_t>(across), static_cast<int64_t>(down)};
    auto pixels = checked::mul<int64_t>(size.width, size.height);
    if (!pixels || *pixels > kMaxPixels) throw RenderError::failed(sizeReason(number, boxWidth, boxHeight));
    return size;
}

Bitmap PopplerRenderer::image(const poppler::page& page, double dpi, int64_t number) {
    std::unique_lock guard(popplerLock());
    const poppler::rectf box = page.page_rect(poppler::crop_box);
    const PixelSize size = pixelSize(box.width(), box.height(), rotationOf(page), dpi, number);

    poppler::page_renderer renderer;
    renderer.set_paper_color(0xFFFFFFFF);
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    renderer.set_image_format(poppler::image::format_rgb24);
    // Splash turns the page by its own rotation and draws the crop box; the slice fixes the pixel size to ours.
    poppler::image drawn = renderer.render_page(&page, dpi, dpi, 0, 0, static_cast<int>(size.width),
                                                static_cast<int>(size.height));
    guard.unlock();
    if (!drawn.is_valid() || drawn.format() != poppler::image::format_rgb24 || drawn.width() <= 0 ||
        drawn.height() <= 0) {
        throw RenderError::failed("page " + std::to_string(number) + " could not be drawn");
    }

    const size_t rowBytes = static_cast<size_t>(size.width) * 3;
    Bytes pixels(rowBytes * static_cast<size_t>(size.height), 0xFF);
    const size_t copyBytes = std::min(rowBytes, static_cast<size_t>(drawn.width()) * 3);
    const int64_t rows = std::min<int64_t>(size.height, drawn.height());
    const char* source = drawn.const_data();
    const size_t stride = static_cast<size_t>(drawn.bytes_per_row());
    for (int64_t y = 0; y < rows; ++y) {
        std::memcpy(pixels.data() + static_cast<size_t>(y) * rowBytes, source + static_cast<size_t>(y) * stride,
                    copyBytes);
    }
    const int64_t wholeDPI = std::llround(dpi);
    return Bitmap(size.width, size.height, 3, std::move(pixels), Bitmap::Resolution{wholeDPI, wholeDPI});
}

void PopplerRenderer::renderPages(std::span<const uint8_t> pdf, double dpi, const PageHandler& page) {
    const int pageCount = PopplerDocument::open(pdf).pages();
    if (pageCount <= 0) throw RenderError::noPages();

    IndexedWork pages(static_cast<size_t>(pageCount));
    pages.run(static_cast<size_t>(parallelPages_), [&](bool) {
        std::optional<PopplerDocument> document;
        while (const std::optional<size_t> taken = pages.take()) {
            const int index = static_cast<int>(*taken);
            std::optional<Bytes> png;
            try {
                if (!document) document = PopplerDocument::open(pdf);
                const auto drawn = document->page(index);
                if (drawn) png = encodePage(image(*drawn, dpi, index + 1));
            } catch (...) {
                pages.fail(*taken, std::current_exception());
                return;
            }
            if (!pages.waitForTurn(*taken)) return;
            // Only this thread has the turn: the handler runs without the lock, one page at a time.
            try {
                if (png) page(index + 1, pageCount, std::move(*png));
            } catch (...) {
                pages.fail(*taken, std::current_exception());
                return;
            }
            pages.handedOn();
        }
    });
}

struct RenderedDocument::Document {
    PopplerDocument poppler;
};

RenderedDocument::RenderedDocument(std::span<const uint8_t> pdf, Encrypted encrypted)
    : document_(std::make_unique<Document>(Document{PopplerDocument::open(pdf)})) {
    if (encrypted == Encrypted::refuse) {
        std::lock_guard guard(popplerLock());
        if (document_->poppler.document->is_encrypted()) throw RenderError::unreadable();
    }
}

RenderedDocument::~RenderedDocument() = default;

int RenderedDocument::pageCount() const { return document_->poppler.pages(); }

std::optional<RenderedDocument::PageFrame> RenderedDocument::frame(int index) const {
    const auto page = document_->poppler.page(index);
    if (!page) return std::nullopt;
    std::lock_guard guard(popplerLock());
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    return PageFrame{PDFRect{box.x(), box.y(), box.width(), box.height()}, rotationOf(*page)};
}

Bitmap RenderedDocument::image(int index, double dpi) const {
    const auto page = document_->poppler.page(index);
    if (!page) throw RenderError::failed("page " + std::to_string(index + 1) + " could not be drawn");
    return PopplerRenderer::image(*page, dpi, index + 1);
}

std::shared_ptr<PageRenderer> PageRenderers::platformDefault() { return std::make_shared<PopplerRenderer>(); }

}  // namespace tarnix
