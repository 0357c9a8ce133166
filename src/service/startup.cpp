// The start-up of tarnixd. Every step runs on the main thread, in a fixed order: later steps read what earlier
// ones set, and the threads started at the end read it without a lock.
#include "service/startup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bonjour/host_names.h"
#include "bonjour/instance_name.h"
#include "bonjour/multicast_reverse_lookup.h"
#include "common/console.h"
#include "cups/cups_client.h"
#include "cups/sharing_plan.h"
#include "common/describe.h"
#include "access/certificate_trust.h"
#include "access/tls_stream.h"
#include "delivery/printer_uuid_files.h"
#include "delivery/device_names.h"
#include "rendering/tesseract_recognizer.h"
#include "platform/process_runner.h"
#include "printer/job_log.h"
#include "service/access_wiring.h"
#include "service/advertising.h"
#include "service/agent_command.h"
#include "service/status_command.h"
#include "service/system_service.h"
#include "printer/printer_configuration.h"
#include "printer/printer_router.h"
#include "printer/retention.h"
#include "service/banner.h"
#include "service/connection_serving.h"
#include "service/configuration_profile.h"
#include "service/console_job_lines.h"
#include "service/certificate_command.h"
#include "service/control_command.h"
#include "service/icon_command.h"
#include "service/password_command.h"
#include "service/control_wiring.h"
#include "service/cups_sharing.h"
#include "service/fatal.h"
#include "service/ipps_setup.h"
#include "service/list_printers.h"
#include "service/printer_assembly.h"
#include "service/printer_summary.h"
#include "service/maintenance.h"
#include "service/restart.h"
#include "service/service_timing.h"
#include "service/sharing_banner.h"
#include "service/state_folder_lock.h"
#include "service/status_record.h"
#include "platform/tailscale.h"
#include "service/service_options.h"
#include "wire/socket_server.h"
#include "service/job_log_report.h"
#include "settings/service_configuration.h"
#include "support/open_files.h"
#include "support/service_paths.h"
#include "support/tarnix_version.h"

namespace tarnix {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kOpenFilesTarget = 4096;
constexpr int kDefaultKeepDays = 30;
// A restart hands over the certificates trusted just once and starts again at once; a handover file older than
// this was left by a run long gone.
constexpr std::chrono::seconds kTrustHandOverMaxAge{300};

// The subcommands that take over the whole process when named first.
const std::set<std::string, std::less<>> kSubcommands{"status", "agent", "control", "certificate", "icon",
                                                       "password"};

// SIGTERM and SIGHUP are blocked here, before any thread exists, so that every thread inherits the mask and
// the signals are only ever taken by the one thread that waits for them. On SIGTERM that thread stops the child
// processes (follow-up actions, renderers), flushes what is buffered and leaves with status 0 without running
// destructors that other threads may be using. SIGHUP, the usual "read your settings again" of a daemon,
// restarts the service in place to apply them, once start-up has made what a restart needs.
void takeTerminationSignal() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal = 0;
        while (true) {
            if (sigwait(&set, &signal) != 0) continue;
            if (signal == SIGTERM) break;
            if (signal == SIGHUP) Restart::request("to apply new settings");
        }
        ProcessRunner::terminateAll();
        std::fflush(nullptr);
        ::_exit(0);
    }).detach();
}

// Each subcommand takes over the process and ends it.
[[noreturn]] void runSubcommand(const std::string& name, const std::vector<std::string>& arguments) {
    if (name == "agent") runAgent(arguments);
    if (name == "status") runStatus(arguments);
    if (name == "control") runControl(arguments);
    if (name == "password") runPassword(arguments);
    if (name == "certificate") runCertificate(arguments);
    if (name == "icon") runIcon(arguments);
    fail("the " + name + " command is not available in this build");
}

