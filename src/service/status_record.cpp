// The status record, the printer summaries and the remote-access information of the running service.
#include "service/status_record.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "access/network_kind.h"
#include "printer/printer_router.h"
#include "printer/virtual_printer.h"
#include "access/access_gate.h"
#include "settings/sharing_names.h"
#include "support/open_files.h"

namespace tarnix {

namespace {

namespace fs = std::filesystem;

// The outbox's names: a job folder while the agent has not finished it, and the agent's answer inside it.
constexpr std::string_view kJobPrefix = "job-";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kResultName = "result.json";

// An empty `clock` falls back to the system clock, so a caller that sets one fixes the time
// recorded in `updatedAt`.
std::chrono::system_clock::time_point now(const StatusSources& sources) {
    return sources.clock ? sources.clock() : std::chrono::system_clock::now();
}

// Strips one pair of brackets, and only when both are there: "[fd00::1]" becomes "fd00::1", "[]"
// becomes empty, and a lone "[" or a plain IPv4 address comes back unchanged.
std::string trimmedBrackets(std::string address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    return address;
}

}  // namespace

// Counts the entries named "job-..." that are finished being written (no ".partial" ending) and
// hold no result.json yet. With "job-1", "job-2.partial" and a "job-3" that has its result, the
// answer is 1. A folder that is missing or cannot be opened counts as 0.
int64_t outboxJobsWaiting(const fs::path& folder) {
    int64_t count = 0;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return 0;
    // Stepped by hand because a range-based for would throw when reading the next entry fails;
    // here the count reached so far is returned.
    for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
        if (error) break;
        const std::string name = entry->path().filename().string();
        if (!name.starts_with(kJobPrefix) || name.ends_with(kPartialSuffix)) continue;
        std::error_code ignored;
        // A failed check also yields false, so a job whose result cannot be looked up counts as
        // waiting.
        if (!fs::exists(entry->path() / kResultName, ignored)) ++count;
    }
    return count;
}

// Builds a fresh record from the live objects on each call. The router, the retired printers and
// the CUPS state may be absent and then add nothing, but `sources.context` is read without a check
// and must be set.
ServiceStatus currentStatus(const StatusSources& sources) {
    ServiceStatus status;
    std::vector<std::shared_ptr<VirtualPrinter>> printers;
    if (sources.router) printers = sources.router->printers();
    std::vector<std::shared_ptr<VirtualPrinter>> retired;
    if (sources.retiredPrinters) retired = sources.retiredPrinters();
    std::set<std::string> listed;
    for (const auto& printer : printers) listed.insert(printer->config().resourcePath);
    // A retired printer's path may be shared again before it hands its jobs over: the running one is listed.
    std::erase_if(retired, [&listed](const auto& printer) { return listed.contains(printer->config().resourcePath); });
    // Marks where the retired printers begin once both lists are joined: with two running and one
    // retired, indexes 0 and 1 are running and 2 is retired. It must be taken before the insert.
    const size_t running = printers.size();
    printers.insert(printers.end(), retired.begin(), retired.end());
    for (size_t index = 0; index < printers.size(); ++index) {
        const std::shared_ptr<VirtualPrinter>& printer = printers[index];
        const std::string& path = printer->config().resourcePath;
        ServiceStatus::Printer entry;
        entry.name = printer->config().name;
        entry.path = path;
        // Retirement is decided first, so a retired printer on a shared path is still "retired".
        // Without CUPS, a running printer is "virtual" whatever its path.
        entry.kind = index >= running ? "retired"
                     : sources.context->cups && sharing::isSharedPrinterPath(path) ? "shared"
                                                                             : "virtual";
        // A forwarded job that ended at its printer is not counted as active here once the watch, asked here
        // without waiting for it, has heard so.
        printer->refreshRemoteJobsInBackground();
        const VirtualPrinter::Activity activity = printer->activity();
        entry.activeJobs = activity.activeJobs;
        entry.pendingDocuments = activity.pendingDocuments;
        // Keeps the newest time over all printers, retired ones included; a printer that has had
        // no job leaves it untouched.
        if (activity.lastJobAt && (!status.lastJobAt || *activity.lastJobAt > *status.lastJobAt)) {
            status.lastJobAt = activity.lastJobAt;
        }
        entry.held = printer->heldCount();
        const int64_t heldJobs = printer->heldJobCount();
        // The held-job fields are filled while holding is on, even at 0, and also after it is
        // turned off for as long as jobs remain held. Otherwise they keep their defaults.
        if (printer->holdJobs() || heldJobs > 0) {
            entry.heldJobs = heldJobs;
            entry.heldJobList = printer->heldJobs();
        }
        entry.deliveryProblem = printer->deliveryProblem();
        status.printers.push_back(std::move(entry));
    }

    if (sources.context->system) {
        // Several printers may share an owner and so an outbox; each is counted once.
        std::set<std::string> owners;
        // The last part of the outbox path serves as the owner's key, and the folder is then
        // looked up under the context's outbox root rather than at the path listed here.
        for (const auto& [printer, folder] : sources.outboxes) owners.insert(folder.filename().string());
        for (const std::string& owner : owners) status.outboxWaiting[owner] = outboxJobsWaiting(sources.context->outboxRoot() / owner);
    }

    const CUPSState::Value cups = sources.cupsState ? sources.cupsState->value() : CUPSState::Value{};
    status.version = ServiceStatus::kVersion;
    status.pid = sources.pid.value_or(static_cast<int32_t>(::getpid()));
    status.startedAt = sources.startedAt;
    status.updatedAt = now(sources);
    status.port = sources.context->port;
    status.system = sources.context->system;
    // Left unset when CUPS is not in use, which keeps "not used" apart from "not reachable".
    if (sources.context->cups) status.cupsReachable = cups.reachable;
    status.cupsError = cups.error;
    status.openFiles = OpenFiles::count();
    status.openFilesLimit = OpenFiles::limit();
    return status;
}

