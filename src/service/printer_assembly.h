// The virtual printers of the settings made into running printers: each with its UUID, fixed description,
// destination, spool and archive folders, registered with the router; and the check for spool and combine
// folders that belong to no running printer any more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delivery/text_layer.h"
#include "printer/destination.h"
#include "printer/job_log.h"
#include "printer/printer_router.h"
#include "printer/virtual_printer.h"
#include "service/service_context.h"
#include "settings/virtual_printer_spec.h"

namespace tarnix {

class PrinterUUIDFiles;

// What start-up has made by the time the printers are assembled.
struct PrinterAssemblyPlaces {
    // The host and port of printers' URLs when a request names none.
    std::string fallbackHostAndPort;
    std::shared_ptr<JobLog> log;
    std::shared_ptr<PrinterRouter> router;
    // The destination of a printer that delivers through its owner's outbox (the system service); absent or
    // returning null: the entry's own folder destination.
    std::function<std::shared_ptr<Destination>(const VirtualPrinterSpec&)> outboxDestination;
    // Adds searchable text for the entries that ask for it; absent when this computer has no trained data, and
    // those entries then note on every saved PDF that it could not be made searchable.
    std::shared_ptr<TextRecognizer> textRecognizer;
};

// One running virtual printer and the entry it was made from.
struct AssembledPrinter {
    VirtualPrinterSpec entry;
    std::shared_ptr<VirtualPrinter> printer;
};

// Margins every virtual printer offers, in hundredths of a millimetre: borderless and a quarter inch.
inline constexpr int32_t kVirtualPrinterMargins[] = {0, 635};
inline constexpr int32_t kVirtualPrinterDefaultMargin = 635;
inline constexpr int32_t kVirtualPrinterResolution = 300;

// The folder a virtual printer saves into: the entry's folder with "~" as the home folder of the account the
// process runs as, else the default save folder.
std::filesystem::path folderFor(const VirtualPrinterSpec& entry, const std::filesystem::path& defaultFolder,
                                bool system);

// The name of the spool, archive and combine folders of the printer at this resource path.
std::string printerFolderName(const std::string& resourcePath);

// Makes one printer per entry, in order, at the matching path of `resourcePaths`: registers it with the router
// and adds its UUID in lower case to `ownUUIDs`. Never fails: what could stop it (a folder that cannot be
// made) was checked before.
std::vector<AssembledPrinter> assembleVirtualPrinters(const std::vector<VirtualPrinterSpec>& entries,
                                                      const std::vector<std::string>& resourcePaths,
                                                      const ServiceContext& context,
                                                      const PrinterAssemblyPlaces& places, PrinterUUIDFiles& uuids,
                                                      std::vector<std::string>& ownUUIDs);

// Brings back what an earlier run left in the printer's spool (VirtualPrinter::recoverSpool) and returns how
// many of those documents are now being delivered; documents held again wait for their release and are not
// counted. Start-up calls it before anything else can hold or release the printer's jobs.
int64_t recoverForDelivery(VirtualPrinter& printer);

// The folders below the spool and combine roots that no running printer owns (names beginning with "." or
// "printers_" are never looked at). A folder still holding documents is kept and named in a note that counts
// the documents alone; one that holds nothing but hidden files, ".json" records and delivery markers is emptied
// file by file and removed. A folder that cannot
// be listed, or that holds a folder, is left as it is. Returns the note lines, in order.
std::vector<std::string> removeLeftoverFolders(const std::vector<AssembledPrinter>& printers,
                                               const std::filesystem::path& spoolRoot,
                                               const std::filesystem::path& combineRoot);

}  // namespace tarnix