// The system service started as root hands its folders to its account and runs as it; the creation mask is
// set whether or not the process ran as root.
void dropPrivilegesIfSystem(const Options& options) {
    if (!options.system) return;
    dropToServiceAccount(options, ServicePaths::current());
    ::umask(027);
}

// The job-log summary of --report. The console writer prints it, so nothing a client wrote into the log reaches
// the terminal as a control sequence.
[[noreturn]] void printReport(const std::string& logPath) {
    std::string report;
    try {
        report = JobLogReport::summarize(JobLogReport::load(logPath));
    } catch (const std::exception& error) {
        fail("cannot read " + logPath + ": " + describe(error));
    }
    console::line(report);
    ::_exit(0);
}

// Step seams filled by later work; each runs at its place in the sequence and does nothing yet.

// This computer's VPN name, asked once now, and the watcher that keeps asking.
struct VPN {
    std::optional<Tailscale::Status> tailscale;
    std::shared_ptr<TailscaleWatcher> watcher;
};
VPN startVPNWatcher(const ServiceTiming& timing) {
    VPN vpn;
    ProcessRunner runner;
    vpn.tailscale = Tailscale::status(runner, Tailscale::toolPaths(), timing.vpn.timeout);
    vpn.watcher = std::make_shared<TailscaleWatcher>(vpn.tailscale);
    vpn.watcher->start(timing.vpn);
    return vpn;
}
void startMaintenance(const StatusSources& sources, const std::filesystem::path& stateDir, int64_t keepDays,
                      const std::shared_ptr<JobLog>& log, const ServiceTiming& timing) {
    auto maintenance = std::make_shared<Maintenance>(Maintenance::Options{
        .statusFile = stateDir / "status.json",
        .archiveRoot = stateDir / "archive",
        .keepDays = keepDays,
        .log = log,
        .status = [sources] { return currentStatus(sources); },
        .clock = nullptr,
        .interval = timing.statusInterval,
        .pruneInterval = timing.pruneInterval});
    maintenance->start();
}

// What phones printed lies below these folders: other local accounts may not even list it, whatever the
// creation mask. Failures are ignored, as for every folder start-up makes; the documents inside are private too.
void keepPrivate(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

// The IPPS listener serves on a thread of its own for the rest of the process.
void startIPPSListener(const std::shared_ptr<TLSServer>& server, const ServingContext& context) {
    std::thread([server, context] { server->run(context); }).detach();
}

}  // namespace

