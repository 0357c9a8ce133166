// Saving received documents as files in a printer's folder.
#include "delivery/folder_destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <system_error>

#include "common/delivery_progress.h"
#include "common/describe.h"
#include "common/file_descriptor.h"
#include "common/service_stop.h"
#include "common/text.h"
#include "common/written_file.h"
#include "common/whole_files.h"
#include "delivery/staged_file.h"
#include "printer/printer_configuration.h"
#include "printer/uuid.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

bool isRaster(const std::string& format) { return format == "image/urf" || format == "image/pwg-raster"; }

[[noreturn]] void throwFileError(const char* what, const fs::path& path, int number) {
    throw fs::filesystem_error(what, path, std::error_code(number, std::system_category()));
}

// The stat of the file `name` in `folder` just written through `fd` and closed: looked at once more after the
// close (a network file system may settle the modification time only then), and only while the name still holds
// the file written (`opened`, the descriptor's own stat). Removes the file and throws otherwise.
struct stat completed(int folder, const std::string& name, const fs::path& shown, const struct stat& opened) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        ::unlinkat(folder, name.c_str(), 0);
        throwFileError("cannot look at", shown, error);
    }
    if (!FileIdentity::of(opened).is(info) || !S_ISREG(info.st_mode)) {
        // Something else was put under the hidden name: it is not ours, and stays.
        throwFileError("cannot write", shown, EEXIST);
    }
    return info;
}

// Writes the bytes to a new file `name` of the open folder; on any failure the file is removed again, so a full
// disk keeps nothing. Returns the complete file's stat.
struct stat writeNewFile(int folder, const std::string& name, const fs::path& shown, std::span<const uint8_t> data,
                         mode_t mode) {
    FileDescriptor fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) throwFileError("cannot create", shown, errno);
    int failure = writeAllBytes(fd.get(), data);
    struct stat opened {};
    if (failure == 0 && ::fstat(fd.get(), &opened) != 0) failure = errno;
    // close reports a deferred write error on some file systems (NFS, a full disk with delayed allocation).
    if (const int closed = fd.close(); closed != 0 && failure == 0 && closed != EINTR) failure = closed;
    if (failure != 0) {
        ::unlinkat(folder, name.c_str(), 0);
        throwFileError("cannot write", shown, failure);
    }
    return completed(folder, name, shown, opened);
}

// Writes a new file `name` of the open folder with the contents of `source`, which holds `data`: copied by the
// kernel, so the bytes never pass through this process (the source may be another file system's, so no link). A
// source that cannot be opened or whose size is not that of `data` is passed over and the bytes are written
// instead. On any failure the new file is removed again. Returns the complete file's stat.
struct stat copyNewFile(int folder, const std::string& name, const fs::path& shown, const fs::path& source,
                        std::span<const uint8_t> data, mode_t mode) {
    FileDescriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (!from || ::fstat(from.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) != data.size()) {
        return writeNewFile(folder, name, shown, data, mode);
    }
    FileDescriptor to(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!to) throwFileError("cannot create", shown, errno);
    size_t done = 0;
    int failure = 0;
    while (done < data.size()) {
        const ssize_t n = ::sendfile(to.get(), from.get(), nullptr, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        if (n == 0) {
            failure = EIO;  // the source shrank under the copy
            break;
        }
        done += static_cast<size_t>(n);
    }
    struct stat opened {};
    if (failure == 0 && ::fstat(to.get(), &opened) != 0) failure = errno;
    if (const int closed = to.close(); closed != 0 && failure == 0 && closed != EINTR) failure = closed;
    if (failure != 0) {
        ::unlinkat(folder, name.c_str(), 0);
        throwFileError("cannot write", shown, failure);
    }
    return completed(folder, name, shown, opened);
}

// Whether `name` in the open folder is a plain file holding exactly `data`; false when it cannot be read.
bool holdsExactly(int folder, const std::string& name, std::span<const uint8_t> data) {
    // The folder may be another account's: a link put in the saved file's place is never read through, and a
    // FIFO never waited on.
    FileDescriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) != data.size()) {
        return false;
    }
    uint8_t buffer[65536];
    size_t done = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return done == data.size();
        const auto count = static_cast<size_t>(got);
        if (count > data.size() - done || !std::equal(buffer, buffer + count, data.begin() + static_cast<ptrdiff_t>(done))) {
            return false;
        }
        done += count;
    }
}

