// The searchable text layer: Tesseract reads the pictures of pages without text; the PDF is written again.
#include "rendering/tesseract_recognizer.h"

#include <fcntl.h>
#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <system_error>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "common/text.h"
#include "conversion/pdf_file.h"
#include "conversion/pdf_text.h"
#include "rendering/poppler_renderer.h"
#include "rendering/render_helper.h"

namespace tarnix {
namespace {

// One Tesseract engine, for the pages one thread reads in one call: an engine is not safe to share, and
// loading the trained data costs more than reading a small page, so it is made once per thread and call.
class Engine {
public:
    explicit Engine(const TesseractTextRecognizer::Options& options) : dpi_(options.dpi) {
        // Tesseract parallelises inside a line with OpenMP, four threads at a time; beside our own threads
        // (a delivery queue per printer, the pages of a call) that only oversubscribes the cores. No nested
        // or outer parallel region of this thread uses more than one thread.
        omp_set_max_active_levels(0);
        omp_set_num_threads(1);
        // Its progress and warnings go to standard error otherwise; what matters reaches the caller as errors.
        api_.SetVariable("debug_file", "/dev/null");
        std::string languages;
        for (const std::string& language : options.languages) {
            if (!languages.empty()) languages += '+';
            languages += language;
        }
        if (languages.empty()) languages = "eng";
        if (api_.Init(options.dataFolder.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
            throw TextRecognitionError("text recognition could not start: no trained data for " + languages +
                                       " in " + options.dataFolder.string());
        }
        api_.SetVariable("debug_file", "/dev/null");
        api_.SetPageSegMode(tesseract::PSM_AUTO);
    }
    ~Engine() { api_.End(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::vector<TextLine> read(const Bitmap& image, double pageWidth, double pageHeight) {
        if (image.width <= 0 || image.height <= 0 || image.channels == 2) {
            throw TextRecognitionError("text recognition failed: the page image cannot be read");
        }
        api_.SetImage(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                      static_cast<int>(image.channels), static_cast<int>(image.bytesPerRow()));
        api_.SetSourceResolution(static_cast<int>(std::lround(dpi_)));
        if (api_.Recognize(nullptr) != 0) throw TextRecognitionError("text recognition failed on a page");
        std::vector<TextLine> lines;
        std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
        if (it) {
            do {
                if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                int left = 0, top = 0, right = 0, bottom = 0;
                if (!text || !it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
                auto line = TesseractTextRecognizer::pageLine(text.get(), left, top, right, bottom, image.width,
                                                              image.height, pageWidth, pageHeight);
                if (line) lines.push_back(std::move(*line));
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        api_.Clear();
        return lines;
    }

private:
    tesseract::TessBaseAPI api_;
    double dpi_;
};

// The number the text layer's file is asked for by: the only file of its work.
constexpr uint64_t kTextLayerFile = 0;

struct PageWork {
    int index = 0;
    double width = 0;   // upright size in points
    double height = 0;
};

// ISO 639-1 codes of locales and the names of Tesseract's trained data for them.
const std::map<std::string, std::string>& tesseractLanguages() {
    static const std::map<std::string, std::string> names{
        {"ar", "ara"}, {"bg", "bul"}, {"ca", "cat"}, {"cs", "ces"}, {"da", "dan"}, {"de", "deu"}, {"el", "ell"},
        {"es", "spa"}, {"et", "est"}, {"fi", "fin"}, {"fr", "fra"}, {"he", "heb"}, {"hr", "hrv"}, {"hu", "hun"},
        {"it", "ita"}, {"ja", "jpn"}, {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"nb", "nor"}, {"nl", "nld"},
        {"nn", "nor"}, {"no", "nor"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"},
        {"sl", "slv"}, {"sr", "srp"}, {"sv", "swe"}, {"tr", "tur"}, {"uk", "ukr"}, {"zh", "chi_sim"}};
    return names;
}

bool hasTrainedData(const std::filesystem::path& folder, const std::string& language) {
    std::error_code error;
    return std::filesystem::is_regular_file(folder / (language + ".traineddata"), error);
}

}  // namespace

TesseractTextRecognizer::TesseractTextRecognizer(Options options) : options_(std::move(options)) {
    if (!(options_.dpi > 0) || !std::isfinite(options_.dpi)) options_.dpi = kDefaultDPI;
    options_.jobs = std::max(1, options_.jobs);
}

std::optional<TextLine> TesseractTextRecognizer::pageLine(std::string_view text, int left, int top, int right,
                                                          int bottom, int64_t imageWidth, int64_t imageHeight,
                                                          double pageWidth, double pageHeight) {
    // Tesseract ends every line with a line break; blanks and tabs at either end are not part of the line.
    text = text::trimmed(text::trimmedEnd(text, "\r\n"));
    if (text.empty()) return std::nullopt;
    if (imageWidth <= 0 || imageHeight <= 0) return std::nullopt;
    // The box as fractions of the image with the origin at the lower left, then on the page.
    const double w = static_cast<double>(imageWidth);
    const double h = static_cast<double>(imageHeight);
    const double fx = left / w;
    const double fy = (h - bottom) / h;
    const double fw = (right - left) / w;
    const double fh = (bottom - top) / h;
    return TextLine{std::string(text), PDFRect{fx * pageWidth, fy * pageHeight, fw * pageWidth, fh * pageHeight}};
}

std::vector<TextLine> TesseractTextRecognizer::recognize(const Bitmap& image, double pageWidth,
                                                         double pageHeight) const {
    Engine engine(options_);
    return engine.read(image, pageWidth, pageHeight);
}

namespace {

// The work's parameters: the engine's settings.
Bytes textLayerParameters(const TesseractTextRecognizer::Options& options) {
    RenderHelper::Packer parameters;
    parameters.real(options.dpi).number(options.languages.size());
    for (const std::string& language : options.languages) parameters.text(language);
    parameters.text(options.dataFolder.string());
    return std::move(parameters.bytes());
}

// The new PDF of a text layer session, written into the file `open` gives; absent when no page needed text.
std::optional<TextLayerFile> layeredFile(RenderHelper::Session& session, const std::function<FileDescriptor()>& open) {
    while (std::optional<RenderHelper::Record> record = session.next()) {
        if (record->type == RenderHelper::RecordType::none) return std::nullopt;
        if (record->type == RenderHelper::RecordType::fileWanted) session.giveFile(*record, open());
        if (record->type != RenderHelper::RecordType::result) continue;
        RenderHelper::Unpacker payload(record->payload);
        const auto textPages = static_cast<int64_t>(std::min<uint64_t>(payload.number(), INT64_MAX));
        const uint64_t size = payload.number();
        if (textPages <= 0) throw RenderError::failed("the text layer came back damaged");
        session.takeFile(kTextLayerFile, size, RenderHelper::Session::Shape::pdf, "the text layer");
        return TextLayerFile{size, textPages};
    }
    return std::nullopt;
}

}  // namespace

std::optional<TextLayerFile> TesseractTextRecognizer::addTextLayerFile(std::span<const uint8_t> pdf,
                                                                       const std::function<FileDescriptor()>& open) {
    RenderHelper::Session session(RenderHelper::Kind::textLayer, pdf, textLayerParameters(options_),
                                  PageWorker::limits(), options_.jobs);
    return layeredFile(session, open);
}

std::optional<TextLayerFile> TesseractTextRecognizer::addTextLayerFile(const FileDescriptor& pdf,
                                                                       const std::function<FileDescriptor()>& open) {
    FileDescriptor document(::fcntl(pdf.get(), F_DUPFD_CLOEXEC, 0));
    if (!document) throw std::system_error(errno, std::generic_category(), "handing a PDF to the page renderer");
    RenderHelper::Session session(RenderHelper::Kind::textLayer, std::move(document), textLayerParameters(options_),
                                  PageWorker::limits(), options_.jobs);
    return layeredFile(session, open);
}

std::optional<TextLayerResult> TesseractTextRecognizer::addTextLayer(std::span<const uint8_t> pdf) {
    // The new PDF in a memory file, read back once it is whole: for callers that want the bytes.
    FileDescriptor held;
    const auto written = addTextLayerFile(pdf, [&] {
        held.reset(::memfd_create("tarnix-text-layer", MFD_CLOEXEC));
        if (!held) throw std::system_error(errno, std::generic_category(), "holding the text layer");
        FileDescriptor given(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0));
        if (!given) throw std::system_error(errno, std::generic_category(), "holding the text layer");
        return given;
    });
    if (!written) return std::nullopt;
    Bytes pdfOut(static_cast<size_t>(written->size));
    size_t done = 0;
    while (done < pdfOut.size()) {
        const ssize_t got = ::pread(held.get(), pdfOut.data() + done, pdfOut.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw RenderError::failed("the text layer came back incomplete");
        done += static_cast<size_t>(got);
    }
    return TextLayerResult{std::move(pdfOut), written->pages};
}

void RenderHelper::textLayerTask(DocumentTask& task) {
    TesseractTextRecognizer::Options options;
    options.dpi = task.parameters.real();
    const uint64_t languages = task.parameters.number();
    if (languages > 64) throw Error("the render helper's message is damaged");
    options.languages.clear();
    for (uint64_t i = 0; i < languages; ++i) options.languages.push_back(task.parameters.text());
    options.dataFolder = task.parameters.text();
    if (!(options.dpi > 0) || !std::isfinite(options.dpi)) options.dpi = TesseractTextRecognizer::kDefaultDPI;
    PageWorker::setLimits(task.limits);
    const std::span<const uint8_t> pdf = task.document;

    // Our own reader comes first: it finds an encryption dictionary by scanning the file's trailers, so an
    // encrypted PDF that needs a password is refused before poppler reads and parses it whole. One that opens
    // without (an owner password only) is read decrypted, as the images printer draws it, and its copy is
    // written without the encryption.
    std::unique_ptr<PDFFile> file;
    std::string unread;  // why our reader could not read the file
    try {
        file = std::make_unique<PDFFile>(pdf, PDFFile::Encrypted::emptyPassword);
    } catch (const PDFError& error) {
        if (error.kind() == PDFError::Kind::passwordNeeded) throw RenderError::passwordNeeded();
        if (error.kind() == PDFError::Kind::encrypted) throw RenderError::unreadable();
        unread = error.what();
    } catch (const Error& error) {
        unread = error.what();
    }
    const RenderedDocument document(pdf, RenderedDocument::Encrypted::emptyPassword);
    const int pageCount = document.pageCount();
    if (pageCount <= 0) throw RenderError::unreadable();
    announceOpened(task, pageCount);
    if (pageCount > 1) Slots::markLong();

    const std::vector<PDFFile::Page>* filePages = nullptr;
    if (file) {
        try {
            filePages = &file->pages();
        } catch (const Error& error) {
            unread = error.what();
            file.reset();
        }
    }
    const bool agree = filePages != nullptr && filePages->size() == static_cast<size_t>(pageCount);

    std::vector<std::optional<RenderedDocument::PageFrame>> frames(static_cast<size_t>(pageCount));
    std::vector<PageWork> work(static_cast<size_t>(pageCount));
    std::vector<int> needed;
    for (int i = 0; i < pageCount; ++i) {
        const bool needsText = !agree || !PDFText::hasText(*file, (*filePages)[static_cast<size_t>(i)]);
        frames[static_cast<size_t>(i)] = document.frame(i);
        const auto& frame = frames[static_cast<size_t>(i)];
        if (!needsText || !frame) continue;
        const bool sideways = frame->rotation == 90 || frame->rotation == 270;
        work[static_cast<size_t>(i)] = PageWork{i, sideways ? frame->box.height : frame->box.width,
                                                sideways ? frame->box.width : frame->box.height};
        needed.push_back(i);
    }
    if (needed.empty()) {
        task.out.write(RecordType::none, {});
        return;
    }
    // The new file is written from our reader's copy of each page; without it there is nothing to redraw. The
    // message says what is wrong with the file, which is no fault of the rendering.
    if (!agree) {
        if (filePages == nullptr) throw Error("the PDF is damaged: " + (unread.empty() ? "it cannot be read" : unread));
        if (file->pageTreeCut()) {
            throw Error("the PDF has more pages than are read (its page tree has more than " +
                        std::to_string(PDFFile::kMaxTreeNodes - 1) + " nodes)");
        }
        const size_t listed = filePages->size();
        throw Error("the PDF is damaged: its page tree gives " + std::to_string(listed) +
                    (listed == 1 ? " page" : " pages") + " in one reading and " + std::to_string(pageCount) +
                    " in another");
    }

    // The engine is set up here, once: every page process starts with its trained data read.
    Engine engine(options);
    document.readStructure();
    if (needed.size() <= 1) Slots::markShort();
    std::vector<std::vector<TextLine>> lines(static_cast<size_t>(pageCount));
    PageWorker::forEach(
        needed, task.parallel,
        [&](int index) -> Bytes {
            const PageWork& page = work[static_cast<size_t>(index)];
            const Bitmap image = document.imageHere(index, options.dpi);
            Packer found;
            const std::vector<TextLine> read = engine.read(image, page.width, page.height);
            found.number(read.size());
            for (const TextLine& line : read) {
                found.text(line.text).real(line.rect.x).real(line.rect.y).real(line.rect.width).real(line.rect.height);
            }
            return std::move(found.bytes());
        },
        [&](int index, Bytes found, double cpuSeconds) {
            Packer cost;
            cost.real(cpuSeconds);
            task.out.write(RecordType::cost, cost);
            Unpacker read(found);
            const uint64_t count = read.number();
            auto& pageLines = lines[static_cast<size_t>(index)];
            for (uint64_t i = 0; i < count; ++i) {
                TextLine line;
                line.text = read.text();
                line.rect.x = read.real();
                line.rect.y = read.real();
                line.rect.width = read.real();
                line.rect.height = read.real();
                pageLines.push_back(std::move(line));
            }
        });

    TextLayerPDF writer(*file);
    int64_t textPages = 0;
    for (int i = 0; i < pageCount; ++i) {
        const auto& frame = frames[static_cast<size_t>(i)];
        if (!frame) continue;  // a page poppler does not give is left out
        const auto& pageLines = lines[static_cast<size_t>(i)];
        writer.addPage(static_cast<size_t>(i), frame->box, frame->rotation, pageLines);
        if (!pageLines.empty()) ++textPages;
    }
    Bytes out = writer.finish();
    if (textPages == 0) {
        task.out.write(RecordType::none, {});
        return;
    }
    Packer result;
    result.number(static_cast<uint64_t>(textPages));
    writeResultFile(task, RecordType::result, kTextLayerFile, std::move(result), out);
}

std::optional<std::filesystem::path> TesseractTextRecognizer::findDataFolder() {
    std::vector<std::filesystem::path> candidates;
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != '\0') {
        candidates.emplace_back(prefix);
        candidates.emplace_back(std::filesystem::path(prefix) / "tessdata");
    }
    for (const char* folder : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                               "/usr/share/tessdata", "/usr/local/share/tessdata"}) {
        candidates.emplace_back(folder);
    }
    for (const auto& folder : candidates) {
        if (hasTrainedData(folder, "eng")) return folder;
    }
    return std::nullopt;
}

std::vector<std::string> TesseractTextRecognizer::languagesFor(std::string_view locale,
                                                               const std::filesystem::path& folder) {
    std::vector<std::string> languages{"eng"};
    // "de_DE.UTF-8", "pt_BR", "el_GR@euro", "zh_TW": the language is what comes before "_", "." or "@".
    const std::string code(locale.substr(0, locale.find_first_of("_.@")));
    const auto& names = tesseractLanguages();
    auto it = names.find(code);
    if (it == names.end()) return languages;
    std::string name = it->second;
    if (code == "zh" && (locale.find("_TW") != std::string_view::npos || locale.find("_HK") != std::string_view::npos)) {
        name = "chi_tra";
    }
    if (name != "eng" && hasTrainedData(folder, name)) languages.push_back(name);
    return languages;
}

std::shared_ptr<TextRecognizer> TextRecognizers::platformDefault() {
    auto folder = TesseractTextRecognizer::findDataFolder();
    if (!folder) return nullptr;
    std::string locale;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            locale = value;
            break;
        }
    }
    TesseractTextRecognizer::Options options;
    options.dataFolder = *folder;
    options.languages = TesseractTextRecognizer::languagesFor(locale, *folder);
    return std::make_shared<TesseractTextRecognizer>(std::move(options));
}

}  // namespace tarnix
