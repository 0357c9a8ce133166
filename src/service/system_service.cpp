// The system service's account switch and outboxes, as start-up calls them.
#include "service/system_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/console.h"
#include "common/describe.h"
#include "rendering/helper_document_reader.h"
#include "rendering/poppler_renderer.h"
#include "outbox/outbox.h"
#include "outbox/outbox_destination.h"
#include "service/system_account.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

// How long a printer's delivery waits for a running agent's result before it reports the job as handed over.
constexpr double kAgentWait = 60;

bool isPlainAccountName(std::string_view name) {
    if (name.empty() || name.size() > 32 || name.front() == '-') return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        if (!allowed) return false;
    }
    return true;
}

// The log folder is the service's own when it is the standard one, lies in the state folder, or does not exist
// yet (the service makes it). An existing folder that --log puts the job log in (/var/log, /tmp) is shared with
// others, and only the job log in it is handed over.
bool logFolderIsOwn(const fs::path& logs, const fs::path& state, const ServicePaths& paths) {
    std::error_code error;
    if (!fs::exists(logs, error) && !error) return true;
    const fs::path normal = logs.lexically_normal();
    if (normal == fs::path(expandTilde(paths.systemLogs, true)).lexically_normal()) return true;
    const fs::path relative = normal.lexically_relative(state.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::string serviceAccountName() {
    if (const char* name = std::getenv("TARNIX_SERVICE_ACCOUNT"); name != nullptr && isPlainAccountName(name)) {
        return name;
    }
    return SystemAccount::kName;
}

void dropToServiceAccount(const Options& options, const ServicePaths& paths, bool prepare) {
    if (::getuid() != 0) return;
    if (!prepare) {
        SystemAccount::switchIfPresent(serviceAccountName());
        return;
    }
    using Kind = SystemAccount::HandOver::Kind;
    std::vector<SystemAccount::HandOver> items;
    const fs::path state = expandTilde(options.stateDir.value_or(paths.systemState), true);
    items.push_back({state, Kind::ownFolder});
    const fs::path logFile = options.log ? fs::path(expandTilde(*options.log, true))
                                         : fs::path(expandTilde(paths.systemLogs, true)) / "jobs.jsonl";
    const fs::path logs = logFile.has_parent_path() ? logFile.parent_path() : fs::path(".");
    if (logFolderIsOwn(logs, state, paths)) {
        items.push_back({logs, Kind::ownFolder});
    } else {
        items.push_back({logFile, Kind::fileOnly});
    }
    if (options.output) items.push_back({expandTilde(*options.output, true), Kind::fileOnly});
    SystemAccount::dropPrivileges(items, serviceAccountName());
}

std::map<std::string, fs::path> prepareOutboxes(const std::vector<VirtualPrinterSpec>& entries,
                                                const ServiceConfiguration& settings, const fs::path& root,
                                                const SettingsFileOrigin& origin) {
    std::map<std::string, fs::path> outboxes;
    std::map<fs::path, Outbox::OwnPrinters> ownPrinters;
    for (const VirtualPrinterSpec& entry : entries) {
        const std::string owner = settings.ownerOf(entry).value_or("");
        try {
            outboxes[entry.name] = Outbox::prepare(root, owner);
            // Nothing stages yet: what is staging now was cut short by a stop, and is made afresh when needed.
            OutboxDestination::removeLeftStaging(outboxes[entry.name]);
        } catch (const std::exception& error) {
            failSettings(origin, "cannot prepare the outbox for " + owner + ": " + describe(error));
        }
        ownPrinters[outboxes[entry.name]].printers.push_back({.name = entry.name, .folder = entry.folder});
    }
    // Each owner's agent learns its own printers from its outbox: the settings file is the service's alone.
    for (const auto& [outbox, printers] : ownPrinters) {
        try {
            Outbox::writeOwnPrinters(outbox, printers);
        } catch (const std::exception& error) {
            console::line("Could not list " + outbox.filename().string() + "'s printers for their agent: " +
                          describe(error));
        }
    }
    return outboxes;
}

std::function<std::shared_ptr<Destination>(const VirtualPrinterSpec&)> outboxDestinations(
    std::map<std::string, fs::path> outboxes, const ServiceConfiguration& settings) {
    return [outboxes = std::move(outboxes), settings](const VirtualPrinterSpec& entry) -> std::shared_ptr<Destination> {
        const auto found = outboxes.find(entry.name);
        if (found == outboxes.end()) return nullptr;
        return std::make_shared<OutboxDestination>(OutboxDestination::Options{
            .outbox = found->second,
            .owner = settings.ownerOf(entry).value_or(""),
            .printer = entry,
            .renderer = PageRenderers::platformDefault(),
            .reader = std::make_shared<HelperDocumentReader>(),
            .wait = kAgentWait,
            .firstContact = 3,
            .pollInterval = 0.2});
    };
}

}  // namespace tarnix
