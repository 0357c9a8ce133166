// Pages drawn with poppler in worker processes: the page renderer and single pages of an opened PDF.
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
#include "conversion/jpeg_info.h"
#include "conversion/page_analysis.h"
#include "conversion/pdf_file.h"
#include "conversion/png_writer.h"
#include "platform/worker_process.h"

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

// The first byte of a page worker's result: a result follows, or a RenderError (its kind, then its reason).
constexpr uint8_t kDrawn = 'P';
constexpr uint8_t kRefused = 'R';

// poppler carries on without a picture its decoder could not find memory for (libjpeg's "Insufficient memory",
// its own "Out of memory"); in a worker that is the memory limit reached, not a page to deliver half drawn.
bool& memoryRefused() {
    static bool refused = false;
    return refused;
}

void noteMemoryReports(const std::string& message, void*) {
    if (message.find("memory") != std::string::npos || message.find("Memory") != std::string::npos) {
        memoryRefused() = true;
    }
}

// libjpeg holds every coefficient of a progressive JPEG (two bytes a sample, at any output scale) before its first
// row comes out, and when that memory cannot be had poppler draws on without the picture, after reading every
// row of nothing, a minute for a few hundred bytes declaring 65500 x 65500. A page with such a picture larger
// than the worker may hold cannot be drawn within it: said so before poppler starts. Runs in the worker, which
// pays for the reading; a page our reader cannot walk is left to the limits.
void refuseOutsizedPictures(std::span<const uint8_t> pdf, int index) {
    std::optional<PageAnalysis> analysis;
    std::optional<PDFFile> file;
    try {
        file.emplace(pdf);
        const auto& pages = file->pages();
        if (index < 0 || static_cast<size_t>(index) >= pages.size()) return;
        analysis = PageAnalysis::analyze(*file, pages[static_cast<size_t>(index)]);
    } catch (const Error&) {
        return;
    }
    if (!analysis) return;
    for (const PlacedImage& image : analysis->images) {
        std::optional<JPEGInfo> info;
        try {
            const std::vector<std::string> filters = file->filterNames(*image.dict);
            if (filters.empty() || (filters.back() != "DCTDecode" && filters.back() != "DCT")) continue;
            info = JPEGInfo::read(file->decodedData(*image.dict, image.data, {"DCTDecode", "DCT"}));
        } catch (const Error&) {
            continue;
        }
        if (!info || !info->progressive) continue;
        const auto need = checked::mul<uint64_t>(static_cast<uint64_t>(info->width), static_cast<uint64_t>(info->height),
                                                 static_cast<uint64_t>(std::max<int64_t>(1, info->components)), 2);
        if (!need || *need > PageWorker::limits().memoryBytes) throw std::bad_alloc();
    }
}

// A bitmap as a worker hands it back: width, height and channels (8 bytes each, little-endian), the pixels.
constexpr size_t kBitmapHeader = 24;

Bytes packBitmap(const Bitmap& bitmap) {
    Bytes packed(kBitmapHeader + bitmap.pixels.size());
    const int64_t fields[3] = {bitmap.width, bitmap.height, bitmap.channels};
    for (size_t i = 0; i < 3; ++i) {
        for (size_t b = 0; b < 8; ++b) packed[i * 8 + b] = static_cast<uint8_t>(static_cast<uint64_t>(fields[i]) >> (8 * b));
    }
    std::memcpy(packed.data() + kBitmapHeader, bitmap.pixels.data(), bitmap.pixels.size());
    return packed;
}

Bitmap unpackBitmap(Bytes packed, int64_t number) {
    const auto broken = [&] { return RenderError::failed("page " + std::to_string(number) + " could not be drawn"); };
    if (packed.size() < kBitmapHeader) throw broken();
    int64_t fields[3] = {};
    for (size_t i = 0; i < 3; ++i) {
        uint64_t value = 0;
        for (size_t b = 0; b < 8; ++b) value |= uint64_t{packed[i * 8 + b]} << (8 * b);
        fields[i] = static_cast<int64_t>(value);
    }
    const auto [width, height, channels] = fields;
    if (width <= 0 || height <= 0 || channels != 3 || width > PopplerRenderer::kMaxPixels ||
        height > PopplerRenderer::kMaxPixels) {
        throw broken();
    }
    const auto size = checked::mul<int64_t>(width, height, channels);
    if (!size || static_cast<uint64_t>(*size) != packed.size() - kBitmapHeader) throw broken();
    packed.erase(packed.begin(), packed.begin() + kBitmapHeader);
    return Bitmap(width, height, channels, std::move(packed));
}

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
                if (drawn) {
                    png = PageWorker::run("page " + std::to_string(index + 1), [&] {
                        refuseOutsizedPictures(pdf, index);
                        return encodePage(image(*drawn, dpi, index + 1));
                    });
                }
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
    std::span<const uint8_t> pdf;
};