std::optional<std::string> appBuildOnDisk() { return std::nullopt; }

// Gathers the addresses and profile links a device can use to reach this service, along with the
// limits in force. Absent sources leave their fields at the defaults.
RemoteAccessInfo remoteAccessInfo(const StatusSources& sources) {
    RemoteAccessInfo info;
    std::vector<std::string> addresses =
        sources.interfaceAddresses ? sources.interfaceAddresses() : std::vector<std::string>{};
    for (std::string& address : addresses) {
        // The brackets go before the address is classified, so the list holds bare addresses.
        address = trimmedBrackets(std::move(address));
        if (NetworkKind::of(address) == NetworkKind::vpn) info.vpnAddresses.push_back(address);
    }
    // Sorting keeps the answer the same when the interfaces are reported in another order.
    std::sort(info.vpnAddresses.begin(), info.vpnAddresses.end());

    // The watcher's latest status wins; the one in `sources` serves only while the watcher is
    // absent or has none.
    std::optional<Tailscale::Status> vpn = sources.tailscaleWatcher ? sources.tailscaleWatcher->latest() : std::nullopt;
    if (!vpn) vpn = sources.tailscale;
    const std::optional<RemoteAccessSettings>& remoteAccess = sources.context->settings.remoteAccess;
    const std::optional<std::string> publicHost = remoteAccess ? remoteAccess->publicHost : std::optional<std::string>();

    // The plain address is offered only where the gate would serve it to a phone: a printing password is only
    // taken over IPPS, and with plain IPP off only this computer itself may use it.
    const bool plainServed = sources.gate && sources.gate->password() == nullptr && sources.gate->plainIPP();
    if (plainServed) {
        info.profileURLs.push_back("http://" + sources.host + ":" + std::to_string(sources.context->port) +
                                   "/profile.mobileconfig");
    }
    if (sources.ippsPort) {
        // The set drops the second link when the public host and the VPN name are the same, and
        // orders the links by host name.
        std::set<std::string> hosts;
        if (publicHost) hosts.insert(*publicHost);
        if (vpn && vpn->name) hosts.insert(*vpn->name);
        for (const std::string& host : hosts) {
            info.profileURLs.push_back("https://" + host + ":" + std::to_string(*sources.ippsPort) +
                                       "/profile.mobileconfig");
        }
        // Reported even when no host name is known and so no HTTPS link was added.
        info.ippsPort = sources.ippsPort;
    }

    if (sources.gate) {
        const AccessPolicy& policy = sources.gate->policy();
        info.reach = policy.reach;
        // Whole mebibytes, rounded down: a limit of 1,572,864 bytes shows as 1.
        info.maxDocumentMB = policy.maxDocumentBytes / (int64_t{1} << 20);
        info.requestsPerMinute = policy.requestsPerMinute;
    }
    info.fingerprint = sources.certificateFingerprint;
    info.passwordSet = sources.context->requiresPassword;
    if (vpn) info.tailscaleName = vpn->name;
    info.publicHost = publicHost;
    return info;
}

}  // namespace tarnix