// Gives `from` of the open folder the name `to` unless that is taken; answers 0 or the error number (EEXIST for a
// taken name).
int moveWithoutReplacing(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int number = errno;
    if (number != EINVAL && number != ENOSYS && number != ENOTSUP) return number;
    // A file system without the no-replace flag: a hard link fails on a taken name just the same.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
    ::unlinkat(folder, from.c_str(), 0);
    return 0;
}

// The base, cut on a character boundary when it and `reserved` more bytes would pass what a file name may
// hold. Names from patterns leave room for every suffix; this keeps a name valid should a suffix run longer.
std::string fittedBase(const std::string& base, size_t reserved) {
    if (base.size() + reserved <= FolderDestination::kMaxFileNameBytes) return base;
    const auto room = static_cast<int64_t>(FolderDestination::kMaxFileNameBytes) - static_cast<int64_t>(reserved);
    return sanitizeFileName(base, std::numeric_limits<int64_t>::max(), std::max<int64_t>(room, 0));
}

// " (1000)": the longest number a taken name gets.
const std::string kLongestNumber = " (" + std::to_string(FolderDestination::kMaxNameNumber) + ")";

// The name of the n-th file of a base: the base itself for the first, then " (2)" and on before the extension.
std::string numberedName(const std::string& base, const std::string& ext, int n) {
    const std::string tail = (n == 1 ? "" : " (" + std::to_string(n) + ")") + "." + ext;
    return fittedBase(base, tail.size()) + tail;
}

std::string plural(int64_t count, const std::string& word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

const std::string kNoTextLayerHere = "Searchable text is not available on this computer; saved the PDF as it arrived.";
const std::string kNoTextFound = "Found no text to add; saved the PDF as it arrived.";

std::string textAdded(int64_t pages) { return "Added searchable text to " + plural(pages, "page") + "."; }

std::string textLayerFailed(const std::string& reason) {
    return "Could not add searchable text (" + reason + "); saved the PDF as it arrived.";
}

// What could not be written into the folder (a full disk, a quota), said with the folder it was for, so that the
// job's message tells which page and where: "page 12 could not be written to /home/ann/Scans: No space left on
// device".
std::string notWritten(const std::string& what, const fs::path& folder, int errorNumber) {
    return what + " could not be written to " + folder.string() + ": " +
           describe(std::system_error(errorNumber, std::generic_category()));
}

// The system's error number of a file error; 0 for any other error.
int fileErrorNumber(const std::exception& error) {
    if (const auto* file = dynamic_cast<const std::system_error*>(&error)) {
        if (file->code().category() == std::generic_category() || file->code().category() == std::system_category()) {
            return file->code().value();
        }
    }
    if (const auto* result = dynamic_cast<const ResultWriteError*>(&error)) return result->errorNumber();
    return 0;
}

// Runs `write`, which writes `what` into the folder; a file error it throws becomes one naming `what` and the
// folder (see notWritten).
template <typename Write>
auto namingFailure(const std::string& what, const fs::path& folder, Write write) {
    try {
        return write();
    } catch (const std::exception& error) {
        const int number = fileErrorNumber(error);
        if (number == 0) throw;
        throw Error(notWritten(what, folder, number));
    }
}

}  // namespace

struct FolderDestination::Saving {
    // The folder as it was when the save began, and its stat.
    FileDescriptor folder;
    struct stat folderInfo {};
    // The folder's path as the options name it, for the files reported.
    fs::path path;
    // The files this save named, each as it wrote it, in order; only the renderer's one thread at a time adds
    // to them. Held compactly, as a save may name a hundred thousand page images: the names as a FileList, and
    // apart from them what tells each file from another put under its name since.
    FileList namedFiles;
    std::deque<WrittenFile> written;

