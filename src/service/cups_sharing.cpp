// The thread that keeps CUPS's queues shared.
#include "service/cups_sharing.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "common/console.h"
#include "common/describe.h"

#include "cups/cups_destination.h"
#include "rendering/helper_document_reader.h"
#include "service/list_printers.h"
#include "service/printer_uuid_files.h"
#include "settings/unicode_text.h"

namespace tarnix {

namespace {

void sleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace

CUPSSharingLoop::CUPSSharingLoop(std::shared_ptr<CUPSState> state, Refresh refresh, double interval)
    : state_(std::move(state)), refresh_(std::move(refresh)), interval_(interval) {}

void CUPSSharingLoop::round() {
    std::vector<std::string> lines;
    try {
        lines = refresh_();
    } catch (const std::exception& error) {
        const std::string text = describe(error);
        if (lastError_ != text) console::line("CUPS: cannot list printers (" + text + "); will keep trying");
        lastError_ = text;
        state_->set({.reachable = false, .error = text});
        return;
    }
    if (lastError_) console::line("CUPS: reachable again");
    lastError_.reset();
    state_->set({.reachable = true, .error = std::nullopt});
    for (const std::string& line : lines) console::line(line);
}

void CUPSSharingLoop::start() {
    std::thread([self = shared_from_this()] {
        ::pthread_setname_np(::pthread_self(), "CUPS sharing");
        while (true) {
            self->round();
            sleepSeconds(self->interval_);
        }
    }).detach();
}

CUPSSharingFacts cupsSharingFacts(const ServiceContext& context, const HostNames& hostNames,
                                  const std::vector<std::string>& ownUUIDs, CUPSSharingPlaces places) {
    const ServiceConfiguration& settings = context.settings;
    QueueSharing::Settings sharing;
    sharing.spoolRoot = context.spoolRoot();
    // Nothing is kept in the archive when no day is.
    if (context.keepDays > 0) sharing.archiveRoot = context.archiveRoot();
    sharing.requiresPassword = context.requiresPassword;
    // The manager looks queues up by their lower-cased names. Keys that differ only in letter case keep the
    // first entry in the settings' key order; the banner shows every key as written.
    for (const auto& queue : settings.holdQueues.value_or(std::vector<std::string>{})) {
        sharing.holdQueues.insert(unicode::lowercased(queue));
    }
    for (const auto& [queue, backup] : settings.fallbacks.value_or(std::map<std::string, std::string>{})) {
        sharing.fallbacks.try_emplace(unicode::lowercased(queue), backup);
    }
    for (const auto& [queue, address] : settings.direct.value_or(std::map<std::string, std::string>{})) {
        // Trimmed as the settings check trimmed it, so that the manager dials the address that was checked.
        sharing.direct.try_emplace(unicode::lowercased(queue), unicode::trimmed(address));
    }
    sharing.pools = settings.pools.value_or(std::vector<PoolSpec>{});
    sharing.watch = std::make_shared<RemoteJobWatch>();
    sharing.reader = std::make_shared<HelperDocumentReader>();
    SharingPlan::Rules rules(hostNames.computerName, hostNames.allNames, context.port,
                             std::set<std::string>(ownUUIDs.begin(), ownUUIDs.end()), context.only, context.exclude,
                             context.nameFormat, settings.printerNames.value_or(std::map<std::string, std::string>{}));
    // The IPPS listener's port, else the one it would take: a queue printing there would print back into this
    // service as soon as the listener runs.
    rules.securePort = places.ippsPort.value_or(context.ippsPort);
    return CUPSSharingFacts{
        .cups = context.cupsEndpoint,
        .rules = std::move(rules),
        .router = std::move(places.router),
        .log = std::move(places.log),
        .fallbackHostAndPort = std::move(places.fallbackHostAndPort),
        .advertising = std::move(places.advertising),
        .stateDir = context.stateDir,
        .settings = std::move(sharing),
        .refreshSeconds = context.refreshSeconds,
        .quiet = context.quiet,
        .localHostNames = [] {
            // Expanded as the rules expand them: lower case, with and without ".local", the loopback names.
            const HostNames now = HostNames::current();
            return SharingPlan::Rules(now.computerName, now.allNames, 0, {}, {}, {}, "", {}).localHostNames;
        },
        .ippsPort = places.ippsPort,
        .numericAddress = [] { return bannerAddress(HostNames::interfaceAddresses()); }};
}

std::vector<std::string> sharingChangeLines(const QueueSharing::Changes& changes, const QueueSharing& sharing,
                                            const PrinterAddressFacts& addresses, bool quiet) {
    std::vector<std::string> lines;
    const auto printers = sharing.printers();
    std::vector<std::string> shown = changes.added;
    shown.insert(shown.end(), changes.replaced.begin(), changes.replaced.end());
    for (const auto& key : shown) {
        auto found = printers.find(key);
        if (found == printers.end()) continue;
        const auto& printer = found->second;
        const std::vector<std::string> shownAddresses = printerAddresses(addresses, printer->config().resourcePath);
        lines.push_back("Sharing " + QueueSharing::shownName(key) + " as \"" + printer->config().name + "\" at " +
                        shownAddresses.front());
        for (size_t i = 1; i < shownAddresses.size(); ++i) lines.push_back("  and at " + shownAddresses[i]);
        if (auto* cups = dynamic_cast<CUPSDestination*>(printer->destination().get())) {
            if (cups->takesPDF() == false) {
                lines.push_back(std::string("  CUPS can't print PDFs to it yet, so phones are offered only what it "
                                            "passes straight to the printer: ") +
                                CUPSDestination::filtersHint);
            }
        }
    }
    for (const auto& key : changes.removed) lines.push_back("Stopped sharing " + QueueSharing::shownName(key));
    if (!changes.isEmpty() && !quiet) {
        if (auto plan = sharing.lastPlan()) {
            for (const auto& skipped : plan->skipped) {
                lines.push_back("Not sharing " + skipped.queue.name + ": " + skipped.reason);
            }
        }
    }
    return lines;
}

std::shared_ptr<QueueSharing> startCUPSSharing(CUPSSharingFacts facts, std::shared_ptr<CUPSState> state) {
    // Touched only by the sharing thread, through the manager's uuid hook (under the manager's lock).
    auto uuidFiles = std::make_shared<PrinterUUIDFiles>(facts.stateDir);
    const auto advertising = facts.advertising;
    QueueSharing::Hooks hooks{
        // A prefix of their own keeps a queue's UUID file apart from that of a virtual printer of the same name;
        // one UUID for both would make the queue look like one of our own printers.
        .uuid = [uuidFiles](const CUPSQueue& queue) { return uuidFiles->persistentUUID("queue-" + queue.name); },
        .advertise = [advertising](const BonjourRecord& record, const std::string& key) {
            advertising->advertise(record, key);
        },
        .withdraw = [advertising](const std::string& key) { advertising->withdraw(key); }};
    // Jobs handed on to CUPS or a printer are followed until they end, whether or not a client asks; the watch
    // stops asking with the service's orderly stop.
    if (facts.settings.watch) facts.settings.watch->start();
    auto sharing = std::make_shared<QueueSharing>(CUPSClient(facts.cups, CUPSClient::processAccountName()),
                                                  facts.router, facts.rules, facts.log, facts.fallbackHostAndPort,
                                                  std::move(hooks), std::move(facts.settings));

    // The loop records in `state` whether CUPS answered, for the status record and the control channel.
    auto loop = std::make_shared<CUPSSharingLoop>(
        std::move(state),
        [sharing, localHostNames = std::move(facts.localHostNames), hostAndPort = facts.fallbackHostAndPort,
         ippsPort = facts.ippsPort, numericAddress = std::move(facts.numericAddress), quiet = facts.quiet,
         warned = std::make_shared<std::optional<std::string>>()] {
            if (localHostNames) sharing->setLocalHostNames(localHostNames());
            const QueueSharing::Changes changes = sharing->refresh();
            PrinterAddressFacts addresses{.hostAndPort = hostAndPort, .ippsPort = ippsPort, .numericAddress = {}};
            if (numericAddress && (!changes.added.empty() || !changes.replaced.empty())) {
                addresses.numericAddress = numericAddress();
            }
            std::vector<std::string> lines = sharingChangeLines(changes, *sharing, addresses, quiet);
            // Said when it first applies and again only when the names it concerns change, not every refresh.
            if (const auto plan = sharing->lastPlan()) {
                std::optional<std::string> warning = unmatchedOnlyWarning(*plan);
                if (warning && warning != *warned) lines.push_back(*warning);
                *warned = std::move(warning);
            }
            return lines;
        },
        facts.refreshSeconds);
    loop->start();
    return sharing;
}

}  // namespace tarnix