void runTarnixd(int argc, char** argv) {
    // What a restart starts again, taken before this process changes its signal mask.
    Restart::setStartingPoint(StartingPoint::capture(argc, argv));
    StateFolderLock::adoptHandedOver();
    // Signals, before any thread.
    takeTerminationSignal();
    const ServiceTiming timing = ServiceTiming::fromEnvironment();
    const ServicePaths& paths = ServicePaths::current();

    // Subcommands.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && kSubcommands.contains(arguments.front())) {
        runSubcommand(arguments.front(), {arguments.begin() + 1, arguments.end()});
    }

    // Options.
    ParsedCommandLine parsed;
    try {
        parsed = parseOptions(arguments);
    } catch (const OptionsError& error) {
        fail(error.message());
    }
    if (parsed.action == ParsedCommandLine::Action::help) {
        const std::string text = usage(paths);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        ::_exit(0);
    }
    if (parsed.action == ParsedCommandLine::Action::version) {
        console::line("Tarnix " + std::string(TarnixVersion::current));
        ::_exit(0);
    }
    Options options = std::move(parsed.options);

    // Folders as given; "~" is expanded where they are used.
    const std::string stateDirPath =
        options.stateDir.value_or(options.system ? paths.systemState : paths.userState);
    const std::string logPath = options.log.value_or(options.system ? paths.systemLogs : paths.userLogs) + "/jobs.jsonl";

    // Output.
    if (options.output) {
        try {
            redirectOutput(expandTilde(*options.output, options.system));
        } catch (const OptionsError& error) {
            fail(error.message());
        }
    }
    console::configure({.outputFD = 1, .errorFD = 2, .quiet = options.quiet});

    // Service account.
    dropPrivilegesIfSystem(options);

    // Descriptors: every kept-alive connection holds one.
    (void)OpenFiles::raiseLimit(kOpenFilesTarget);

    // TLS connections to network printers, checked against the trusted certificates.
    TLSStream::installConnector();

    // One-shot commands, which read no settings and create no folder.
    if (options.exampleConfig) {
        std::fwrite(ServiceConfiguration::example.data(), 1, ServiceConfiguration::example.size(), stdout);
        std::fflush(stdout);
        ::_exit(0);
    }
    if (options.report) printReport(expandTilde(logPath, options.system));

    // State folder.
    const fs::path stateDir = expandTilde(stateDirPath, options.system);
    // One service per state folder, before anything in it is read or changed: a second one would prune the
    // archive, release the combined jobs and recover the spool of the first. --list-printers only reads.
    if (!options.listPrinters) {
        try {
            StateFolderLock::take(stateDir);
        } catch (const Error& error) {
            fail(error.message());
        }
    }
    if (options.system) {
        std::error_code ignored;
        fs::create_directories(stateDir, ignored);
        fs::permissions(stateDir, fs::perms(0755), ignored);
    }

    // Settings. A settings file that cannot be read or fails any check (those for saving included) is
    // refused and, when it came from a save, rolled back.
    const SettingsFileOrigin origin{
        .file = options.config ? fs::path(expandTilde(*options.config, options.system)) : stateDir / "tarnix.json",
        .givenOnCommandLine = options.config.has_value(),
        .system = options.system,
        .restartedInPlace = Restart::restartedInPlace()};
    ServiceConfiguration settings;
    std::error_code existsError;
    if (options.config || fs::exists(origin.file, existsError)) {
        try {
            settings = ServiceConfiguration::load(origin.file);
        } catch (const std::exception& error) {
            failSettings(origin, origin.file.string() + ": " + describe(error));
        }
    }

    // The settings keys the command line overrides, as they stand before the merge.
    std::vector<std::string> fixedByCommandLine;
    if (options.cupsGiven) fixedByCommandLine.push_back("shareMacPrinters");
    if (!options.only.empty()) fixedByCommandLine.push_back("only");
    if (!options.exclude.empty()) fixedByCommandLine.push_back("exclude");
    if (options.nameFormat) fixedByCommandLine.push_back("nameFormat");
    if (options.keepDays) fixedByCommandLine.push_back("keepDocumentsDays");

    // Merge.
    if (!options.cupsGiven && settings.shareMacPrinters == false) options.cups = false;
    const int keepDays = options.keepDays.value_or(
        static_cast<int>(settings.keepDocumentsDays.value_or(kDefaultKeepDays)));
    if (!settings.owner) settings.owner = options.owner;
    if (options.only.empty() && settings.only) options.only = *settings.only;
    if (options.exclude.empty() && settings.exclude) options.exclude = *settings.exclude;
    CertificateTrust::shared().load(settings.trustedCertificates.value_or(std::map<std::string, std::string>{}));

    // Names and CUPS.
    const HostNames hostNames = HostNames::current();
    const std::string& host = hostNames.host;
    const std::string fallbackHostAndPort = host + ":" + std::to_string(options.port);

    if (options.listPrinters) {
        listPrinters({.cupsServer = options.cupsServer,
                      .hostName = hostNames.computerName,
                      .localHostNames = hostNames.allNames,
                      .port = options.port,
                      .only = options.only,
                      .exclude = options.exclude,
                      .nameFormat = options.nameFormat.value_or(settings.nameFormat.value_or(SharingPlan::defaultNameFormat)),
                      .names = settings.printerNames.value_or(std::map<std::string, std::string>{})});
    }

    // The default save folder.
    const fs::path folder = expandTilde(options.folder, options.system);

    // The printers to run.
    std::vector<VirtualPrinterSpec> specs;
    if (options.folderPrinter) {
        if (settings.printers) {
            specs = *settings.printers;
        } else {
            VirtualPrinterSpec entry;
            entry.name = options.name;
            entry.folder = options.folder;
            if (!options.location.empty()) entry.location = options.location;
            entry.media = options.media;
            specs.push_back(std::move(entry));
        }
        std::erase_if(specs, [](const VirtualPrinterSpec& entry) { return entry.enabled == false; });
    }

    // Formats and paper.
    std::vector<std::string> unsupported;
    for (const std::string& format : options.formats) {
        if (format != "application/pdf" && format != "image/urf" && format != "image/jpeg" &&
            format != "image/pwg-raster") {
            unsupported.push_back(format);
        }
    }
    if (!unsupported.empty()) {
        std::string joined;
        for (const auto& format : unsupported) joined += (joined.empty() ? "" : ", ") + format;
        fail("unknown formats: " + joined);
    }
    bool mediaKnown = false;
    std::string mediaNames;
    for (const MediaSize& size : MediaSize::standard) {
        mediaKnown = mediaKnown || size.name == options.media;
        mediaNames += (mediaNames.empty() ? "" : ", ") + size.name;
    }
    if (!mediaKnown) fail("--media must be one of: " + mediaNames);

    // The system service offers only printers someone owns.
    if (options.system) {
        std::string notOffered;
        std::erase_if(specs, [&](const VirtualPrinterSpec& entry) {
            if (entry.owner || settings.owner) return false;
            notOffered += (notOffered.empty() ? "\"" : ", \"") + entry.name + "\"";
            return true;
        });
        if (!notOffered.empty()) {
            console::line("Not offering " + notOffered + ": no \"owner\" in " + origin.file.string() +
                          " says whose folders to save to");
        }
    }

    if (specs.empty() && !options.cups && !options.system) {
        fail("no virtual printers and no sharing leaves nothing to offer");
    }

    // Each printer's folder (per-user service) or its owner's outbox (system service), by printer name.
    std::map<std::string, fs::path> outboxes;
    if (options.system) {
        outboxes = prepareOutboxes(specs, settings, stateDir / "outbox", origin);
    } else {
        for (const VirtualPrinterSpec& entry : specs) {
            const fs::path saveFolder = folderFor(entry, folder, false);
            std::error_code error;
            fs::create_directories(saveFolder, error);
            if (error) {
                failSettings(origin,
                             "cannot create " + saveFolder.string() + " for " + entry.name + ": " + error.message());
            }
        }
    }

    // The job log, with its console lines.
    auto log = std::make_shared<JobLog>(fs::path(expandTilde(logPath, options.system)));
    log->onEntry = printJobLines;

    // The router, empty until the printers are assembled.
    auto router = std::make_shared<PrinterRouter>();
    // Whether CUPS answered the last sharing refresh; written by the sharing thread.
    auto cupsState = std::make_shared<CUPSState>();

    // Device names for file names: phones answer a multicast query for their own address.
    DeviceNames::shared()->setLookup(deviceNameLookup);

    // Access, advertising, VPN, IPPS.
    auto gate = std::make_shared<AccessGate>(accessRules(settings.remoteAccess));
    const AccessPolicy& policy = gate->policy();
    const bool requiresPassword = settings.remoteAccess && settings.remoteAccess->passwordHash;
    const VPN vpn = startVPNWatcher(timing);
    const uint16_t ippsPort = static_cast<uint16_t>(options.port + 1);
    const CertificateNames names{.host = host,
                                 .computerName = hostNames.computerName,
                                 .vpnName = vpn.tailscale ? vpn.tailscale->name : std::nullopt,
                                 .allNames = {hostNames.allNames.begin(), hostNames.allNames.end()}};
    const IPPSListener ipps = setUpIPPS({.remoteAccess = settings.remoteAccess,
                                         .names = names,
                                         .tlsFolder = stateDir / "tls",
                                         .port = ippsPort,
                                         .system = options.system,
                                         .bind = SocketServer::Bind::everyAddress},
                                        [](const std::string& line) { console::line(line); });
    if (requiresPassword && !ipps.server) {
        console::line("A printing password is set but IPPS is off, so only this computer itself can print. Turn on "
                      "IPPS or remove the password.");
    }
    // A printer whose name another device holds is named as the sharing plan names shared printers.
    const std::string nameFormat =
        options.nameFormat.value_or(settings.nameFormat.value_or(SharingPlan::defaultNameFormat));
    const auto advertising = std::make_shared<Advertising>(
        BonjourAdvertiser::make([computerName = hostNames.computerName, nameFormat](const std::string& taken) {
            return bonjour::renamedOnConflict(
                taken, computerName, nameFormat,
                [](std::string_view name, std::string_view host, std::string_view format) {
                    return SharingPlan::serviceName(name, host, format);
                });
        }),
        Advertising::Options{.enabled = options.bonjour,
                             .plainVisible = !requiresPassword && gate->plainIPP(),
                             .ippsPort = ipps.server ? std::optional<uint16_t>(ipps.server->port()) : std::nullopt});

    // Keeping: with nothing to be kept, what an earlier setting kept goes.
    const fs::path spoolRoot = stateDir / "spool";
    const fs::path archiveRoot = stateDir / "archive";
    if (!options.system) {
        keepPrivate(spoolRoot);
        keepPrivate(archiveRoot);
        // Made only when a printer combines; kept as private as the others once it is.
        std::error_code ignored;
        fs::permissions(stateDir / "combine", fs::perms::owner_all, fs::perm_options::replace, ignored);
    }
    // Documents whose delivery failed stay whatever is kept: they are the only copy the sender has here.
    if (keepDays == 0 && Retention::removeAllButFailed(archiveRoot)) {
        console::line("Removed the documents kept before Don't Keep was chosen");
    }

    // Virtual printers, then the folders of printers that no longer run.
    PrinterUUIDFiles uuidFiles(stateDir);
    std::vector<std::string> ownUUIDs;
    const std::vector<AssembledPrinter> virtualPrinters = assembleVirtualPrinters(
        specs, VirtualPrinterSpec::resourcePaths(specs),
        {.stateDir = stateDir,
         .spoolRoot = spoolRoot,
         .archiveRoot = archiveRoot,
         .combineRoot = stateDir / "combine",
         .defaultFolder = folder,
         .system = options.system,
         .uuidOption = options.uuid,
         .location = options.location,
         .media = options.media,
         .port = options.port,
         .formats = options.formats,
         .requiresPassword = requiresPassword,
         .keepDays = keepDays,
         .fallbackHostAndPort = fallbackHostAndPort,
         .log = log,
         .router = router,
         .outboxDestination = options.system ? outboxDestinations(outboxes, settings) : nullptr,
         .textRecognizer = TextRecognizers::platformDefault()},
        uuidFiles, ownUUIDs);
    for (const std::string& line : removeLeftoverFolders(virtualPrinters, spoolRoot, stateDir / "combine")) {
        console::line(line);
    }

    // The plain listener.
    SocketServer server(options.port);
    try {
        server.start();
    } catch (const std::exception& error) {
        fail("cannot listen on port " + std::to_string(options.port) + ": " + describe(error));
    }

    // Banner, advertising and spool recovery.
    BannerFacts facts;
    facts.startedAt = std::chrono::system_clock::now();
    facts.listening = server.boundDescription();
    facts.hostAndPort = fallbackHostAndPort;
    facts.reach = std::string(policy.reach.text());
    facts.maxDocumentBytes = policy.maxDocumentBytes;
    facts.requestsPerMinute = static_cast<int>(policy.requestsPerMinute);
    if (log->url()) facts.jobLogPath = log->url()->string();
    if (std::error_code ignored; fs::exists(origin.file, ignored)) facts.settingsPath = origin.file.string();
    facts.keepDays = keepDays;
    facts.archiveRoot = archiveRoot.string();
    facts.bonjour = options.bonjour;
    facts.requiresPassword = requiresPassword;
    if (ipps.server) facts.ippsPort = ipps.server->port();
    facts.numericAddress = bannerAddress(HostNames::interfaceAddresses());
    for (const std::string& line : bannerHeadLines(facts)) console::line(line);
    const SummaryFacts summaryFacts{.system = options.system,
                                    .settingsOwner = settings.owner,
                                    .folderAsTyped = options.folder,
                                    .defaultFolder = folder};
    for (const AssembledPrinter& assembled : virtualPrinters) {
        const PrinterConfiguration& config = assembled.printer->config();
        for (const std::string& line :
             bannerPrinterLines(facts, {.name = config.name,
                                        .summary = printerSummary(assembled.entry, summaryFacts),
                                        .resourcePath = config.resourcePath,
                                        .uuid = config.uuid.lowercaseString()})) {
            console::line(line);
        }
        advertising->advertise(BonjourRecord(config, assembled.printer->currentAttributes(), std::nullopt),
                               config.resourcePath);
    }
    console::line(bannerKeepingLine(facts));
    for (const AssembledPrinter& assembled : virtualPrinters) {
        const int64_t recovered = recoverForDelivery(*assembled.printer);
        if (recovered > 0) {
            console::line(bannerSpoolLine(assembled.printer->config().name, static_cast<int>(recovered)));
        }
    }
    if (const auto line = bannerBonjourLine(facts)) console::line(*line);

    // Sharing, status, control, maintenance and the IPPS listener.
    std::shared_ptr<QueueSharing> sharing;
    if (options.cups) {
        // Certificates trusted just once are trusted again after a restart in place, which handed them over in
        // this file moments ago; an older file is a leftover and only removed.
        const int64_t handedOver = CertificateTrust::shared().takeOver(
            stateDir / "trusted-until-restart.json", kTrustHandOverMaxAge, std::chrono::system_clock::now());
        // What sharing is about to do, said before the thread's first refresh tells what it shared.
        const IPPEndpoint cupsEndpoint =
            options.cupsServer ? IPPEndpoint::parse(*options.cupsServer) : CUPSClient::defaultEndpoint();
        for (const std::string& line : sharingBannerLines(options, settings, handedOver, cupsEndpoint)) {
            console::line(line);
        }
        sharing = startCUPSSharing(cupsSharingFacts(options, settings, hostNames, nameFormat, ownUUIDs,
                                          {.router = router,
                                           .log = log,
                                           .fallbackHostAndPort = fallbackHostAndPort,
                                           .advertising = advertising,
                                           .stateDir = stateDir,
                                           .spoolRoot = spoolRoot,
                                           .archiveRoot = keepDays > 0 ? std::optional(archiveRoot) : std::nullopt,
                                           .requiresPassword = requiresPassword}),
                         cupsState);
    }
    StatusSources sources;
    sources.router = router;
    sources.port = options.port;
    sources.system = options.system;
    sources.cups = options.cups;
    sources.startedAt = std::chrono::system_clock::now();
    sources.outboxRoot = stateDir / "outbox";
    sources.outboxes = outboxes;
    sources.cupsState = cupsState;
    if (sharing) sources.retiredPrinters = [sharing] { return sharing->retired(); };
    sources.gate = gate;
    sources.ippsRuns = ipps.server != nullptr;
    sources.ippsPort = ipps.server ? ipps.server->port() : ippsPort;
    sources.certificateFingerprint = ipps.fingerprint;
    sources.requiresPassword = requiresPassword;
    sources.remoteAccess = settings.remoteAccess;
    sources.tailscale = vpn.tailscale;
    sources.tailscaleWatcher = vpn.watcher;
    sources.host = host;
    sources.interfaceAddresses = [] {
        const std::set<std::string> addresses = HostNames::interfaceAddresses();
        return std::vector<std::string>(addresses.begin(), addresses.end());
    };
    ControlChannelFacts controlFacts;
    controlFacts.environment = {.serviceVersion = std::string(TarnixVersion::current),
                                .serviceBuild = std::nullopt,
                                .system = options.system,
                                .port = options.port,
                                .settingsURL = origin.file,
                                .fixedByCommandLine = fixedByCommandLine,
                                .archiveRoot = archiveRoot,
                                .keepDays = keepDays};
    controlFacts.settings = settings;
    controlFacts.router = router;
    for (const AssembledPrinter& assembled : virtualPrinters) {
        controlFacts.virtualPrinters.push_back(
            {assembled.entry, assembled.printer->config().resourcePath, assembled.printer});
    }
    controlFacts.callbacks.describe = [summaryFacts](const VirtualPrinterSpec& entry) {
        return printerSummary(entry, summaryFacts);
    };
    controlFacts.keptDocuments = keptDocumentsOfTheArchive();
    controlFacts.callbacks.status = [sources] { return currentStatus(sources).toJSON(); };
    controlFacts.callbacks.retired = sources.retiredPrinters;
    controlFacts.callbacks.sharing = [sharing, cupsState] {
        // Without sharing there is neither a plan nor an error to tell.
        if (!sharing) return sharingListing(std::nullopt, std::nullopt);
        return sharingListing(sharing->lastPlan(), cupsState->value().error);
    };
    controlFacts.callbacks.remote = [sources] { return std::optional<RemoteAccessInfo>(remoteAccessInfo(sources)); };
    controlFacts.callbacks.installedBuild = [] { return appBuildOnDisk(); };
    controlFacts.callbacks.apply = [] { Restart::inPlace("to apply new settings"); };
    controlFacts.callbacks.restartForUpdate = [] {
        Restart::inPlace("to run the updated app's build " + appBuildOnDisk().value_or("?"));
    };
    controlFacts.stateDir = stateDir;
    const ControlChannel control = openControlChannel(std::move(controlFacts));
    console::line(controlBannerLine(control));
    Restart::setPlan({.router = router,
                      .withdrawAdvertising = [advertising] { advertising->withdrawAll(); },
                      .stopControl = [server = control.server] {
                          if (server) server->stop();
                      },
                      .trustedUntilRestartFile = stateDir / "trusted-until-restart.json"});
    startMaintenance(sources, stateDir, keepDays, log, timing);

    // Serving, forever.
    ServingContext context;
    context.maxDocumentBytes = policy.maxDocumentBytes;
    context.gate = gate;
    context.shares = std::make_shared<ConnectionShares>(AccessGate::kConnectionsPerAddress, timing.connectionsInAll);
    context.bodyPace = timing.bodyPace;
    context.respond = [router](const HTTPRequest& request, const std::string& remote) {
        return router->respond(request, remote);
    };
    const ProfileFacts profileFacts{
        .publicHost = settings.remoteAccess ? settings.remoteAccess->publicHost : std::nullopt,
        .vpnName = names.vpnName,
        .localHost = host,
        .computerName = names.computerName,
        .plainPort = options.port,
        .ippsPort = ipps.server ? std::optional<uint16_t>(ipps.server->port()) : std::nullopt,
        .router = router};
    context.profile = [profileFacts](const HTTPRequest& request) {
        return configurationProfile(request, profileFacts);
    };
    if (ipps.server) startIPPSListener(ipps.server, context);
    server.run([context](const std::shared_ptr<ByteStream>& stream, const std::string& remote) {
        serve(stream, remote, false, context);
    });
    fail("the listener stopped");
}

}  // namespace tarnix