    void named(const std::string& name, const struct stat& info) {
        written.push_back(WrittenFile::of(info));
        namedFiles.push_back(name);
    }

    // Whole or nothing: removes every file this save named that is still the very file it wrote, through the
    // folder held open; a file someone put under such a name since, and anything a link leads to, stay.
    void removeNamed() noexcept {
        auto file = written.begin();
        for (const auto& name : namedFiles) removeIfWritten(folder.get(), name.native(), *file++);
        namedFiles.clear();
        written.clear();
    }
};

FolderDestination::FolderDestination(Options options) : options_(std::move(options)) {}

Delivery FolderDestination::deliver(const ReceivedDocument& document) {
    fs::create_directories(options_.folder);
    // The folder as the settings name it, a link among its parts or at its end followed this once (a folder the
    // user keeps elsewhere, the outbox's "/proc/self/fd" name); from here on only the descriptor counts.
    Saving saving;
    saving.path = options_.folder;
    saving.folder.reset(::open(options_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!saving.folder) throwFileError("cannot open", options_.folder, errno);
    if (::fstat(saving.folder.get(), &saving.folderInfo) != 0) throwFileError("cannot look at", options_.folder, errno);
    std::string device;
    if (options_.nameTemplate.uses(FileNameTemplate::Token::device) && options_.deviceNames) {
        device = options_.deviceNames->name(document.clientAddress, std::chrono::system_clock::now());
    }
    const std::string base = fileBaseName(document, options_.nameTemplate, device);
    try {
        if (options_.format == SaveFormat::images) return saveImages(document, base, saving);
        return saveDocument(document, base, saving);
    } catch (...) {
        // Cut part-way, by a failure or a stop: the document is kept, and saved whole once it succeeds.
        saving.removeNamed();
        throw;
    }
}

std::string FolderDestination::fileBaseName(const ReceivedDocument& document, const FileNameTemplate& nameTemplate,
                                            const std::string& device) {
    FileNameTemplate::Values values;
    values.date = document.receivedAt;
    values.job = displayName(document.jobName, document.format);
    values.user = document.userName;
    values.device = device;
    values.printer = document.printerName;
    std::string name = nameTemplate.render(values);
    if (document.documentNumber >= 2) name += " - part " + std::to_string(document.documentNumber);
    return name;
}

std::string FolderDestination::displayName(const std::string& jobName, const std::string& format) {
    std::string name(text::trimmed(jobName, text::kASCIIWhiteSpace));
    if (!name.empty() && (name.front() == '/' || name.find("://") != std::string::npos)) {
        std::string path = name;
        if (!path.empty() && path.back() == '/') path.pop_back();
        std::string last;
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            if (end > start) last = path.substr(start, end - start);
            start = end + 1;
        }
        if (!last.empty()) name = last;
    }
    std::vector<std::string> candidates{"." + DocumentFormat::fileExtension(format)};
    if (candidates.front() == ".jpg") candidates.push_back(".jpeg");
    const std::string lowered = text::asciiLowercased(name);
    for (const auto& ext : candidates) {
        if (lowered.size() > ext.size() && lowered.compare(lowered.size() - ext.size(), ext.size(), ext) == 0) {
            name.resize(name.size() - ext.size());
            break;
        }
    }
    return name;
}

FolderDestination::TextLayerOutcome FolderDestination::addTextLayer(std::span<const uint8_t> pdf,
                                                                    TextRecognizer* recognizer) {
    if (recognizer == nullptr) return {std::nullopt, {kNoTextLayerHere}};
    try {
        auto result = recognizer->addTextLayer(pdf);
        if (!result) return {std::nullopt, {kNoTextFound}};
        return {std::move(result->pdf), {textAdded(result->pages)}};
    } catch (const ServiceStopping&) {
        throw;
    } catch (const HelperStopped&) {
        // Not this document's doing, as far as anyone knows: it is delivered again, with its text layer.
        throw;
    } catch (const std::exception& error) {
        return {std::nullopt, {textLayerFailed(describe(error))}};
    }
}

