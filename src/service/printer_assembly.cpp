// Virtual printer assembly and the leftover-folder check of start-up.
#include "service/printer_assembly.h"

#include <algorithm>
#include <set>
#include <variant>
#include <system_error>
#include <utility>

#include "common/concurrent_queue.h"
#include "common/console.h"
#include "delivery/combining_destination.h"
#include "delivery/folder_destination.h"
#include "service/printer_uuid_files.h"
#include "platform/process_runner.h"
#include "printer/printer_configuration.h"
#include "printer/spool_files.h"
#include "printer/uuid.h"
#include "rendering/helper_document_reader.h"
#include "rendering/poppler_renderer.h"
#include "service/service_options.h"
#include "settings/sharing_names.h"

namespace tarnix {

namespace {

namespace fs = std::filesystem;

constexpr double kSecondsPerMinute = 60;
// A printer that no longer combines saves its leftovers at once; the window only matters if that fails.
constexpr double kLeftoverWindow = 3600;

constexpr std::string_view kRecordSuffix = ".json";

// The names in a folder, or absent when it cannot be listed completely (missing, not a folder, unreadable, or an
// error part way through): a partial listing must never pass for an empty folder.
std::optional<std::vector<fs::directory_entry>> listing(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::nullopt;
        entries.push_back(*it);
    }
    if (error) return std::nullopt;
    return entries;
}

// What stands beside a document without being one: hidden files, ".json" records, the marker of a delivery that
// had begun (earlier builds) and the journal of what an attempt wrote.
bool isRecordOrHidden(const std::string& name) {
    return name.starts_with('.') || name.ends_with(kRecordSuffix) || name.ends_with(SpoolFiles::kDeliveryMarkerSuffix) ||
           name.ends_with(SpoolFiles::kAttemptJournalSuffix);
}

// One root's leftovers: the note of a folder that still holds documents, or the folder emptied of its records
// and removed.
void checkRoot(const fs::path& root, const std::string& label, const std::set<std::string>& known,
               std::vector<std::string>& notes) {
    const auto entries = listing(root);
    if (!entries) return;
    for (const fs::directory_entry& entry : *entries) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with('.') || known.contains(name) || sharing::isSharedPrinterFolder(name)) continue;
        // Only a real folder is looked into: a link may point anywhere, and a plain file is nobody's spool.
        std::error_code error;
        if (!entry.is_directory(error) || entry.is_symlink(error)) continue;
        const auto inside = listing(entry.path());
        if (!inside) continue;
        int64_t documents = 0;
        bool removable = true;
        for (const fs::directory_entry& file : *inside) {
            if (!isRecordOrHidden(file.path().filename().string())) {
                ++documents;
                continue;
            }
            // Records are files; anything else among them is not ours to take away.
            std::error_code statusError;
            if (!file.is_regular_file(statusError) && !file.is_symlink(statusError)) removable = false;
        }
        if (documents > 0) {
            notes.push_back("Note: " + std::to_string(documents) + " document(s) " + label +
                            " by a printer that was removed are kept in " + entry.path().string());
            continue;
        }
        if (!removable) continue;
        // File by file, then the folder, which is only removed once it is empty: never everything below it.
        for (const fs::directory_entry& file : *inside) {
            std::error_code ignored;
            fs::remove(file.path(), ignored);
        }
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
    }
}

// What a printer that no longer combines had collected to combine is saved now, on the global queue, through the
// printer's own destination; the folder goes once it is empty.
void saveLeftoverCombine(const std::shared_ptr<VirtualPrinter>& printer, const std::shared_ptr<Destination>& saving,
                         const fs::path& folder, const std::string& name, const std::shared_ptr<DocumentReader>& reader) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return;
    auto leftover = CombiningDestination::make(saving, folder, kLeftoverWindow, name, reader);
    const int64_t held = leftover->heldCount();
    // With nothing held, the list of what was combined has nothing left to recognise: the printer no longer
    // combines.
    const auto removeFolder = [folder] {
        std::error_code ignored;
        fs::remove(folder / CombiningDestination::kCombinedList, ignored);
        fs::remove(folder, ignored);
    };
    if (held < 1) {
        removeFolder();
        return;
    }
    console::line(name + ": saving " + std::to_string(held) +
                  " document(s) collected to combine before Combine was turned off");
    ConcurrentQueue::global().async([weak = std::weak_ptr(printer), leftover, removeFolder] {
        if (const auto running = weak.lock()) {
            std::optional<Delivery> delivery;
            std::exception_ptr failure;
            try {
                delivery = leftover->release();
            } catch (...) {
                failure = std::current_exception();
            }
            running->logRelease(delivery, failure, false);
        }
        if (leftover->heldCount() == 0) removeFolder();
    });
}

UUID uuidFor(size_t position, const VirtualPrinterSpec& entry, const ServiceContext& context,
             PrinterUUIDFiles& uuids) {
    if (position == 0 && context.uuidOption) {
        if (auto given = UUID::parse(*context.uuidOption)) return *given;
    }
    return uuids.persistentUUID(entry.name);
}

}  // namespace

