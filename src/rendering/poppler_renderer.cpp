// Pages drawn with poppler: the page renderer (its work done in the render helper), a PDF opened to draw single
// pages, and the page processes of the helper's document processes.
#include "rendering/poppler_renderer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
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
        if (!document) throw RenderError::unreadable();
        // Locked: poppler tried the empty password, and it is not the user password.
        if (document->is_locked()) throw RenderError::passwordNeeded();
        return PopplerDocument{std::move(document)};
    }

    int pages() const { return document->pages(); }

    std::unique_ptr<poppler::page> page(int index) const {
        return std::unique_ptr<poppler::page>(document->create_page(index));
    }
};

// The page's PNG, carrying the ICC profile its colours are meant in when there is one that fits.
Bytes encodePage(Bitmap bitmap, const std::shared_ptr<const Bytes>& iccProfile) {
    return PNGWriter::encode(bitmap, iccProfile ? std::span<const uint8_t>(*iccProfile) : std::span<const uint8_t>());
}

// The largest ICC profile a page's PNG carries; real ones are a few kilobytes to a few megabytes.
constexpr int64_t kMaxPageProfileBytes = int64_t{16} << 20;

// The decoded profile of an ICC-based colour space (an array [/ICCBased stream]); null for anything else.
std::shared_ptr<const Bytes> profileOf(PDFFile& file, const std::optional<PDFObject>& space,
                                       std::map<int64_t, std::shared_ptr<const Bytes>>& known) {
    const auto array = file.resolve(space);
    if (!array || !array->array() || array->array()->size() < 2) return nullptr;
    const auto family = file.resolve(&array->array()->at(0));
    if (!family || family->name() == nullptr || *family->name() != "ICCBased") return nullptr;
    const PDFObject& entry = array->array()->at(1);
    const auto ref = entry.ref();
    if (ref) {
        if (auto it = known.find(ref->number); it != known.end()) return it->second;
    }
    std::shared_ptr<const Bytes> decoded;
    if (const auto stream = file.resolve(&entry); stream && stream->stream()) {
        try {
            decoded = std::make_shared<const Bytes>(
                file.decodedData(stream->stream()->dict, stream->stream()->data, {}, kMaxPageProfileBytes));
        } catch (const Error&) {
        }
    }
    if (ref) known.emplace(ref->number, decoded);
    return decoded;
}

// The ICC profile each page's colours are meant in, by page (counted from 0), as a single photo's JPEG carries
// its image's: the page's own default RGB colour space when it is ICC-based, else the document's output intent
// (its first destination profile that fits an RGB picture). Nothing when our reader cannot read the file or
// counts its pages otherwise than poppler.
std::vector<std::shared_ptr<const Bytes>> pageProfiles(std::span<const uint8_t> pdf, int pageCount) {
    std::vector<std::shared_ptr<const Bytes>> profiles(static_cast<size_t>(std::max(0, pageCount)));
    try {
        // Read as poppler draws it: an encrypted file that opens without a password, decrypted.
        PDFFile file(pdf, PDFFile::Encrypted::emptyPassword);
        const std::vector<PDFFile::Page>& pages = file.pages();
        if (pages.size() != profiles.size()) return profiles;
        std::map<int64_t, std::shared_ptr<const Bytes>> known;
        std::shared_ptr<const Bytes> intent;
        if (const auto catalog = file.catalog()) {
            if (const auto intents = file.resolve(*catalog, "OutputIntents"); intents && intents->array()) {
                for (const PDFObject& item : *intents->array()) {
                    const auto dict = file.dict(item);
                    const auto stream = dict ? file.resolve(*dict, "DestOutputProfile") : std::nullopt;
                    if (!stream || !stream->stream()) continue;
                    try {
                        auto decoded = std::make_shared<const Bytes>(file.decodedData(
                            stream->stream()->dict, stream->stream()->data, {}, kMaxPageProfileBytes));
                        if (PNGWriter::profileFits(*decoded, 3)) {
                            intent = std::move(decoded);
                            break;
                        }
                    } catch (const Error&) {
                    }
                }
            }
        }
        for (size_t i = 0; i < pages.size(); ++i) {
            std::shared_ptr<const Bytes> own;
            if (const auto spaces = file.dict(file.resolve(*pages[i].resources, "ColorSpace"))) {
                own = profileOf(file, file.resolve(*spaces, "DefaultRGB"), known);
                if (own && !PNGWriter::profileFits(*own, 3)) own.reset();
            }
            profiles[i] = own ? own : intent;
        }
    } catch (const Error&) {
    }
    return profiles;
}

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