std::optional<fs::path> FolderDestination::saveTextLayer(std::span<const uint8_t> pdf, const StagedFile* converted,
                                                         const std::string& base, bool mayBeSaved,
                                                         std::vector<std::string>& notes, Saving& saving) const {
    TextRecognizer* const recognizer = options_.textRecognizer.get();
    if (recognizer == nullptr) {
        notes.push_back(kNoTextLayerHere);
        return std::nullopt;
    }
    // The copy with its text layer is written straight into a file staged in the folder and only named here: it
    // never passes through this process's memory.
    std::optional<StagedFile> staged;
    std::optional<TextLayerFile> layered;
    try {
        const auto open = [&] {
            staged.reset();
            staged.emplace(saving.folder.get(), saving.path, "pdf", options_.fileMode);
            return staged->writer();
        };
        layered = converted != nullptr ? recognizer->addTextLayerFile(converted->writer(), open)
                                       : recognizer->addTextLayerFile(pdf, open);
        if (layered && (!staged || static_cast<uint64_t>(staged->identity().st_size) != layered->size)) {
            throw RenderError::failed("the text layer came back incomplete");
        }
    } catch (const ServiceStopping&) {
        throw;
    } catch (const HelperStopped&) {
        // Not this document's doing, as far as anyone knows: it is delivered again, with its text layer.
        throw;
    } catch (const std::exception& error) {
        const int unwritten = fileErrorNumber(error);
        notes.push_back(textLayerFailed(unwritten != 0 ? notWritten("the searchable copy", saving.path, unwritten)
                                                       : describe(error)));
        return std::nullopt;
    }
    if (!layered) {
        notes.push_back(kNoTextFound);
        return std::nullopt;
    }
    const fs::path saved = place(saving, *staged, base, "pdf", mayBeSaved);
    notes.push_back(textAdded(layered->pages));
    return saved;
}

FileList FolderDestination::savePages(
    const std::function<void(const PageRenderer::PageFiles& pages)>& draw, const std::string& base, bool mayBeSaved,
    Saving& saving) const {
    // Each page is written by the renderer (or the reader of raster pages) straight into a file staged in the
    // folder and named here as soon as it is drawn: no page's image passes through this process's memory, and a
    // long document never holds all its images. Should a later page fail, deliver() removes the pages named for
    // this document again (only while they are still the files written here): the failed delivery leaves nothing
    // behind, and a page staged but not named goes with its descriptor.
    // The renderer may hand pages on from threads of its own: the delivery attempt listening on this thread (see
    // DeliveryProgress) listens to the pages named there too.
    DeliveryProgress* const progress = DeliveryProgress::current();
    std::map<int64_t, StagedFile> staged;
    FileList files;
    PageRenderer::PageFiles pages;
    const auto pageName = [](int64_t number) { return "page " + std::to_string(number); };
    pages.open = [&](int64_t number) {
        if (ServiceStop::underway()) throw ServiceStopping();
        staged.erase(number);
        return namingFailure(pageName(number), saving.path, [&] {
            return staged.emplace(number, StagedFile(saving.folder.get(), saving.path, "png", options_.fileMode))
                .first->second.writer();
        });
    };
    pages.done = [&](int64_t number, int64_t pageCount, uint64_t size) {
        const DeliveryProgress::Scope listening(progress);
        const auto found = staged.find(number);
        if (found == staged.end()) throw RenderError::failed(pageName(number) + " could not be drawn");
        StagedFile file = std::move(found->second);
        staged.erase(found);
        if (static_cast<uint64_t>(file.identity().st_size) != size) {
            throw RenderError::failed(pageName(number) + " came back incomplete");
        }
        files.push_back(place(saving, file, FolderDestination::pageName(base, number, pageCount, "png"), "png",
                              mayBeSaved));
    };
    try {
        draw(pages);
    } catch (const ResultWriteError& error) {
        throw Error(notWritten(pageName(static_cast<int64_t>(error.number())), saving.path, error.errorNumber()));
    }
    return files;
}