fs::path folderFor(const VirtualPrinterSpec& entry, const fs::path& defaultFolder, bool system) {
    if (entry.folder) return expandTilde(*entry.folder, system);
    return defaultFolder;
}

std::string printerFolderName(const std::string& resourcePath) { return sharing::printerFolder(resourcePath); }

std::vector<AssembledPrinter> assembleVirtualPrinters(const std::vector<VirtualPrinterSpec>& entries,
                                                      const std::vector<std::string>& resourcePaths,
                                                      const ServiceContext& context,
                                                      const PrinterAssemblyPlaces& places, PrinterUUIDFiles& uuids,
                                                      std::vector<std::string>& ownUUIDs) {
    std::vector<AssembledPrinter> printers;
    // Every reading of what a document holds (pages counted, single photos, raster converted, combines merged)
    // is the render helper's, never the service's.
    const std::shared_ptr<DocumentReader> reader = std::make_shared<HelperDocumentReader>();
    for (size_t i = 0; i < entries.size() && i < resourcePaths.size(); ++i) {
        const VirtualPrinterSpec& entry = entries[i];
        const std::string& path = resourcePaths[i];
        const UUID uuid = uuidFor(i, entry, context, uuids);

        PrinterConfiguration config(
            entry.name, uuid, entry.location.value_or(context.location), entry.modelName(), path, context.port,
            context.formats, MediaSize::standard, entry.media.value_or(context.media),
            std::vector<int32_t>(std::begin(kVirtualPrinterMargins), std::end(kVirtualPrinterMargins)),
            kVirtualPrinterDefaultMargin, true, kVirtualPrinterResolution);
        config.requiresPassword = context.requiresPassword;
        ownUUIDs.push_back(uuid.lowercaseString());

        std::shared_ptr<Destination> destination;
        if (places.outboxDestination) destination = places.outboxDestination(entry);
        if (!destination) {
            const fs::path saveFolder = folderFor(entry, context.defaultFolder, context.system);
            // What a save cut short by a stop of the service left; nothing saves into the folder yet.
            FolderDestination::removeLeftovers(saveFolder);
            destination = entry.destination(saveFolder, std::make_shared<ProcessRunner>(),
                                            PageRenderers::platformDefault(), places.textRecognizer, reader);
        }

        const std::string folderName = printerFolderName(path);
        const fs::path combineFolder = context.combineRoot() / folderName;
        const std::shared_ptr<Destination> saving = destination;
        std::shared_ptr<CombiningDestination> combining;
        if (entry.combineMinutes && *entry.combineMinutes > 0) {
            combining = CombiningDestination::make(saving, combineFolder,
                                                   static_cast<double>(*entry.combineMinutes) * kSecondsPerMinute,
                                                   entry.name, reader);
            destination = combining;
        }
        VirtualPrinter::Options options;
        options.fallbackHostAndPort = places.fallbackHostAndPort;
        options.jobNumbers = JobNumbers::shared();
        options.firstJobID = 1;
        options.spool = context.spoolRoot() / folderName;
        if (context.keepDays > 0) options.archive = context.archiveRoot() / folderName;
        options.failedArchive = context.archiveRoot() / folderName;
        options.holdJobs = entry.hold == true;
        options.countPDFPages = [reader](std::span<const uint8_t> pdf) { return reader->pageCount(pdf); };
        auto printer = std::make_shared<VirtualPrinter>(std::move(config), std::move(destination), places.log,
                                                        std::move(options));
        if (places.router) places.router->add(printer);
        if (combining) {
            // The timer's combines are logged by the printer while it exists.
            combining->setOnAutomaticRelease([weak = std::weak_ptr(printer)](const CombiningDestination::Outcome& outcome) {
                const auto running = weak.lock();
                if (!running) return;
                if (const auto* delivery = std::get_if<Delivery>(&outcome)) {
                    running->logRelease(*delivery, nullptr, true);
                } else {
                    running->logRelease(std::nullopt, std::get<std::exception_ptr>(outcome), true);
                }
            });
        } else {
            saveLeftoverCombine(printer, saving, combineFolder, entry.name, reader);
        }
        printers.push_back({entry, std::move(printer)});
    }
    return printers;
}

int64_t recoverForDelivery(VirtualPrinter& printer) {
    // Nothing else reaches the printer yet while start-up recovers its spool, so the held jobs it gained are
    // the recovered documents held again.
    const int64_t heldBefore = printer.heldJobCount();
    const int64_t recovered = printer.recoverSpool();
    const int64_t heldAgain = std::max<int64_t>(0, printer.heldJobCount() - heldBefore);
    return std::max<int64_t>(0, recovered - heldAgain);
}

std::vector<std::string> removeLeftoverFolders(const std::vector<AssembledPrinter>& printers,
                                               const fs::path& spoolRoot, const fs::path& combineRoot) {
    std::set<std::string> known;
    for (const AssembledPrinter& assembled : printers) {
        known.insert(printerFolderName(assembled.printer->config().resourcePath));
    }
    std::vector<std::string> notes;
    checkRoot(spoolRoot, "waiting to be delivered", known, notes);
    checkRoot(combineRoot, "collected to combine", known, notes);
    return notes;
}

}  // namespace tarnix
