// The service's side of the control channel: every request of a caller on the control socket is answered here,
// under the permission model (administrators and the service's own account may do everything; the owner of a
// virtual printer may see and act on that printer's jobs and kept documents and read the settings without the
// password hash; anyone may ask hello, status, printers and restartForUpdate). The controller reaches the
// running service only through what start-up hands it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "control/admin_unlock.h"
#include "control/control_protocol.h"
#include "control/control_server.h"
#include "settings/service_configuration.h"
#include "settings/virtual_printer_spec.h"

namespace tarnix {

class CertificateTrust;
class PrinterRouter;
class VirtualPrinter;

// The CUPS queues as the sharing manager last planned them, in the form the printer list shows.
struct SharingListing {
    std::vector<PrinterList::Shared> shared;
    std::vector<PrinterList::Skipped> skipped;
    // Why asking CUPS for its queues failed last, while CUPS sharing is on.
    std::optional<std::string> error;
};

// The folder of kept documents as the controller reads it: listing, finding one document, pictures.
class KeptDocuments {
public:
    using Visible = std::function<bool(const std::optional<std::string>& printerPath)>;

    virtual ~KeptDocuments() = default;

    // The documents below `root`, newest first, at most `limit`, those matching `query` when one is given, each
    // in its JSON form. `printers` maps an archive folder's name to the printer path it belongs to; `visible`
    // gets that path (absent for a folder of no printer) and says whether the caller may see the document.
    virtual std::vector<json::Value> items(const std::filesystem::path& root,
                                           const std::map<std::string, std::string>& printers,
                                           const std::optional<std::string>& query, int64_t limit,
                                           const Visible& visible) = 0;
    // The kept file of an item id; absent when there is none (or the id would lead out of the archive).
    virtual std::optional<std::filesystem::path> file(const std::string& item, const std::filesystem::path& root) = 0;
    // The archive folder (printer) part of an item id.
    virtual std::string folder(const std::string& item) = 0;
    // A PNG picture of the file, at most `pixels` on its longer side. Throws with a describable error.
    virtual Bytes thumbnail(const std::filesystem::path& file, int pixels) = 0;
};

// A request the caller may not make; the text is the finished refusal sentence.
class ControlRefusal : public Error {
public:
    using Error::Error;
};

class ServiceController final : public std::enable_shared_from_this<ServiceController> {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Facts start-up fixes.
    struct Environment {
        std::string serviceVersion;
        std::optional<std::string> serviceBuild;
        bool system = false;
        uint16_t port = 0;
        std::filesystem::path settingsURL;
        std::vector<std::string> fixedByCommandLine;
        std::filesystem::path archiveRoot;
        // Below 1: nothing is kept.
        int64_t keepDays = 0;
        // How long a release waits, in seconds, for what holding printers (combining ones) save, so that its
        // answer can say when that failed; below the client's wait for an answer. One that takes longer is
        // answered as started, and its end is in the printer's state and history.
        double releaseWait = 20;
    };

    // The service's hooks; each may be called from any thread.
    struct Callbacks {
        // The status record in its JSON form, built fresh.
        std::function<json::Value()> status;
        std::function<SharingListing()> sharing;
        // One line summing a printer entry up.
        std::function<std::string(const VirtualPrinterSpec&)> describe;
        // Restart to apply saved settings; need not return.
        std::function<void()> apply;
        std::function<std::optional<RemoteAccessInfo>()> remote;
        // The build installed on disk now, when known.
        std::function<std::optional<std::string>()> installedBuild;
        std::function<void()> restartForUpdate;
        // Shared printers taken down while they held jobs (their queue went away). Their held jobs are listed
        // with the others and may be cancelled, but not released: the queue they would go to is gone.
        std::function<std::vector<std::shared_ptr<VirtualPrinter>>()> retired;
    };

    // A running virtual printer: its settings entry, the path it answers on and the printer itself. Owners are
    // given rights over this printer object, never over whatever else answers at a path.
    struct VirtualPrinterEntry {
        VirtualPrinterSpec entry;
        std::string path;
        std::shared_ptr<VirtualPrinter> printer;
    };

    ServiceController(Environment environment, ServiceConfiguration settings, std::shared_ptr<PrinterRouter> router,
                      std::vector<VirtualPrinterEntry> virtualPrinters, Callbacks callbacks, uint32_t serviceUID,
                      CertificateTrust& trust, std::shared_ptr<KeptDocuments> keptDocuments);

