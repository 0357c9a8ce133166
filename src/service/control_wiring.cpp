// The control channel's wiring.
#include "service/control_wiring.h"

#include <unistd.h>

#include "access/certificate_trust.h"
#include "common/describe.h"
#include "control/admin_unlock.h"
#include "platform/process_runner.h"
#include "service/job_history.h"
#include "support/tarnix_version.h"

namespace tarnix {

namespace {

// The archive of kept documents as the history reads it.
class ArchiveHistory final : public KeptDocuments {
public:
    // JobHistory does the searching, limiting and filtering; this only turns its items into JSON,
    // in the order they come.
    std::vector<json::Value> items(const std::filesystem::path& root, const std::map<std::string, std::string>& printers,
                                   const std::optional<std::string>& query, int64_t limit,
                                   const Visible& visible) override {
        std::vector<json::Value> out;
        for (const HistoryItem& item : JobHistory::items(root, printers, query, limit, visible)) {
            out.push_back(item.toJSON());
        }
        return out;
    }
    std::optional<std::filesystem::path> file(const std::string& item, const std::filesystem::path& root) override {
        return JobHistory::file(item, root);
    }
    std::string folder(const std::string& item) override { return JobHistory::folder(item); }
    Bytes thumbnail(const std::filesystem::path& file, int pixels) override {
        return JobHistory::thumbnail(file, pixels);
    }
};

}  // namespace

// The adapter has no fields of its own, so separate instances behave alike.
std::shared_ptr<KeptDocuments> keptDocumentsOfTheArchive() { return std::make_shared<ArchiveHistory>(); }

// The order matters: the controller is built and given its unlock check before the server starts,
// so the first request can't meet a half-prepared controller. `facts` is taken by value and its
// parts are moved out, so they are empty or unspecified afterwards.
ControlChannel openControlChannel(const ServiceContext& context, ControlChannelFacts facts) {
    ControlChannel channel;
    // Built from the same kSocketName the command line appends to --state-dir, so both sides
    // arrive at the same path.
    channel.path = (context.stateDir / std::string(control::kSocketName)).string();
    const bool system = context.system;
    channel.controller = std::make_shared<ServiceController>(
        ServiceController::Environment{.serviceVersion = std::string(TarnixVersion::current),
                                       .serviceBuild = std::nullopt,
                                       .system = context.system,
                                       .port = context.port,
                                       .settingsURL = context.settingsFile,
                                       .fixedByCommandLine = context.fixedByCommandLine,
                                       .archiveRoot = context.archiveRoot(),
                                       .keepDays = context.keepDays},
        context.settings, std::move(facts.router),
        std::move(facts.virtualPrinters), std::move(facts.callbacks), static_cast<uint32_t>(::getuid()),
        CertificateTrust::shared(), std::move(facts.keptDocuments));
    // The hook owns its process runner, which therefore lives as long as the hook does. The caller
    // is identified by start time as well as pid, since the system may give a pid to another
    // process once the first has ended.
    channel.controller->checkUnlock = [runner = std::make_shared<ProcessRunner>()](const Bytes& form,
                                                                                 const ControlPeer& caller) {
        return AdminUnlock::verify(form, {.pid = caller.pid, .start = caller.processStart, .uid = caller.uid},
                                   *runner);
    };
    // The handler captures the controller's shared pointer, not `channel`, which is a local: the
    // server may outlive this call and needs the controller alive for as long as it answers.
    auto server = std::make_shared<ControlServer>(
        channel.path, [controller = channel.controller](const ControlRequest& request, const ControlPeer& caller) {
            return controller->handle(request, caller);
        });
    try {
        // On Linux, connecting to a socket file takes write permission on it: 0666 gives that to
        // every user, 0600 only to the owner.
        server->start(system ? 0666 : 0600);
        // Set only after start has succeeded, so a non-null server means the socket is open. After
        // a failure the controller is still returned and usable.
        channel.server = std::move(server);
    } catch (const std::exception& error) {
        channel.error = describe(error);
    }
    return channel;
}

SharingListing sharingListing(const std::optional<SharingPlan>& plan, const std::vector<SharingPlan::Entry>& shared,
                              std::optional<std::string> cupsError) {
    SharingListing listing;
    // Every printer shared now, pools too, as the status lists them; the skipped queues are the plan's.
    for (const SharingPlan::Entry& entry : shared) {
        // macName is the queue's own description, while advertisedName is the name the plan gave
        // it; the two can differ.
        listing.shared.push_back({.queue = entry.queue.name,
                                  .macName = entry.queue.info,
                                  .advertisedName = entry.name,
                                  .path = entry.resourcePath,
                                  .makeAndModel = entry.queue.makeAndModel});
    }
    // Without a plan the skipped list stays empty, but the shared printers above are listed all
    // the same.
    if (plan) {
        for (const SharingPlan::Skipped& skipped : plan->skipped) {
            listing.skipped.push_back(
                {.queue = skipped.queue.name, .macName = skipped.queue.info, .reason = skipped.reason});
        }
    }
    listing.error = std::move(cupsError);
    return listing;
}

std::string controlBannerLine(const ControlChannel& channel) {
    // Goes by the server and not by `error`, because openControlChannel sets the path even when
    // the socket couldn't be opened.
    if (channel.server) return "  Control:  " + channel.path;
    return "  Control:  not available (" + channel.error.value_or("unknown error") +
           "); tarnixd control and tarnixd password cannot reach this service";
}

}  // namespace tarnix