PopplerRenderer::PopplerRenderer(int parallelPages) : parallelPages_(std::max(0, parallelPages)) {}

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
    RenderHelper::collectPageFiles(session, files);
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
    // so that none of them reads the whole file again. Absent when it cannot read the file. It reads what poppler
    // draws: an encrypted file that opens without a password, decrypted, since the pictures' check must not be
    // left out for a file that merely carries an owner password.
    std::unique_ptr<PDFFile> file;
    bool fileRead = false;

    PDFFile* ownReader() {
        if (!fileRead) {
            fileRead = true;
            try {
                file = std::make_unique<PDFFile>(pdf, PDFFile::Encrypted::emptyPassword);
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
        throw RenderError::ofKind(static_cast<RenderError::Kind>(result[1]), std::string(result.begin() + 2, result.end()));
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
        case WorkerError::Kind::stopped:
            throw RenderError::failed("the page renderer " + error.message() + " while it drew " + subject);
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

namespace {

double secondsOf(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor time of this process and of its children that ended.
double spentHere() {
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return secondsOf(self) + secondsOf(children);
}

std::string budgetReason() {
    return "the document needs more than " + WorkerProcess::describeDuration(RenderHelper::kDocumentCPUSeconds) +
           " of processor time";
}

// A page process idle this long ends: its memory is not kept for a document that does not get its turn.
constexpr auto kIdleEnd = std::chrono::seconds(2);

}  // namespace

void PageWorker::forEach(const std::vector<int>& indices, int parallel, const std::function<Bytes(int index)>& work,
                         const std::function<void(int index, Bytes result, double cpuSeconds)>& done) {
    const WorkerProcess::Limits limits = PageWorker::limits();
    const auto subject = [](int index) { return "page " + std::to_string(index + 1); };
    const size_t most = static_cast<size_t>(std::max(1, parallel));
    const size_t count = indices.size();

    // Page processes draw one page after another, each page when the helper gives this document a slot.
    struct Child {
        std::unique_ptr<WorkerProcess::LastingWorker> worker;
        size_t position = 0;    // in `indices`, of the page it draws while busy
        int allowed = 0;        // processor seconds that page may use
        bool fresh = true;      // drew no page before this one
        double reported = 0;    // processor seconds of its pages done (counted by spentHere once it ended)
        std::chrono::steady_clock::time_point idleSince;
    };
    struct Finished {
        Bytes result;
        double cpuSeconds = 0;
        std::exception_ptr error;
    };
    std::vector<Child> children;
    std::map<size_t, Finished> finished;
    std::deque<size_t> again;  // pages to draw once more in a fresh process (see below)
    std::set<size_t> retried;
    size_t delivered = 0;  // pages handed to `done`, in order
    size_t next = 0;       // the first page not yet started
    int held = RenderHelper::Slots::takeHeld();
    int asked = 0;
    // Slots not given back when this ends early (a failure thrown) go with the document process's end.
    struct GiveBack {
        int& held;
        ~GiveBack() { RenderHelper::Slots::release(held); }
    } giveBack{held};

    const auto busyCount = [&] {
        return static_cast<size_t>(std::count_if(children.begin(), children.end(),
                                                 [](const Child& child) { return child.worker->busy(); }));
    };
    // Pages that may start now: at most `most` beyond the first one not handed on, so that no more than that many
    // results wait for a slow page before them.
    const auto startable = [&] {
        const size_t window = std::min(count, delivered + most);
        return again.size() + (next < window ? window - next : 0);
    };
    // The document's processor time so far, with what the pages being drawn may still use.
    const auto committed = [&] {
        double total = spentHere();
        for (const Child& child : children) {
            total += child.reported;
            if (child.worker->busy()) total += child.allowed;
        }
        return total;
    };
    // Starts the next page with a slot; false when the document's budget has no second left for it.
    const auto startPage = [&]() -> bool {
        const double left = RenderHelper::kDocumentCPUSeconds - committed();
        if (left < 1) return false;
        const int allowed = static_cast<int>(std::min<double>(limits.cpuSeconds, std::floor(left)));
        const bool retry = !again.empty();
        const size_t position = retry ? again.front() : next;
        if (retry) {
            again.pop_front();
        } else {
            ++next;
        }
        const auto index = static_cast<uint64_t>(indices[position]);
        std::optional<size_t> chosen;
        if (!retry) {
            for (size_t i = 0; i < children.size() && !chosen; ++i) {
                // One killed while it waited is gone (start says so): the page goes to another.
                if (children[i].worker->idle() && children[i].worker->start(index, allowed)) chosen = i;
            }
        }
        if (!chosen) {
            std::erase_if(children, [](const Child& c) { return !c.worker->busy() && !c.worker->idle(); });
            if (children.size() >= most) {
                // Room for a fresh process: an idle one goes.
                const auto idle = std::find_if(children.begin(), children.end(),
                                               [](const Child& c) { return c.worker->idle(); });
                if (idle != children.end()) children.erase(idle);
            }
            Child started;
            started.worker = std::make_unique<WorkerProcess::LastingWorker>(
                limits, RenderHelper::kDocumentCPUSeconds, [&work](uint64_t page) {
                    return tagged([&work, page] { return work(static_cast<int>(page)); });
                });
            if (!started.worker->start(index, allowed)) {
                Finished failed;
                failed.error = std::make_exception_ptr(RenderError::failed(subject(indices[position]) + " could not be drawn"));
                finished.emplace(position, std::move(failed));
                return true;
            }
            children.push_back(std::move(started));
            chosen = children.size() - 1;
        }
        Child& child = children[*chosen];
        child.fresh = child.worker->pieces() == 0;
        child.position = position;
        child.allowed = allowed;
        return true;
    };
    // What a page process's end of its page means for that page.
    const auto settle = [&](Child& child, bool late) {
        const size_t position = child.position;
        const int index = indices[position];
        Finished result;
        try {
            WorkerProcess::Worker::Outcome outcome = child.worker->finish(late);
            child.reported += outcome.cpuSeconds;
            result.cpuSeconds = outcome.cpuSeconds;
            result.result = untagged(subject(index), std::move(outcome.result));
        } catch (const WorkerError& error) {
            // A process that drew pages before may have been left with less room by them: a page that ran out
            // of memory or crashed there is drawn once more in a process of its own before it counts.
            const bool memoryLike = error.kind() == WorkerError::Kind::memory || error.kind() == WorkerError::Kind::ended;
            if (!child.fresh && memoryLike && retried.insert(position).second) {
                again.push_back(position);
                return;
            }
            try {
                if (error.kind() == WorkerError::Kind::time && child.allowed < limits.cpuSeconds) {
                    throw RenderError::failed(budgetReason());
                }
                throwAbout(subject(index), error, limits);
            } catch (...) {
                result.error = std::current_exception();
            }
        } catch (...) {
            result.error = std::current_exception();
        }
        finished.emplace(position, std::move(result));
    };

    while (delivered < count) {
        while (delivered < count) {
            const auto found = finished.find(delivered);
            if (found == finished.end()) break;
            Finished page = std::move(found->second);
            finished.erase(found);
            if (page.error) std::rethrow_exception(page.error);
            done(indices[delivered], std::move(page.result), page.cpuSeconds);
            ++delivered;
        }
        if (delivered == count) break;

        // Page processes that ended (after their last page, or killed while they waited) go.
        std::erase_if(children, [](const Child& c) { return !c.worker->busy() && !c.worker->idle(); });
        // Each slot held draws a page at once; one with nothing to draw goes back.
        size_t busy = busyCount();
        bool budgetSpent = false;
        while (static_cast<size_t>(held) > busy && startable() > 0) {
            if (!startPage()) {
                budgetSpent = true;
                break;
            }
            busy = busyCount();
        }
        if (static_cast<size_t>(held) > busy) {
            RenderHelper::Slots::release(held - static_cast<int>(busy));
            held = static_cast<int>(busy);
        }
        if (budgetSpent && busy == 0) throw RenderError::failed(budgetReason());
        const size_t wanted = budgetSpent ? 0 : std::min(startable(), most - std::min(most, busy));
        if (wanted > static_cast<size_t>(asked)) {
            RenderHelper::Slots::ask(static_cast<int>(wanted) - asked);
            asked = static_cast<int>(wanted);
        }
        if (RenderHelper::Slots::descriptor() < 0) {
            // Outside the helper every slot asked for is there at once.
            const int granted = RenderHelper::Slots::collect();
            if (granted > 0) {
                held += granted;
                asked -= granted;
                continue;
            }
        }

        // Waits for a grant or a page, and ends page processes idle for long.
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(children, [&](const Child& child) {
            return child.worker->idle() && now - child.idleSince > kIdleEnd && child.worker->pieces() > 0;
        });
        std::vector<pollfd> watched;
        std::vector<Child*> owners;
        auto soonest = now + std::chrono::seconds(60);
        if (RenderHelper::Slots::descriptor() >= 0) {
            watched.push_back({RenderHelper::Slots::descriptor(), POLLIN, 0});
            owners.push_back(nullptr);
        }
        for (Child& child : children) {
            if (child.worker->busy()) {
                watched.push_back({child.worker->descriptor(), POLLIN, 0});
                owners.push_back(&child);
                soonest = std::min(soonest, child.worker->deadline());
            } else if (child.worker->idle()) {
                soonest = std::min(soonest, child.idleSince + kIdleEnd + std::chrono::milliseconds(10));
            }
        }
        if (watched.empty()) throw std::logic_error("pages wait for nothing");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now);
        const int ready = ::poll(watched.data(), watched.size(),
                                 static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000)));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waiting for a page");
        const auto after = std::chrono::steady_clock::now();
        for (size_t i = 0; i < watched.size(); ++i) {
            Child* child = owners[i];
            if (child == nullptr) {
                if (watched[i].revents == 0) continue;
                const int granted = RenderHelper::Slots::collect();
                held += granted;
                asked = std::max(0, asked - granted);
                continue;
            }
            const bool complete = watched[i].revents != 0 && child->worker->readSome();
            const bool late = !complete && after >= child->worker->deadline();
            if (!complete && !late) continue;
            settle(*child, late);
            child->idleSince = after;
            // The slot goes back with the page: the helper gives the next one to whichever document is next.
            RenderHelper::Slots::release(1);
            --held;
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
    // Short or long is known now: a long document's page lookups below already yield to short work.
    if (pageCount <= 1) {
        Slots::markShort();
    } else {
        Slots::markLong();
    }

    // Every page is looked up here, once: poppler keeps what it found of the page tree, and each page process
    // starts with it rather than walking the tree again to its page. A page the PDF does not give is left out.
    std::vector<int> indices;
    for (int i = 0; i < pageCount; ++i) {
        if (document.pageExists(i)) indices.push_back(i);
    }
    document.readStructure();
    const std::vector<std::shared_ptr<const Bytes>> profiles = pageProfiles(task.document, pageCount);
    PageWorker::forEach(
        indices, task.parallel,
        [&](int index) -> Bytes {
            return encodePage(document.imageHere(index, dpi), profiles.at(static_cast<size_t>(index)));
        },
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