    // Answers one request; never throws.
    ControlResponse handle(const ControlRequest& request, const ControlPeer& caller);

    // The caller as an administrator's unlock makes it: a promoted copy when polkit says the calling process
    // holds the settings right. A check that succeeded is remembered for 15 s for the same process.
    ControlPeer unlocked(const ControlPeer& caller, const std::optional<Bytes>& form, TimePoint now);

    // The resource paths of the virtual printers the caller owns. Owners are compared by user id, so that a
    // name that is only digits never matches an account without a name.
    std::set<std::string> ownedPaths(const ControlPeer& caller) const;
    // The virtual printers the caller owns, as objects.
    std::set<const VirtualPrinter*> ownedPrinters(const ControlPeer& caller) const;

    PrinterList printers() const;

    // Completes and checks settings a caller sent (version 1; the owner filled in on the system service; the
    // running printers' paths pinned). Throws ServiceConfiguration::Problem.
    ServiceConfiguration prepare(ServiceConfiguration settings, const ControlPeer& caller) const;
    // Writes the settings file (its previous content kept as ".previous"); both are made with their final mode,
    // 0600 for a per-user service and 0640 for the system service, since the file holds the password hash.
    // Throws with a describable error; the old file then stays.
    void save(const ServiceConfiguration& settings) const;

    // --- Hooks, set once after construction, before the control server starts ---

    // The user id of an account name; absent when there is no such account.
    std::function<std::optional<uid_t>(const std::string&)> accountUID;
    // Asks whether the caller holds the settings right (the administrator unlock); absent: nobody is unlocked.
    std::function<std::optional<AdminUnlock>(const Bytes& form, const ControlPeer& caller)> checkUnlock;
    // Runs work a moment later on a thread of its own (the restarts after an answer); tests replace it.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> schedule;
    // The clock of the unlock's memory; tests replace it.
    std::function<TimePoint()> now;

private:
    // The printers a caller may act on: every one for a privileged caller, else those it owns.
    struct AllowedPrinters {
        bool all = false;
        std::set<const VirtualPrinter*> printers;
        bool allows(const VirtualPrinter* printer) const { return all || (printer && printers.contains(printer)); }
    };

    bool privileged(const ControlPeer& caller) const;
    // The printers the caller may act on; throws ControlRefusal with `refusal` when that is none.
    AllowedPrinters allowedPrinters(const ControlPeer& caller, const char* refusal) const;
    // The running virtual printers whose owner is the caller.
    std::vector<const VirtualPrinterEntry*> ownedEntries(const ControlPeer& caller) const;
    // The router's printers, then the retired ones whose path no running printer has taken.
    std::vector<std::shared_ptr<VirtualPrinter>> printersWithRetired() const;
    ServiceConfiguration currentSettings() const;
    SettingsSnapshot snapshot(ServiceConfiguration settings, std::optional<std::string> rejected) const;

    ControlResponse jobs(const ControlRequest& request, const ControlPeer& caller) const;
    ControlResponse getSettings(const ControlPeer& caller) const;
    ControlResponse setSettings(const ControlRequest& request, const ControlPeer& caller);
    ControlResponse emptyArchive() const;
    ControlResponse restartForUpdate();
    ControlResponse release(const ControlRequest& request, const ControlPeer& caller) const;
    ControlResponse cancelHeld(const ControlRequest& request, const ControlPeer& caller) const;
    ControlResponse history(const ControlRequest& request, const ControlPeer& caller) const;
    ControlResponse trustCertificate(const ControlRequest& request, const ControlPeer& caller);

    const Environment environment_;
    const std::shared_ptr<PrinterRouter> router_;
    const std::vector<VirtualPrinterEntry> virtualPrinters_;
    const Callbacks callbacks_;
    const uint32_t serviceUID_;
    CertificateTrust& trust_;
    const std::shared_ptr<KeptDocuments> keptDocuments_;

    // The one remembered unlock: the process it was granted to, and when it was checked.
    struct RememberedUnlock {
        int32_t pid = 0;
        uint64_t processStart = 0;
        uint32_t uid = 0;
        AdminUnlock unlock;
        TimePoint checkedAt;
    };

    mutable std::mutex mutex_;
    ServiceConfiguration settings_;
    std::optional<RememberedUnlock> lastUnlock_;
};

}  // namespace tarnix