Delivery FolderDestination::saveDocument(const ReceivedDocument& document, const std::string& base,
                                         Saving& saving) const {
    const std::string& format = document.format;
    Delivery delivery;
    if (isRaster(format)) {
        // Converted outside this process, into a file staged in the folder.
        std::optional<StagedFile> converted;
        std::string failure;
        try {
            if (!options_.reader) throw Error("nothing here converts it");
            options_.reader->toPDF(document.data, format, DocumentReader::PDFLayout{.title = document.jobName}, [&] {
                converted.reset();
                converted.emplace(saving.folder.get(), saving.path, "pdf", options_.fileMode);
                return converted->writer();
            });
        } catch (const ServiceStopping&) {
            throw;
        } catch (const HelperStopped&) {
            throw;
        } catch (const std::exception& error) {
            const int unwritten = fileErrorNumber(error);
            failure = unwritten != 0 ? notWritten("the PDF", saving.path, unwritten) : std::string(error.what());
        }
        if (!failure.empty() || !converted) {
            delivery.files.push_back(
                write(saving, document.data, base, DocumentFormat::fileExtension(format), document.deliveryInterrupted));
            delivery.notes.push_back("Could not convert " + format + " to PDF (" + failure + "); saved it as it arrived.");
            return delivery;
        }
        delivery.notes.push_back("Converted " + format + " to PDF.");
        if (options_.wantsSearchable) {
            if (auto saved = saveTextLayer({}, &*converted, base, document.deliveryInterrupted, delivery.notes, saving)) {
                delivery.files.push_back(*saved);
                return delivery;
            }
        }
        delivery.files.push_back(place(saving, *converted, base, "pdf", document.deliveryInterrupted));
        return delivery;
    }
    if (format == "application/pdf") {
        if (options_.wantsSearchable) {
            if (auto saved = saveTextLayer(document.data, nullptr, base, document.deliveryInterrupted, delivery.notes,
                                           saving)) {
                delivery.files.push_back(*saved);
                return delivery;
            }
        }
        delivery.files.push_back(write(saving, document.data, base, "pdf", document.deliveryInterrupted, document.file));
        return delivery;
    }
    delivery.files.push_back(
        write(saving, document.data, base, DocumentFormat::fileExtension(format), document.deliveryInterrupted));
    return delivery;
}

