// Pages drawn with poppler: the page renderer (its work done in the render helper), a PDF opened to draw single
// pages, and the page processes of the helper's document processes.
#include "rendering/poppler_renderer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "common/checked.h"
#include "conversion/jpeg_info.h"
#include "conversion/page_analysis.h"
#include "conversion/pdf_file.h"
#include "conversion/png_writer.h"
#include "platform/worker_process.h"
#include "rendering/render_helper.h"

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

struct PopplerDocument {
    std::unique_ptr<poppler::document> document;

    // Opens the bytes without copying them; they must outlive the document.
    static PopplerDocument open(std::span<const uint8_t> pdf) {
        silencePoppler();
        auto length = checked::cast<int>(pdf.size());
        if (!length) throw RenderError::unreadable();
        std::unique_ptr<poppler::document> document(
            poppler::document::load_from_raw_data(reinterpret_cast<const char*>(pdf.data()), *length, "", ""));
        if (!document || document->is_locked()) throw RenderError::unreadable();
        return PopplerDocument{std::move(document)};
    }

    int pages() const { return document->pages(); }

    std::unique_ptr<poppler::page> page(int index) const {
        return std::unique_ptr<poppler::page>(document->create_page(index));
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
void refuseOutsizedPictures(PDFFile& file, int index) {
    std::optional<PageAnalysis> analysis;
    try {
        const auto& pages = file.pages();
        if (index < 0 || static_cast<size_t>(index) >= pages.size()) return;
        analysis = PageAnalysis::analyze(file, pages[static_cast<size_t>(index)]);
    } catch (const Error&) {
        return;
    }
    if (!analysis) return;
    for (const PlacedImage& image : analysis->images) {
        std::optional<JPEGInfo> info;
        try {
            const std::vector<std::string> filters = file.filterNames(*image.dict);
            if (filters.empty() || (filters.back() != "DCTDecode" && filters.back() != "DCT")) continue;
            info = JPEGInfo::read(file.decodedData(*image.dict, image.data, {"DCTDecode", "DCT"}));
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
    const poppler::rectf box = page.page_rect(poppler::crop_box);
    const PixelSize size = pixelSize(box.width(), box.height(), rotationOf(page), dpi, number);

    poppler::page_renderer renderer;
    renderer.set_paper_color(0xFFFFFFFF);
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    renderer.set_image_format(poppler::image::format_rgb24);
    // Splash turns the page by its own rotation and draws the crop box; the slice fixes the pixel size to ours.
    poppler::image drawn = renderer.render_page(&page, dpi, dpi, 0, 0, static_cast<int>(size.width),
                                                static_cast<int>(size.height));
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

void PopplerRenderer::renderPageFiles(std::span<const uint8_t> pdf, double dpi, const PageFiles& files) {
    RenderHelper::Packer parameters;
    parameters.real(dpi);
    RenderHelper::Session session(RenderHelper::Kind::pages, pdf, std::move(parameters.bytes()), PageWorker::limits(),
                                  parallelPages_);
    int64_t pageCount = 0;
    while (std::optional<RenderHelper::Record> record = session.next()) {
        if (const auto count = RenderHelper::pageCountOf(*record)) pageCount = *count;
        if (record->type == RenderHelper::RecordType::fileWanted) {
            RenderHelper::Unpacker payload(record->payload);
            const auto number = static_cast<int64_t>(std::min<uint64_t>(payload.number(), INT64_MAX));
            session.giveFile(*record, files.open(number));
        }
        if (record->type == RenderHelper::RecordType::page) {
            RenderHelper::Unpacker payload(record->payload);
            const uint64_t number = payload.number();
            const uint64_t size = payload.number();
            const std::string subject = "page " + std::to_string(number);
            session.takeFile(number, size, RenderHelper::Session::Shape::png, subject);
            files.done(static_cast<int64_t>(std::min<uint64_t>(number, INT64_MAX)), pageCount, size);
        }
        if (record->type == RenderHelper::RecordType::none) return;
    }
}

void PopplerRenderer::renderPages(std::span<const uint8_t> pdf, double dpi, const PageHandler& page) {
    // Each page in a memory file of its own, read back once it is whole: for callers that want the bytes.
    std::map<int64_t, FileDescriptor> held;
    PageFiles files;
    files.open = [&](int64_t number) {
        FileDescriptor file(::memfd_create("tarnix-page", MFD_CLOEXEC));
        if (!file) throw std::system_error(errno, std::generic_category(), "holding a page");
        FileDescriptor given(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
        if (!given) throw std::system_error(errno, std::generic_category(), "holding a page");
        held[number] = std::move(file);
        return given;
    };
    files.done = [&](int64_t number, int64_t pageCount, uint64_t size) {
        const auto found = held.find(number);
        if (found == held.end()) throw RenderError::failed("page " + std::to_string(number) + " could not be drawn");
        const FileDescriptor file = std::move(found->second);
        held.erase(found);
        Bytes png(static_cast<size_t>(size));
        size_t done = 0;
        while (done < png.size()) {
            const ssize_t got = ::pread(file.get(), png.data() + done, png.size() - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw RenderError::failed("page " + std::to_string(number) + " came back incomplete");
            done += static_cast<size_t>(got);
        }
        page(number, pageCount, std::move(png));
    };
    renderPageFiles(pdf, dpi, files);
}

struct RenderedDocument::Document {
    PopplerDocument poppler;
    std::span<const uint8_t> pdf;
    // Our own reader of the same bytes, for the pictures' check: read once, before the page processes are forked,
    // so that none of them reads the whole file again. Absent when it cannot read the file.
    std::unique_ptr<PDFFile> file;
    bool fileRead = false;

    PDFFile* ownReader() {
        if (!fileRead) {
            fileRead = true;
            try {
                file = std::make_unique<PDFFile>(pdf);
                (void)file->pages();
            } catch (const Error&) {
                file.reset();
            }
        }
        return file.get();
    }
};

RenderedDocument::RenderedDocument(std::span<const uint8_t> pdf, Encrypted encrypted)
    : document_(std::make_unique<Document>(Document{PopplerDocument::open(pdf), pdf, nullptr, false})) {
    if (encrypted == Encrypted::refuse && document_->poppler.document->is_encrypted()) throw RenderError::unreadable();
}

RenderedDocument::~RenderedDocument() = default;

int RenderedDocument::pageCount() const { return document_->poppler.pages(); }

std::optional<RenderedDocument::PageFrame> RenderedDocument::frame(int index) const {
    const auto page = document_->poppler.page(index);
    if (!page) return std::nullopt;
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    return PageFrame{PDFRect{box.x(), box.y(), box.width(), box.height()}, rotationOf(*page)};
}

Bitmap RenderedDocument::image(int index, double dpi) const {
    if (WorkerProcess::insideWorker()) return imageHere(index, dpi);
    Bytes packed = PageWorker::run("page " + std::to_string(index + 1),
                                   [&] { return packBitmap(imageHere(index, dpi)); });
    Bitmap drawn = unpackBitmap(std::move(packed), index + 1);
    const int64_t wholeDPI = std::llround(dpi);
    drawn.resolution = Bitmap::Resolution{wholeDPI, wholeDPI};
    return drawn;
}

void RenderedDocument::readStructure() const { (void)document_->ownReader(); }

bool RenderedDocument::pageExists(int index) const { return document_->poppler.page(index) != nullptr; }

Bitmap RenderedDocument::imageHere(int index, double dpi) const {
    const auto page = document_->poppler.page(index);
    if (!page) throw RenderError::failed("page " + std::to_string(index + 1) + " could not be drawn");
    if (PDFFile* file = document_->ownReader()) refuseOutsizedPictures(*file, index);
    return PopplerRenderer::image(*page, dpi, index + 1);
}

namespace {

// The page processes' limits: set by the service (or a test) before work is handed over, and by each document
// process from what its work says.
std::atomic<uint64_t> workerMemory{WorkerProcess::kPageLimits.memoryBytes};
std::atomic<int> workerSeconds{WorkerProcess::kPageLimits.cpuSeconds};
std::atomic<int> workerWall{WorkerProcess::kPageLimits.wallSeconds};

}  // namespace

void PageWorker::setLimits(const WorkerProcess::Limits& limits) {
    workerMemory = limits.memoryBytes;
    workerSeconds = limits.cpuSeconds;
    workerWall = limits.wallSeconds;
}

WorkerProcess::Limits PageWorker::limits() {
    return WorkerProcess::Limits{workerMemory.load(), workerSeconds.load(), workerWall.load()};
}

namespace {

// The work as a page process runs it: its result tagged, a RenderError it throws carried as one, poppler's report
// of memory it could not have taken for the memory limit.
Bytes tagged(const std::function<Bytes()>& work) {
    // Set in the page process only: the document process's poppler stays silent.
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
}

Bytes untagged(const std::string& subject, Bytes result) {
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

[[noreturn]] void throwAbout(const std::string& subject, const WorkerError& error,
                             const WorkerProcess::Limits& limits) {
    switch (error.kind()) {
        case WorkerError::Kind::memory:
        case WorkerError::Kind::time:
        case WorkerError::Kind::wall: throw RenderError::failed(subject + " " + error.message());
        case WorkerError::Kind::ended:
            throw RenderError::failed(subject + " could not be drawn within " +
                                      WorkerProcess::describeMemory(limits.memoryBytes) + " of memory and " +
                                      WorkerProcess::describeDuration(limits.cpuSeconds) +
                                      " of processor time (the drawing " + error.message() + ")");
        case WorkerError::Kind::failed: throw error;
    }
    throw error;
}

}  // namespace

Bytes PageWorker::run(const std::string& subject, const std::function<Bytes()>& work) {
    const WorkerProcess::Limits limits = PageWorker::limits();
    Bytes result;
    try {
        result = WorkerProcess::run(limits, [&] { return tagged(work); });
    } catch (const WorkerError& error) {
        throwAbout(subject, error, limits);
    }
    return untagged(subject, std::move(result));
}

void PageWorker::forEach(const std::vector<int>& indices, int parallel, const std::function<Bytes(int index)>& work,
                         const std::function<void(int index, Bytes result, double cpuSeconds)>& done) {
    const WorkerProcess::Limits limits = PageWorker::limits();
    struct InFlight {
        int index = 0;
        std::unique_ptr<WorkerProcess::Worker> worker;
        std::optional<WorkerProcess::Worker::Outcome> outcome;
        std::exception_ptr error;
        bool finished() const { return outcome || error; }
    };
    const auto subject = [](int index) { return "page " + std::to_string(index + 1); };
    std::deque<InFlight> flight;
    size_t next = 0;
    const size_t most = static_cast<size_t>(std::max(1, parallel));
    while (next < indices.size() || !flight.empty()) {
        while (next < indices.size() && flight.size() < most) {
            const int index = indices[next++];
            InFlight started;
            started.index = index;
            started.worker = std::make_unique<WorkerProcess::Worker>(limits, [&work, index] {
                return tagged([&work, index] { return work(index); });
            });
            flight.push_back(std::move(started));
        }
        while (!flight.empty() && flight.front().finished()) {
            InFlight first = std::move(flight.front());
            flight.pop_front();
            if (first.error) {
                try {
                    std::rethrow_exception(first.error);
                } catch (const WorkerError& error) {
                    throwAbout(subject(first.index), error, limits);
                }
            }
            done(first.index, untagged(subject(first.index), std::move(first.outcome->result)),
                 first.outcome->cpuSeconds);
        }
        if (flight.empty()) continue;
        std::vector<pollfd> watched;
        std::vector<InFlight*> owners;
        auto soonest = std::chrono::steady_clock::time_point::max();
        for (InFlight& page : flight) {
            if (page.finished()) continue;
            watched.push_back({page.worker->descriptor(), POLLIN, 0});
            owners.push_back(&page);
            soonest = std::min(soonest, page.worker->deadline());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - std::chrono::steady_clock::now());
        const int ready = ::poll(watched.data(), watched.size(),
                                 static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000)));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waiting for a page");
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < watched.size(); ++i) {
            InFlight& page = *owners[i];
            const bool complete = watched[i].revents != 0 && page.worker->readSome();
            const bool late = !complete && now >= page.worker->deadline();
            if (!complete && !late) continue;
            try {
                page.outcome = page.worker->finish(late);
            } catch (...) {
                page.error = std::current_exception();
            }
            page.worker.reset();
        }
    }
}

void RenderHelper::drawPagesTask(DocumentTask& task) {
    const double dpi = task.parameters.real();
    PageWorker::setLimits(task.limits);
    const RenderedDocument document(task.document, RenderedDocument::Encrypted::emptyPassword);
    const int pageCount = document.pageCount();
    if (pageCount <= 0) throw RenderError::noPages();
    announceOpened(task, pageCount);

    // Every page is looked up here, once: poppler keeps what it found of the page tree, and each page process
    // starts with it rather than walking the tree again to its page. A page the PDF does not give is left out.
    std::vector<int> indices;
    for (int i = 0; i < pageCount; ++i) {
        if (document.pageExists(i)) indices.push_back(i);
    }
    document.readStructure();
    PageWorker::forEach(
        indices, task.parallel, [&](int index) -> Bytes { return encodePage(document.imageHere(index, dpi)); },
        [&](int index, Bytes png, double cpuSeconds) {
            Packer cost;
            cost.real(cpuSeconds);
            task.out.write(RecordType::cost, cost);
            Packer number;
            number.number(static_cast<uint64_t>(index + 1));
            writeResultFile(task, RecordType::page, static_cast<uint64_t>(index + 1), std::move(number), png);
        });
    task.out.write(RecordType::none, {});
}

std::shared_ptr<PageRenderer> PageRenderers::platformDefault() { return std::make_shared<PopplerRenderer>(); }

}  // namespace tarnix
