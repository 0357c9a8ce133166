// Keeps the computer's CUPS queues shared: one printer per shared queue and per configured pool, registered in
// the router at its plan entry's path and advertised, brought in line with what CUPS lists at every refresh.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access/certificate_trust.h"
#include "cups/cups_client.h"
#include "cups/readiness.h"
#include "cups/sharing_plan.h"
#include "delivery/document_reader.h"
#include "printer/bonjour_record.h"
#include "printer/job_log.h"
#include "printer/printer_router.h"
#include "printer/uuid.h"
#include "printer/virtual_printer.h"
#include "settings/pool_spec.h"

namespace tarnix {

class QueueSharing final : public std::enable_shared_from_this<QueueSharing> {
public:
    struct Changes {
        std::vector<std::string> added = {};
        std::vector<std::string> removed = {};
        std::vector<std::string> replaced = {};
        bool isEmpty() const { return added.empty() && removed.empty() && replaced.empty(); }
        bool operator==(const Changes&) const = default;
    };

    struct Hooks {
        // The same UUID for the same queue name in every run.
        std::function<UUID(const CUPSQueue&)> uuid;
        // Registers the record under the key (the printer's resource path), or updates the registration there.
        std::function<void(const BonjourRecord&, const std::string&)> advertise;
        // Removes the registrations under the key.
        std::function<void(const std::string&)> withdraw;
    };

    // What the settings say about sharing; fixed for the manager's life.
    struct Settings {
        std::optional<std::filesystem::path> spoolRoot = std::nullopt;
        std::optional<std::filesystem::path> archiveRoot = std::nullopt;
        bool requiresPassword = false;
        // Lower-case keys of printers that hold their jobs until released.
        std::set<std::string> holdQueues = {};
        // Lower-case queue name -> its backup queue's name.
        std::map<std::string, std::string> fallbacks = {};
        // Lower-case queue name -> the printer's address.
        std::map<std::string, std::string> direct = {};
        std::vector<PoolSpec> pools = {};
        // The trust in printers' certificates of direct addresses; the process-wide store when null.
        CertificateTrust* trust = nullptr;
        // Asks about the shared printers' forwarded jobs until they end; none when null.
        std::shared_ptr<RemoteJobWatch> watch = nullptr;
        // Turns raster and JPEG into PDF, outside the service, for queues and printers that cannot take them.
        std::shared_ptr<DocumentReader> reader = nullptr;
    };

    // Seconds a direct printer waits for an answer.
    static constexpr int kDirectTimeout = 10;
    // A pool's key is this and its name: CUPS queue names have no ":", so no queue's key is ever a pool's.
    static constexpr std::string_view kPoolKeyPrefix = "pool:";

    // How people are shown a shared printer's key: a queue by its name, a pool as "pool " and the name the
    // settings give it (a CUPS queue name never holds a blank, so neither is taken for the other).
    static std::string shownName(const std::string& key);

    QueueSharing(CUPSClient cups, std::shared_ptr<PrinterRouter> router, SharingPlan::Rules rules,
                 std::shared_ptr<JobLog> log, std::string fallbackHostAndPort, Hooks hooks, Settings settings);

    // Replaces the names of this computer before the next refresh; called only by the sharing thread.
    void setLocalHostNames(std::set<std::string> names);

    // Asks CUPS for its queues and brings the shared printers in line. Throws the CUPS client's error when the
    // queues cannot be listed; nothing changes then.
    Changes refresh();
    // The shared printers by key.
    std::map<std::string, std::shared_ptr<VirtualPrinter>> printers() const;

    // What views read (the control channel's lists, the status) is what the last refresh or stop left: it never
    // waits for a refresh under way, which may wait on CUPS or a printer that does not answer.
    std::optional<SharingPlan> lastPlan() const;
    // The plan entries of the printers shared now, queues and pools alike: the last plan's in its order, then the
    // pools' in the order of their paths.
    std::vector<SharingPlan::Entry> sharedEntries() const;
    // Printers taken down while they held jobs (their queue went away, or sharing stopped), whose held jobs
    // have neither been cancelled nor come back with their path; in order of their paths. Their documents
    // stay in the spool, and the printer that is next shared at the same path takes them over.
    std::vector<std::shared_ptr<VirtualPrinter>> retired() const;
    // Takes every shared printer down.
    void stop();

private:
    struct Shared {
        SharingPlan::Entry entry;
        std::shared_ptr<VirtualPrinter> printer;
        std::vector<CUPSQueue> members;
    };
    struct Wanted {
        SharingPlan::Entry entry;
        std::vector<CUPSQueue> members;
    };
    struct Reached {
        std::shared_ptr<ForwardingMember> destination;
        std::vector<std::string> formats;
    };

    std::vector<Wanted> poolEntries(const std::vector<CUPSQueue>& queues, const SharingPlan& plan,
                                    const SharingPlan::Rules& rules) const;
    std::shared_ptr<VirtualPrinter> makePrinter(const SharingPlan::Entry& entry, const std::vector<CUPSQueue>& queues,
                                                const std::vector<CUPSQueue>& members, uint16_t port);
    std::shared_ptr<VirtualPrinter> makePrinter(const SharingPlan::Entry& entry,
                                                std::shared_ptr<Destination> destination,
                                                std::vector<std::string> formats, uint16_t port);
    Reached reach(const CUPSQueue& queue);
    BonjourRecord record(const VirtualPrinter& printer) const;
    // Removes the printer from the router only while the router still holds that very printer there.
    void takeDown(const std::shared_ptr<VirtualPrinter>& printer, const std::string& path);
    // Keeps a printer that was taken down while it held jobs, so that they stay in sight and can be cancelled.
    void retire(const std::shared_ptr<VirtualPrinter>& printer, const std::string& path);

    const CUPSClient cups_;
    const std::shared_ptr<PrinterRouter> router_;
    const std::shared_ptr<JobLog> log_;
    const std::string fallbackHostAndPort_;
    const Hooks hooks_;
    const Settings settings_;

    // Copies what the views read into published_; lock_ must be held.
    void publishLocked();
    // Publishes when it goes, with lock_ held.
    struct Publishing {
        QueueSharing& sharing;
        ~Publishing() { sharing.publishLocked(); }
    };

    mutable std::mutex lock_;  // guards rules_, shared_, retired_, recovered_ and lastPlan_
    SharingPlan::Rules rules_;
    std::map<std::string, Shared> shared_;
    // Printers taken down with held jobs, by resource path.
    std::map<std::string, std::shared_ptr<VirtualPrinter>> retired_;
    // Resource paths whose spool has been recovered while their printer is shared.
    std::set<std::string> recovered_;
    std::optional<SharingPlan> lastPlan_;

    struct Published {
        std::optional<SharingPlan> plan;
        std::vector<SharingPlan::Entry> shared;
        std::map<std::string, std::shared_ptr<VirtualPrinter>> retired;
    };
    // Guards published_; a leaf, taken inside lock_ or alone.
    mutable std::mutex publishedLock_;
    Published published_;
};

}  // namespace tarnix
