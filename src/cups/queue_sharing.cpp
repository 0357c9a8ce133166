// Bringing the shared printers in line with the queues CUPS lists.
#include "cups/queue_sharing.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "cups/cups_destination.h"
#include "cups/direct_printer_destination.h"
#include "cups/fallback_destination.h"
#include "cups/pool_destination.h"
#include "settings/sharing_names.h"
#include "settings/unicode_text.h"

namespace tarnix {

namespace {

// Queue names are looked up as start-up lower-cased the settings' keys: in full Unicode, so that "BÜRO" in the
// settings finds the queue "Büro" as "OFFICE" finds "office".
std::string lowercased(std::string_view text) { return unicode::lowercased(text); }

bool equalIgnoringCase(std::string_view a, std::string_view b) { return lowercased(a) == lowercased(b); }

constexpr int32_t kMarginNone = 0;
constexpr int32_t kMarginDefault = 635;
constexpr int32_t kResolution = 300;

}  // namespace

QueueSharing::QueueSharing(CUPSClient cups, std::shared_ptr<PrinterRouter> router, SharingPlan::Rules rules,
                           std::shared_ptr<JobLog> log, std::string fallbackHostAndPort, Hooks hooks,
                           Settings settings)
    : cups_(std::move(cups)),
      router_(std::move(router)),
      log_(std::move(log)),
      fallbackHostAndPort_(std::move(fallbackHostAndPort)),
      hooks_(std::move(hooks)),
      settings_(std::move(settings)),
      rules_(std::move(rules)) {}

void QueueSharing::setLocalHostNames(std::set<std::string> names) {
    std::lock_guard guard(lock_);
    rules_.localHostNames = std::move(names);
}

std::map<std::string, std::shared_ptr<VirtualPrinter>> QueueSharing::printers() const {
    std::lock_guard guard(lock_);
    std::map<std::string, std::shared_ptr<VirtualPrinter>> copy;
    for (const auto& [key, shared] : shared_) copy.emplace(key, shared.printer);
    return copy;
}

std::optional<SharingPlan> QueueSharing::lastPlan() const {
    std::lock_guard guard(publishedLock_);
    return published_.plan;
}

std::vector<SharingPlan::Entry> QueueSharing::sharedEntries() const {
    std::lock_guard guard(publishedLock_);
    return published_.shared;
}

void QueueSharing::publishLocked() {
    Published published{.plan = lastPlan_, .shared = {}, .retired = retired_};
    std::set<std::string> listed;
    if (lastPlan_) {
        for (const auto& entry : lastPlan_->entries) {
            auto found = shared_.find(entry.queue.name);
            if (found == shared_.end() || !listed.insert(found->first).second) continue;
            published.shared.push_back(found->second.entry);
        }
    }
    std::vector<SharingPlan::Entry> rest;
    for (const auto& [key, shared] : shared_) {
        if (!listed.contains(key)) rest.push_back(shared.entry);
    }
    std::sort(rest.begin(), rest.end(), [](const SharingPlan::Entry& a, const SharingPlan::Entry& b) {
        return a.resourcePath < b.resourcePath;
    });
    published.shared.insert(published.shared.end(), rest.begin(), rest.end());
    std::lock_guard guard(publishedLock_);
    published_ = std::move(published);
}

std::vector<std::shared_ptr<VirtualPrinter>> QueueSharing::retired() const {
    std::map<std::string, std::shared_ptr<VirtualPrinter>> copy;
    {
        std::lock_guard guard(publishedLock_);
        copy = published_.retired;
    }
    // Asked without the manager's lock: each printer takes its own.
    std::vector<std::shared_ptr<VirtualPrinter>> holding;
    for (const auto& [path, printer] : copy) {
        if (printer->heldJobCount() > 0) holding.push_back(printer);
    }
    return holding;
}

std::string QueueSharing::shownName(const std::string& key) {
    if (key.starts_with(kPoolKeyPrefix)) return "pool " + key.substr(kPoolKeyPrefix.size());
    return key;
}

void QueueSharing::takeDown(const std::shared_ptr<VirtualPrinter>& printer, const std::string& path) {
    if (router_->printerAt(path) == printer) router_->remove(path);
}

void QueueSharing::retire(const std::shared_ptr<VirtualPrinter>& printer, const std::string& path) {
    if (printer->heldJobCount() == 0) return;
    auto [place, added] = retired_.try_emplace(path, printer);
    if (!added) {
        // Only one printer at a time may answer for the path's spool.
        printer->adoptHeld(*place->second);
        place->second = printer;
    }
}

void QueueSharing::stop() {
    std::lock_guard guard(lock_);
    const Publishing publishing{*this};
    for (const auto& [key, shared] : shared_) {
        takeDown(shared.printer, shared.entry.resourcePath);
        hooks_.withdraw(shared.entry.resourcePath);
        retire(shared.printer, shared.entry.resourcePath);
        // Documents left in the spool come back when the path is shared again.
        recovered_.erase(shared.entry.resourcePath);
    }
    shared_.clear();
}

QueueSharing::Changes QueueSharing::refresh() {
    // Listed without the lock: CUPS may take up to its time-out, and readers of the printers need not wait.
    const std::vector<CUPSQueue> queues = cups_.queues();

    std::lock_guard guard(lock_);
    // However the refresh ends, the views see what it left.
    const Publishing publishing{*this};
    SharingPlan::Rules rules = rules_;
    for (const auto& printer : router_->printers()) rules.ownUUIDs.insert(printer->config().uuid.lowercaseString());
    SharingPlan plan(queues, rules);
    lastPlan_ = plan;

    std::vector<Wanted> wanted;
    for (const auto& entry : plan.entries) wanted.push_back({entry, {}});
    for (auto& pool : poolEntries(queues, plan, rules)) wanted.push_back(std::move(pool));

    // Retired printers whose held jobs were all cancelled are let go.
    std::erase_if(retired_, [](const auto& entry) { return entry.second->heldJobCount() == 0; });

    Changes changes;
    std::set<std::string> wantedKeys;
    for (const auto& want : wanted) wantedKeys.insert(want.entry.queue.name);

    // Everything that goes or changes comes down before anything is built: a printer built in this refresh must
    // never lose its path or record to a printer taken down after it ("pool-x" next to a pool "x").
    for (auto it = shared_.begin(); it != shared_.end();) {
        if (wantedKeys.contains(it->first)) {
            ++it;
            continue;
        }
        takeDown(it->second.printer, it->second.entry.resourcePath);
        hooks_.withdraw(it->second.entry.resourcePath);
        // The removed printer's held documents stay in its spool and in sight, retired with it, until they are
        // cancelled or their path comes back; documents of an earlier run there are recovered again then.
        retire(it->second.printer, it->second.entry.resourcePath);
        recovered_.erase(it->second.entry.resourcePath);
        changes.removed.push_back(it->first);
        it = shared_.erase(it);
    }
    std::vector<const Wanted*> toBuild;
    std::set<std::string> scheduled;
    for (const auto& want : wanted) {
        const std::string& key = want.entry.queue.name;
        auto found = shared_.find(key);
        if (found == shared_.end()) {
            if (scheduled.insert(key).second) changes.added.push_back(key);
            toBuild.push_back(&want);
            continue;
        }
        if (found->second.entry == want.entry && found->second.members == want.members &&
            !scheduled.contains(key)) {
            continue;
        }
        if (scheduled.insert(key).second) {
            // At an unchanged path the new printer takes the old one's place in the router in one step once it is
            // built, so that phones asking meanwhile are still answered rather than told the path is unknown.
            if (found->second.entry.resourcePath != want.entry.resourcePath) {
                takeDown(found->second.printer, found->second.entry.resourcePath);
                hooks_.withdraw(found->second.entry.resourcePath);
            }
            changes.replaced.push_back(key);
        }
        toBuild.push_back(&want);
    }

    for (const Wanted* want : toBuild) {
        const std::string& key = want->entry.queue.name;
        auto printer = makePrinter(want->entry, queues, want->members, rules.port);
        // Registered first, then given the old printer's held jobs: a job held by the old one while it still
        // answered is taken over with the rest.
        router_->add(printer);
        if (auto old = shared_.find(key); old != shared_.end()) printer->adoptHeld(*old->second.printer);
        // Held jobs of a printer retired from this path come back under their own numbers, before the spool
        // recovery, which leaves their files alone.
        if (auto gone = retired_.find(want->entry.resourcePath); gone != retired_.end()) {
            printer->adoptHeld(*gone->second);
            retired_.erase(gone);
        }
        shared_[key] = Shared{want->entry, printer, want->members};
        if (recovered_.insert(want->entry.resourcePath).second) printer->recoverSpool();
    }
    // Every shared printer's record again; the advertiser leaves an identical registration alone.
    for (const auto& [key, shared] : shared_) hooks_.advertise(record(*shared.printer), shared.entry.resourcePath);
    return changes;
}

std::vector<QueueSharing::Wanted> QueueSharing::poolEntries(const std::vector<CUPSQueue>& queues,
                                                            const SharingPlan& plan,
                                                            const SharingPlan::Rules& rules) const {
    std::set<std::string> paths;
    std::set<std::string> names;
    for (const auto& entry : plan.entries) {
        paths.insert(lowercased(entry.resourcePath));
        names.insert(lowercased(entry.name));
    }
    std::vector<Wanted> result;
    for (const auto& pool : settings_.pools) {
        std::vector<CUPSQueue> members;
        for (const auto& member : pool.members) {
            for (const auto& queue : queues) {
                if (equalIgnoringCase(queue.name, member) || equalIgnoringCase(queue.info, member)) {
                    members.push_back(queue);
                    break;
                }
            }
        }
        std::erase_if(members, [&rules](const CUPSQueue& queue) {
            return queue.isTemporary || SharingPlan::pointsBackAtTarnix(queue, rules);
        });
        if (members.empty()) continue;

        const std::string name(text::trimmed(pool.name));
        const std::string base = sharing::sharedPrinterPath("pool-" + SharingPlan::slug(name));
        std::string path = base;
        for (int n = 2; paths.contains(lowercased(path)); ++n) path = base + "_" + std::to_string(n);
        std::string serviceName = SharingPlan::serviceName(name, rules.hostName, rules.nameFormat);
        for (int n = 2; names.contains(lowercased(serviceName)); ++n) {
            serviceName = SharingPlan::serviceName(name, rules.hostName, rules.nameFormat, n);
        }
        paths.insert(lowercased(path));
        names.insert(lowercased(serviceName));

        const std::string queueName = std::string(kPoolKeyPrefix) + name;
        CUPSQueue queue(queueName, name.empty() ? queueName : name, "",
                        "Tarnix pool of " + std::to_string(members.size()) + " printers", "", std::nullopt, 0, false);
        result.push_back({SharingPlan::Entry{std::move(queue), serviceName, path}, std::move(members)});
    }
    return result;
}

QueueSharing::Reached QueueSharing::reach(const CUPSQueue& queue) {
    if (auto uri = settings_.direct.find(lowercased(queue.name)); uri != settings_.direct.end()) {
        try {
            CertificateTrust& trust = settings_.trust != nullptr ? *settings_.trust : CertificateTrust::shared();
            auto direct = std::make_shared<DirectPrinterDestination>(
                uri->second, kDirectTimeout, trust, DirectPrinterDestination::Options{.reader = settings_.reader});
            auto viaCUPS =
                std::make_shared<CUPSDestination>(cups_, queue, CUPSDestination::Options{.reader = settings_.reader});
            // Read while the printer cannot be asked, for a phone's question: never waits on CUPS.
            direct->setQueueCapabilities([viaCUPS] { return viaCUPS->knownCapabilities(); });
            std::vector<std::string> formats = direct->documentFormats();
            return {direct, std::move(formats)};
        } catch (const PrinterAddressError&) {
            // Settings validation refuses such addresses; one that slips through is printed through CUPS.
        }
    }
    return {std::make_shared<CUPSDestination>(cups_, queue, CUPSDestination::Options{.reader = settings_.reader}),
            CUPSDestination::formats()};
}

std::shared_ptr<VirtualPrinter> QueueSharing::makePrinter(const SharingPlan::Entry& entry,
                                                          const std::vector<CUPSQueue>& queues,
                                                          const std::vector<CUPSQueue>& members, uint16_t port) {
    if (!members.empty()) {
        std::vector<PoolDestination::Named> named;
        std::vector<std::vector<std::string>> lists;
        for (const auto& member : members) {
            Reached reached = reach(member);
            named.push_back({reached.destination, member.info});
            lists.push_back(std::move(reached.formats));
        }
        std::vector<std::string> formats;
        for (const auto& format : lists.front()) {
            const bool everywhere = std::all_of(lists.begin() + 1, lists.end(), [&format](const auto& list) {
                return std::find(list.begin(), list.end(), format) != list.end();
            });
            if (everywhere) formats.push_back(format);
        }
        if (formats.empty()) formats = CUPSDestination::formats();
        return makePrinter(entry, std::make_shared<PoolDestination>(std::move(named)), std::move(formats), port);
    }
    Reached primary = reach(entry.queue);
    std::shared_ptr<Destination> destination = primary.destination;
    if (auto backupName = settings_.fallbacks.find(lowercased(entry.queue.name));
        backupName != settings_.fallbacks.end()) {
        for (const auto& queue : queues) {
            if (queue.name != entry.queue.name && equalIgnoringCase(queue.name, backupName->second)) {
                Reached backup = reach(queue);
                destination = std::make_shared<FallbackDestination>(primary.destination, entry.queue.info,
                                                                    backup.destination, queue.info);
                break;
            }
        }
    }
    return makePrinter(entry, std::move(destination), std::move(primary.formats), port);
}

std::shared_ptr<VirtualPrinter> QueueSharing::makePrinter(const SharingPlan::Entry& entry,
                                                          std::shared_ptr<Destination> destination,
                                                          std::vector<std::string> formats, uint16_t port) {
    const CUPSQueue& queue = entry.queue;
    PrinterConfiguration config(entry.name, hooks_.uuid(queue), queue.location,
                                queue.makeAndModel.empty() ? queue.info : queue.makeAndModel, entry.resourcePath,
                                port, std::move(formats), MediaSize::standard, "na_letter_8.5x11in",
                                {kMarginNone, kMarginDefault}, kMarginDefault, true, kResolution);
    config.requiresPassword = settings_.requiresPassword;
    const std::string folder = sharing::printerFolder(entry.resourcePath);
    VirtualPrinter::Options options;
    options.fallbackHostAndPort = fallbackHostAndPort_;
    options.jobNumbers = JobNumbers::shared();
    options.firstJobID = 1;
    if (settings_.spoolRoot) options.spool = *settings_.spoolRoot / folder;
    if (settings_.archiveRoot) options.archive = *settings_.archiveRoot / folder;
    options.holdJobs = settings_.holdQueues.contains(lowercased(queue.name));
    options.watch = settings_.watch;
    return std::make_shared<VirtualPrinter>(std::move(config), std::move(destination), log_, std::move(options));
}

BonjourRecord QueueSharing::record(const VirtualPrinter& printer) const {
    PrinterConfiguration config = printer.config();
    if (auto live = printer.destination()->liveDocumentFormats(); live && *live != config.documentFormats) {
        config.documentFormats = *live;
    }
    return BonjourRecord(config, printer.currentAttributes(), std::nullopt);
}

}  // namespace tarnix