RenderedDocument::RenderedDocument(std::span<const uint8_t> pdf, Encrypted encrypted)
    : document_(std::make_unique<Document>(Document{PopplerDocument::open(pdf), pdf})) {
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
    Bytes packed = PageWorker::run("page " + std::to_string(index + 1), [&] {
        refuseOutsizedPictures(document_->pdf, index);
        return packBitmap(PopplerRenderer::image(*page, dpi, index + 1));
    });
    Bitmap drawn = unpackBitmap(std::move(packed), index + 1);
    const int64_t wholeDPI = std::llround(dpi);
    drawn.resolution = Bitmap::Resolution{wholeDPI, wholeDPI};
    return drawn;
}

namespace {

// The page workers' limits: set once by a test before any page is drawn, read by every drawing thread.
std::atomic<uint64_t> workerMemory{WorkerProcess::kPageLimits.memoryBytes};
std::atomic<int> workerSeconds{WorkerProcess::kPageLimits.cpuSeconds};

}  // namespace

void PageWorker::setLimits(const WorkerProcess::Limits& limits) {
    workerMemory = limits.memoryBytes;
    workerSeconds = limits.cpuSeconds;
}

WorkerProcess::Limits PageWorker::limits() { return WorkerProcess::Limits{workerMemory.load(), workerSeconds.load()}; }

Bytes PageWorker::run(const std::string& subject, const std::function<Bytes()>& work) {
    const auto tagged = [&]() -> Bytes {
        // Set in the child only: the service's own poppler stays silent.
        poppler::set_debug_error_function(noteMemoryReports, nullptr);
        memoryRefused() = false;
        Bytes result;
        try {
            Bytes done = work();
            if (memoryRefused()) throw std::bad_alloc();
            result.reserve(done.size() + 1);
            result.push_back(kDrawn);
            result.insert(result.end(), done.begin(), done.end());
        } catch (const RenderError& error) {
            result = {kRefused, static_cast<uint8_t>(error.kind())};
            result.insert(result.end(), error.reason().begin(), error.reason().end());
        }
        return result;
    };
    const WorkerProcess::Limits limits = PageWorker::limits();
    Bytes result;
    try {
        // The poppler lock is held across the fork: no other thread is inside poppler, so the child's copy of
        // its state is whole, and the child's copy of the lock is let go for the child's own drawing.
        result = WorkerProcess::run(limits, tagged, [] { popplerLock().lock(); }, [] { popplerLock().unlock(); });
    } catch (const WorkerError& error) {
        switch (error.kind()) {
            case WorkerError::Kind::memory:
            case WorkerError::Kind::time: throw RenderError::failed(subject + " " + error.message());
            case WorkerError::Kind::ended:
                throw RenderError::failed(subject + " could not be drawn within " +
                                          WorkerProcess::describeMemory(limits.memoryBytes) + " of memory and " +
                                          std::to_string(limits.cpuSeconds) + " s of processor time (the drawing " +
                                          error.message() + ")");
            case WorkerError::Kind::failed: throw;
        }
        throw;
    }
    if (result.empty()) throw RenderError::failed(subject + " could not be drawn");
    if (result.front() == kRefused && result.size() >= 2) {
        const std::string reason(result.begin() + 2, result.end());
        switch (static_cast<RenderError::Kind>(result[1])) {
            case RenderError::Kind::unreadable: throw RenderError::unreadable();
            case RenderError::Kind::noPages: throw RenderError::noPages();
            case RenderError::Kind::failed: break;
        }
        throw RenderError::failed(reason);
    }
    if (result.front() != kDrawn) throw RenderError::failed(subject + " could not be drawn");
    result.erase(result.begin());
    return result;
}

std::shared_ptr<PageRenderer> PageRenderers::platformDefault() { return std::make_shared<PopplerRenderer>(); }

}  // namespace tarnix
