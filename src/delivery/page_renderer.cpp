// Page renderers: poppler in process, Ghostscript or pdftoppm as programs.
#include "delivery/page_renderer.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "common/checked.h"
#include "common/indexed_work.h"
#include "common/random_bytes.h"
#include "conversion/png_writer.h"
#include "platform/process_runner.h"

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

// A version 4 UUID in upper case, for the work folder's name.
std::string randomUUIDText() {
    uint8_t bytes[16];
    fillRandom(bytes);
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

// The first `count` code points of a UTF-8 text (a character is never cut in half).
std::string firstCharacters(const std::string& text, size_t count) {
    size_t at = 0;
    for (size_t n = 0; n < count && at < text.size(); ++n) {
        ++at;
        while (at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

// The number the digits of a name form when read together ("page-00012.png" gives 12); 0 without digits.
// Saturates rather than wraps for absurd names.
uint64_t digitsNumber(const std::string& name) {
    uint64_t number = 0;
    for (char c : name) {
        if (c < '0' || c > '9') continue;
        auto next = checked::mul<uint64_t>(number, 10);
        if (next) next = checked::add<uint64_t>(*next, static_cast<uint64_t>(c - '0'));
        number = next.value_or(UINT64_MAX);
    }
    return number;
}

Bytes readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::filesystem::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::filesystem::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    return data;
}

}  // namespace

RenderError::RenderError(Kind kind, std::string reason, std::string message)
    : Error(std::move(message)), kind_(kind), reason_(std::move(reason)) {}

RenderError RenderError::failed(std::string reason) {
    std::string message = "rendering failed: " + reason;
    return RenderError(Kind::failed, std::move(reason), std::move(message));
}

RenderError RenderError::unreadable() { return RenderError(Kind::unreadable, {}, "the PDF could not be opened"); }

RenderError RenderError::noPages() { return RenderError(Kind::noPages, {}, "the PDF has no pages"); }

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

CommandRenderer::CommandRenderer(std::string executable, std::shared_ptr<CommandRunner> runner)
    : executable_(std::move(executable)),
      runner_(runner ? std::move(runner) : std::make_shared<ProcessRunner>()) {}

std::optional<CommandRenderer> CommandRenderer::find() {
    for (const char* path : {"/usr/bin/gs", "/usr/local/bin/gs", "/opt/homebrew/bin/gs", "/usr/bin/pdftoppm",
                             "/usr/local/bin/pdftoppm", "/opt/homebrew/bin/pdftoppm"}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error) && ::access(path, X_OK) == 0) return CommandRenderer(path);
    }
    return std::nullopt;
}

std::vector<Bytes> PageRenderer::renderPNG(std::span<const uint8_t> pdf, double dpi) {
    std::vector<Bytes> pngs;
    renderPages(pdf, dpi, [&](int64_t, int64_t, Bytes png) { pngs.push_back(std::move(png)); });
    return pngs;
}

void CommandRenderer::renderPages(std::span<const uint8_t> pdf, double dpi, const PageHandler& page) {
    namespace fs = std::filesystem;
    const fs::path work = fs::temp_directory_path() / ("tarnix-render-" + randomUUIDText());
    fs::create_directories(work);
    struct RemoveWhenDone {
        fs::path path;
        ~RemoveWhenDone() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeWhenDone{work};

    const fs::path input = work / "in.pdf";
    {
        std::ofstream out(input, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
        out.close();
        if (!out) throw fs::filesystem_error("cannot write", input, std::make_error_code(std::errc::io_error));
    }

    const std::string res = std::to_string(std::llround(dpi));
    std::vector<std::string> arguments;
    const bool pdftoppm = executable_.size() >= 8 && executable_.compare(executable_.size() - 8, 8, "pdftoppm") == 0;
    if (pdftoppm) {
        arguments = {"-png", "-r", res, input.string(), (work / "page").string()};
    } else {
        arguments = {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=png16m", "-dTextAlphaBits=4",
                     "-dGraphicsAlphaBits=4", "-r" + res, "-sOutputFile=" + (work / "page-%05d.png").string(),
                     input.string()};
    }
    const CommandResult result = runner_->run(executable_, arguments, kTimeout);
    if (result.status != 0) {
        throw RenderError::failed(executable_ + " exited with " + std::to_string(result.status) + ": " +
                                  firstCharacters(result.output, kQuotedOutput));
    }

    std::multimap<uint64_t, fs::path> pages;
    for (const auto& entry : fs::directory_iterator(work)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= 8 && name.rfind("page", 0) == 0 && name.compare(name.size() - 4, 4, ".png") == 0) {
            pages.emplace(digitsNumber(name), entry.path());
        }
    }
    // The tool numbers its files itself; they are handed on counted from 1, one read at a time.
    int64_t number = 0;
    const auto count = static_cast<int64_t>(pages.size());
    for (const auto& [digits, path] : pages) page(++number, count, readWhole(path));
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
