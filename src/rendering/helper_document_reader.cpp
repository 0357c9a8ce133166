// Reading documents in the render helper: the service's side (handing the work over, taking back its records and
// the files it wrote) and the document processes' side of each kind.
#include "rendering/helper_document_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/service_stop.h"
#include "conversion/conversion.h"
#include "conversion/pdf_merger.h"
#include "conversion/photo_extraction.h"
#include "conversion/png_writer.h"
#include "conversion/raster_decoder.h"
#include "delivery/combining_destination.h"
#include "platform/worker_process.h"
#include "rendering/poppler_renderer.h"
#include "rendering/render_helper.h"

namespace tarnix {
namespace {

using RenderHelper::Packer;
using RenderHelper::Record;
using RenderHelper::RecordType;
using RenderHelper::Session;
using RenderHelper::Unpacker;

// The numbers of the files a single photo asks for: its extension is known only once it is found.
constexpr uint64_t kJPEGPhoto = 1;
constexpr uint64_t kPNGPhoto = 2;
// The number of a document's one result file (a converted or merged PDF).
constexpr uint64_t kWholeResult = 0;

// The most inputs one merge reads: far more documents than anyone collects to combine, and a bound on what a
// damaged request may ask for.
constexpr uint64_t kMostInputs = 1'000'000;

void damaged() { throw RenderError::failed("the page renderer's results are damaged"); }

// Whether a JPEG photo's file begins as a JPEG does; its size is checked by the session (its end is not: PDFs
// carry JPEG data with anything after the end of the picture, which is saved as it came).
bool beginsAsJPEG(int fd) {
    uint8_t head[3] = {};
    return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && head[0] == 0xFF &&
           head[1] == 0xD8 && head[2] == 0xFF;
}

// Says the document is being worked on, so that the work has the document's budget (the processor time of a
// long conversion or merge) rather than an opening's; the pages are told once known.
void beginLongWork(RenderHelper::DocumentTask& task) { RenderHelper::announceOpened(task, 0); }

// A write into a result file that failed (a full disk), as the error that names the result.
[[noreturn]] void throwUnwritten(const std::system_error& error) {
    throw ResultWriteError(kWholeResult, error.code().value());
}

}  // namespace

// ---- The service's side ----

std::optional<int64_t> HelperDocumentReader::pageCount(std::span<const uint8_t> pdf) noexcept {
    try {
        Session session(RenderHelper::Kind::pageCount, pdf, {}, PageWorker::limits(), 1);
        while (const std::optional<Record> record = session.next()) {
            if (record->type == RecordType::none) return std::nullopt;
            if (record->type != RecordType::result) continue;
            Unpacker payload(record->payload);
            return static_cast<int64_t>(std::min<uint64_t>(payload.number(), INT64_MAX));
        }
    } catch (...) {
        // A count is never worth a failure: the save is done, and the job goes without it.
    }
    return std::nullopt;
}

std::optional<DocumentReader::Photo> HelperDocumentReader::singlePhoto(
    std::span<const uint8_t> pdf, const std::function<FileDescriptor(const std::string& ext)>& open) {
    Session session(RenderHelper::Kind::photo, pdf, {}, PageWorker::limits(), 1);
    for (;;) {
        std::optional<Record> record;
        try {
            record = session.next();
        } catch (const RenderError&) {
            // Looking cost more than the page limits allow: the pages are drawn instead, within theirs.
            return std::nullopt;
        } catch (const WorkerError&) {
            return std::nullopt;
        }
        if (!record || record->type == RecordType::none) return std::nullopt;
        if (record->type == RecordType::fileWanted) {
            const uint64_t number = RenderHelper::numberOf(*record);
            if (number != kJPEGPhoto && number != kPNGPhoto) damaged();
            session.giveFile(*record, open(number == kJPEGPhoto ? "jpg" : "png"));
            continue;
        }
        if (record->type != RecordType::result) continue;
        Unpacker payload(record->payload);
        Photo photo;
        photo.jpeg = payload.number() != 0;
        photo.pixelWidth = static_cast<int64_t>(std::min<uint64_t>(payload.number(), INT64_MAX));
        photo.pixelHeight = static_cast<int64_t>(std::min<uint64_t>(payload.number(), INT64_MAX));
        photo.size = payload.number();
        if (photo.jpeg) {
            const FileDescriptor file = session.takeFile(kJPEGPhoto, photo.size, Session::Shape::any, "the photo");
            if (!beginsAsJPEG(file.get())) throw RenderError::failed("the photo came back incomplete");
        } else {
            session.takeFile(kPNGPhoto, photo.size, Session::Shape::png, "the photo");
        }
        return photo;
    }
}

void HelperDocumentReader::rasterPageFiles(std::span<const uint8_t> raster, const PageRenderer::PageFiles& files) {
    Session session(RenderHelper::Kind::rasterPages, raster, {}, PageWorker::limits(), 1);
    RenderHelper::collectPageFiles(session, files);
}

uint64_t HelperDocumentReader::toPDF(std::span<const uint8_t> data, const std::string& format, const PDFLayout& layout,
                                     const std::function<FileDescriptor()>& open) {
    Packer parameters;
    parameters.text(format).number(layout.title ? 1 : 0).text(layout.title.value_or(""));
    parameters.number(layout.page ? 1 : 0);
    const PDFRect page = layout.page.value_or(PDFRect{});
    parameters.real(page.x).real(page.y).real(page.width).real(page.height).real(layout.margin);
    Session session(RenderHelper::Kind::toPDF, data, std::move(parameters.bytes()), PageWorker::limits(), 1);
    while (const std::optional<Record> record = session.next()) {
        if (record->type == RecordType::fileWanted) {
            if (RenderHelper::numberOf(*record) != kWholeResult) damaged();
            session.giveFile(*record, open());
        }
        if (record->type != RecordType::result) continue;
        Unpacker payload(record->payload);
        const uint64_t size = payload.number();
        session.takeFile(kWholeResult, size, Session::Shape::pdf, "the PDF");
        return size;
    }
    throw RenderError::failed("the PDF could not be made");
}

DocumentReader::Merged HelperDocumentReader::merge(const std::vector<std::optional<std::string>>& jobNames,
                                                   const std::function<FileDescriptor(size_t index)>& open,
                                                   FileDescriptor output) {
    // The names go as the document: there may be more of them than a request holds.
    Packer names;
    names.number(jobNames.size());
    for (const auto& name : jobNames) names.number(name ? 1 : 0).text(name.value_or(""));
    Session session(RenderHelper::Kind::merge, names.bytes(), {}, PageWorker::limits(), 1);
    while (const std::optional<Record> record = session.next()) {
        if (record->type == RecordType::inputWanted) {
            const uint64_t index = RenderHelper::numberOf(*record);
            if (index >= jobNames.size()) damaged();
            session.giveInput(open(static_cast<size_t>(index)));
        }
        if (record->type == RecordType::fileWanted) {
            if (RenderHelper::numberOf(*record) != kWholeResult || !output) damaged();
            session.giveFile(*record, std::move(output));
        }
        if (record->type != RecordType::result) continue;
        Unpacker payload(record->payload);
        Merged merged;
        merged.pages = static_cast<int64_t>(std::min<uint64_t>(payload.number(), INT64_MAX));
        const uint64_t leftOut = payload.number();
        if (leftOut > jobNames.size()) damaged();
        for (uint64_t i = 0; i < leftOut; ++i) {
            const uint64_t index = payload.number();
            if (index >= jobNames.size() || (!merged.encrypted.empty() && index <= merged.encrypted.back())) damaged();
            merged.encrypted.push_back(static_cast<size_t>(index));
        }
        const uint64_t size = payload.number();
        session.takeFile(kWholeResult, size, Session::Shape::pdf, "the combined PDF");
        return merged;
    }
    throw RenderError::failed("the combined PDF could not be made");
}

// ---- The document processes' side ----

void RenderHelper::pageCountTask(DocumentTask& task) {
    const std::optional<int64_t> count = PDFMerger::pageCount(task.document);
    if (!count) {
        task.out.write(RecordType::none, {});
        return;
    }
    Packer result;
    result.number(static_cast<uint64_t>(std::max<int64_t>(0, *count)));
    task.out.write(RecordType::result, result);
}

void RenderHelper::photoTask(DocumentTask& task) {
    std::optional<ExtractedPhoto> photo = PhotoExtractor::singlePhoto(task.document);
    if (!photo) {
        task.out.write(RecordType::none, {});
        return;
    }
    Packer fields;
    const Bytes* jpeg = photo->image.jpegData();
    fields.number(jpeg != nullptr ? 1 : 0)
        .number(static_cast<uint64_t>(std::max<int64_t>(0, photo->pixelWidth)))
        .number(static_cast<uint64_t>(std::max<int64_t>(0, photo->pixelHeight)));
    if (jpeg != nullptr) {
        writeResultFile(task, RecordType::result, kJPEGPhoto, std::move(fields), *jpeg);
        return;
    }
    const Bytes png = PNGWriter::encode(*photo->image.bitmapValue(),
                                        photo->iccProfile ? std::span<const uint8_t>(*photo->iccProfile)
                                                          : std::span<const uint8_t>());
    photo.reset();
    writeResultFile(task, RecordType::result, kPNGPhoto, std::move(fields), png);
}

void RenderHelper::rasterPagesTask(DocumentTask& task) {
    beginLongWork(task);
    // The pages' names carry their count, so the pages are counted first, each decoded into one buffer reused.
    Bytes spare;
    const int64_t pageCount = RasterDecoder::decode(
        task.document, [&](Bitmap page) { spare = std::move(page.pixels); }, RasterDecoder::kMaxPagePixels, spare);
    Packer opened;
    opened.number(static_cast<uint64_t>(std::max<int64_t>(0, pageCount)));
    task.out.write(RecordType::opened, opened);
    if (pageCount <= 1) Slots::markShort();
    int64_t number = 0;
    RasterDecoder::decode(
        task.document,
        [&](Bitmap page) {
            ++number;
            const Bytes png = PNGWriter::encode(page);
            spare = std::move(page.pixels);
            Packer fields;
            fields.number(static_cast<uint64_t>(number));
            writeResultFile(task, RecordType::page, static_cast<uint64_t>(number), std::move(fields), png);
        },
        RasterDecoder::kMaxPagePixels, spare);
    task.out.write(RecordType::none, {});
}

void RenderHelper::toPDFTask(DocumentTask& task) {
    const std::string format = task.parameters.text();
    const bool titled = task.parameters.number() != 0;
    const std::string titleText = task.parameters.text();
    const std::optional<std::string> title = titled ? std::optional(titleText) : std::nullopt;
    const bool paged = task.parameters.number() != 0;
    PDFRect page;
    page.x = task.parameters.real();
    page.y = task.parameters.real();
    page.width = task.parameters.real();
    page.height = task.parameters.real();
    const double margin = task.parameters.real();
    beginLongWork(task);
    if (format == "image/jpeg") {
        const Bytes pdf = Conversion::jpegToPDF(task.document, paged ? std::optional(page) : std::nullopt, margin, title);
        writeResultFile(task, RecordType::result, kWholeResult, Packer(), pdf);
        return;
    }
    if (format != "image/urf" && format != "image/pwg-raster") throw RasterError::notRaster();
    FileDescriptor file = resultFile(task, kWholeResult);
    try {
        Conversion::rasterToPDF(task.document, file.get(), title);
    } catch (const std::system_error& error) {
        throwUnwritten(error);
    }
    resultFileDone(task, RecordType::result, kWholeResult, Packer(), std::move(file));
}

void RenderHelper::mergeTask(DocumentTask& task) {
    Unpacker names(task.document);
    const uint64_t count = names.number();
    if (count > kMostInputs) throw Error("the render helper's message is damaged");
    std::vector<std::optional<std::string>> jobNames;
    jobNames.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const bool present = names.number() != 0;
        std::string name = names.text();
        jobNames.push_back(present ? std::optional(std::move(name)) : std::nullopt);
    }
    beginLongWork(task);
    FileDescriptor output = resultFile(task, kWholeResult);
    const std::filesystem::path outputName = "the combined PDF";
    PDFMerger::FilesMerged merged;
    try {
        merged = PDFMerger::mergeIntoFileLeavingOutEncrypted(
            jobNames.size(), [&](size_t index) { return inputFile(task, index); }, output.get(), outputName,
            [&](const std::vector<size_t>& kept) -> std::optional<std::string> {
                std::vector<std::optional<std::string>> combined;
                for (const size_t i : kept) combined.push_back(jobNames.at(i));
                return CombiningDestination::title(combined);
            });
    } catch (const std::filesystem::filesystem_error& error) {
        // Only the output is written; an input the service gave that cannot be read is the input's error.
        if (error.path1() == outputName) throwUnwritten(error);
        throw;
    }
    Packer fields;
    fields.number(static_cast<uint64_t>(std::max<int64_t>(0, merged.pages))).number(merged.encrypted.size());
    for (const size_t index : merged.encrypted) fields.number(index);
    resultFileDone(task, RecordType::result, kWholeResult, std::move(fields), std::move(output));
}

}  // namespace tarnix