Delivery FolderDestination::saveImages(const ReceivedDocument& document, const std::string& base,
                                       Saving& saving) const {
    const std::string& format = document.format;
    Delivery delivery;
    if (format == "image/jpeg") {
        delivery.files.push_back(write(saving, document.data, base, "jpg", document.deliveryInterrupted));
        return delivery;
    }
    if (isRaster(format)) {
        if (!options_.reader) {
            delivery.files.push_back(
                write(saving, document.data, base, DocumentFormat::fileExtension(format), document.deliveryInterrupted));
            delivery.notes.push_back("No way to turn raster pages into images here; saved it as it arrived.");
            return delivery;
        }
        delivery.files = savePages(
            [&](const PageRenderer::PageFiles& pages) { options_.reader->rasterPageFiles(document.data, pages); }, base,
            document.deliveryInterrupted, saving);
        return delivery;
    }
    if (format == "application/pdf") {
        // The photo is found, and written into a file staged in the folder, outside this process.
        std::optional<StagedFile> photoFile;
        const std::optional<DocumentReader::Photo> photo =
            options_.reader ? namingFailure("the photo", saving.path, [&] {
                return options_.reader->singlePhoto(document.data, [&](const std::string& ext) {
                    photoFile.reset();
                    photoFile.emplace(saving.folder.get(), saving.path, ext, options_.fileMode);
                    return photoFile->writer();
                });
            })
                            : std::nullopt;
        if (photo && photoFile) {
            const std::string size = std::to_string(photo->pixelWidth) + "x" + std::to_string(photo->pixelHeight);
            delivery.files.push_back(place(saving, *photoFile, base, photo->jpeg ? "jpg" : "png",
                                           document.deliveryInterrupted));
            delivery.notes.push_back(photo->jpeg ? "Saved the original " + size + " JPEG from the PDF."
                                                 : "Saved the original " + size + " image from the PDF as PNG.");
            return delivery;
        }
        if (!options_.renderer) {
            delivery.files.push_back(write(saving, document.data, base, "pdf", document.deliveryInterrupted));
            delivery.notes.push_back("No way to turn pages into images here; saved the PDF.");
            return delivery;
        }
        delivery.files = savePages(
            [&](const PageRenderer::PageFiles& pages) {
                options_.renderer->renderPageFiles(document.data, options_.resolution, pages);
            },
            base, document.deliveryInterrupted, saving);
        if (delivery.files.empty()) throw RenderError::noPages();
        const auto dpi = static_cast<int64_t>(std::trunc(options_.resolution));
        delivery.notes.push_back("Saved " + plural(static_cast<int64_t>(delivery.files.size()), "page") +
                                 " as PNG at " + std::to_string(dpi) + " dpi.");
        return delivery;
    }
    delivery.files.push_back(
        write(saving, document.data, base, DocumentFormat::fileExtension(format), document.deliveryInterrupted));
    delivery.notes.push_back(format + " is not a picture or a PDF; saved it as it arrived.");
    return delivery;
}

std::optional<fs::path> FolderDestination::earlierSave(
    Saving& saving, const std::string& base, const std::string& ext,
    const std::function<bool(const std::string&)>& holdsTheseBytes) const {
    // The names are taken in order, so an earlier save of these bytes took one before the first free name. Such a
    // file is that save's, not this one's: it is reported, never removed by this save.
    for (int n = 1; n <= kMaxNameNumber; ++n) {
        const std::string taken = numberedName(base, ext, n);
        struct stat info {};
        if (::fstatat(saving.folder.get(), taken.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            break;
        }
        if (holdsTheseBytes(taken)) return saving.path / taken;
    }
    return std::nullopt;
}

fs::path FolderDestination::write(Saving& saving, std::span<const uint8_t> data, const std::string& base,
                                  const std::string& ext, bool mayBeSaved, const std::optional<fs::path>& source) const {
    const int folder = saving.folder.get();
    const auto nameFor = [&](int n) { return numberedName(base, ext, n); };
    if (mayBeSaved) {
        if (auto earlier = earlierSave(saving, base, ext, [&](const std::string& name) {
                return holdsExactly(folder, name, data);
            })) {
            return *earlier;
        }
    }
    // An orderly stop cuts a save between two files: what it wrote is removed, and the document is saved whole at
    // the next start.
    if (ServiceStop::underway()) throw ServiceStopping();
    const std::string hidden = ".tarnix-" + UUID::random().uuidString() + "." + ext + ".partial";
    const fs::path hiddenPath = saving.path / hidden;
    const struct stat written = namingFailure(nameFor(1), saving.path, [&] {
        return source ? copyNewFile(folder, hidden, hiddenPath, *source, data, options_.fileMode)
                      : writeNewFile(folder, hidden, hiddenPath, data, options_.fileMode);
    });
    // The attempt notes each name before the file takes it, so that an attempt cut short removes what it wrote,
    // and only that (the file's identity goes with the name: device, inode, size, modification time).
    DeliveryProgress* const progress = DeliveryProgress::current();
    int failure = 0;
    fs::path target;
    for (int n = 1; n <= kMaxNameNumber; ++n) {
        const std::string name = nameFor(n);
        target = saving.path / name;
        if (progress) {
            try {
                progress->placing(target, saving.folderInfo, written);
            } catch (...) {
                ::unlinkat(folder, hidden.c_str(), 0);
                throw;
            }
        }
        failure = moveWithoutReplacing(folder, hidden, name);
        if (failure == 0) {
            saving.named(name, written);
            return target;
        }
        if (failure != EEXIST) break;
    }
    ::unlinkat(folder, hidden.c_str(), 0);
    throwFileError("cannot move into place", target, failure);
}

fs::path FolderDestination::place(Saving& saving, StagedFile& file, const std::string& base, const std::string& ext,
                                  bool mayBeSaved) const {
    const auto nameFor = [&](int n) { return numberedName(base, ext, n); };
    if (mayBeSaved) {
        if (auto earlier = earlierSave(saving, base, ext, [&](const std::string& name) { return file.sameAs(name); })) {
            return *earlier;
        }
    }
    if (ServiceStop::underway()) throw ServiceStopping();
    // The attempt notes each name before the file takes it, so that an attempt cut short removes what it wrote,
    // and only that (the file's identity goes with the name: device, inode, size, modification time).
    DeliveryProgress* const progress = DeliveryProgress::current();
    const struct stat written = file.identity();
    int failure = 0;
    fs::path target;
    for (int n = 1; n <= kMaxNameNumber; ++n) {
        const std::string name = nameFor(n);
        target = saving.path / name;
        if (progress) progress->placing(target, saving.folderInfo, written);
        failure = file.place(name);
        if (failure == 0) {
            saving.named(name, written);
            return target;
        }
        if (failure != EEXIST) break;
    }
    throwFileError("cannot move into place", target, failure);
}

int64_t FolderDestination::removeLeftovers(const fs::path& folder) {
    // The folder may belong to another account: it is opened without following a link, and every entry is
    // looked at and removed relative to that descriptor, so that a link swapped in never leads elsewhere.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) return 0;
    const int listed = ::dup(directory.get());
    if (listed < 0) return 0;
    DIR* stream = ::fdopendir(listed);
    if (stream == nullptr) {
        ::close(listed);
        return 0;
    }
    std::vector<std::string> names;
    size_t seen = 0;
    while (const dirent* entry = ::readdir(stream)) {
        // A hostile folder may hold millions of names; the ones past this bound wait for the next start.
        if (++seen > kMaxLeftoverScan) break;
        const std::string name = entry->d_name;
        if (isLeftoverName(name)) names.push_back(name);
    }
    ::closedir(stream);
    int64_t removed = 0;
    for (const std::string& name : names) {
        struct stat info {};
        if (::fstatat(directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only plain files of the service's own: a link or a folder under such a name is someone else's.
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
        if (::unlinkat(directory.get(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

bool FolderDestination::isLeftoverName(std::string_view name) {
    // ".tarnix-" + a UUID's 36 characters + "." + extension + ".partial", as write() makes them.
    static constexpr std::string_view kPrefix = ".tarnix-";
    static constexpr std::string_view kSuffix = ".partial";
    static constexpr size_t kUUIDLength = 36;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    if (name.size() < kPrefix.size() + kUUIDLength + 1 + kSuffix.size()) return false;
    const std::string_view uuid = name.substr(kPrefix.size(), kUUIDLength);
    for (size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    const std::string_view rest = name.substr(kPrefix.size() + kUUIDLength);
    if (rest.size() <= 1 + kSuffix.size() || rest.front() != '.') return false;
    const std::string_view ext = rest.substr(1, rest.size() - 1 - kSuffix.size());
    return std::all_of(ext.begin(), ext.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string FolderDestination::pageName(const std::string& base, int64_t number, int64_t pageCount, const std::string& ext) {
    if (pageCount == 1) return base;
    const size_t width = std::to_string(pageCount).size();
    std::string digits = std::to_string(number);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    const std::string suffix = " - page " + digits;
    return fittedBase(base, suffix.size() + kLongestNumber.size() + 1 + ext.size()) + suffix;
}

}  // namespace tarnix
