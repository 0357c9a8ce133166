// The start-up of tarnixd, in named phases on the main thread, in a fixed order: the phases up to the merge read the
// command line, every later one the service context the merge made and the objects earlier phases made; the
// threads started at the end read both without a lock.
#include "service/startup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "common/private_folders.h"
#include "cups/cups_client.h"
#include "cups/sharing_plan.h"
#include "common/describe.h"
#include "access/certificate_trust.h"
#include "access/tls_stream.h"
#include "service/printer_uuid_files.h"
#include "delivery/device_names.h"
#include "common/service_stop.h"
#include "rendering/poppler_renderer.h"
#include "rendering/render_helper.h"
#include "rendering/tesseract_recognizer.h"
#include "service/system_account.h"
#include "platform/process_runner.h"
#include "printer/delivery_attempt.h"
#include "printer/job_log.h"
#include "service/access_wiring.h"
#include "service/advertising.h"
#include "service/agent_command.h"
#include "service/status_command.h"
#include "service/system_service.h"
#include "printer/printer_configuration.h"
#include "printer/printer_router.h"
#include "printer/retention.h"
#include "printer/virtual_printer.h"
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
#include "service/listener_hand_over.h"
#include "service/list_printers.h"
#include "service/printer_assembly.h"
#include "service/printer_summary.h"
#include "service/maintenance.h"
#include "service/orderly_stop.h"
#include "service/restart.h"
#include "service/service_timing.h"
#include "service/sharing_banner.h"
#include "service/state_folder_lock.h"
#include "service/status_record.h"
#include "platform/tailscale.h"
#include "service/service_context.h"
#include "service/service_options.h"
#include "wire/socket_server.h"
#include "wire/socket_stream.h"
#include "service/job_log_report.h"
#include "settings/service_configuration.h"
#include "support/open_files.h"
#include "support/service_paths.h"
#include "support/tarnix_version.h"

namespace tarnix {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kOpenFilesTarget = 4096;
// A restart hands over the certificates trusted just once and starts again at once; a handover file older than
// this was left by a run long gone.
constexpr std::chrono::seconds kTrustHandOverMaxAge{300};

// The subcommands that take over the whole process when named first.
const std::set<std::string, std::less<>> kSubcommands{"status", "agent", "control", "certificate", "icon",
                                                       "password"};

// SIGTERM, SIGINT and SIGHUP are blocked here, before any thread exists, so that every thread inherits the mask
// and the signals are only ever taken by the one thread that waits for them. SIGTERM and SIGINT (Ctrl-C) stop the
// service in order: the deliveries in flight are stopped, not interrupted (each is delivered whole at the next
// start, and none counts as one the service died in), the child processes end, what is buffered is flushed, and
// the process leaves with status 0 without running destructors that other threads may be using. SIGHUP, the
// usual "read your settings again" of a daemon, restarts the service in place to apply them, once start-up has
// made what a restart needs. A subcommand is no daemon: there SIGHUP means what it means to any program, that its
// terminal or session has gone (an agent started from a terminal must not outlive it), and it ends the process as
// SIGTERM does (`hangUpRestarts` false).
void takeTerminationSignal(bool hangUpRestarts) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, hangUpRestarts] {
        int signal = 0;
        while (true) {
            if (sigwait(&set, &signal) != 0) continue;
            if (signal == SIGTERM || signal == SIGINT || (signal == SIGHUP && !hangUpRestarts)) break;
            if (signal == SIGHUP) Restart::request("to apply new settings");
        }
        OrderlyStop::windDownDeliveries();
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
// --list-printers, which takes no lock and only reads, switches when the account exists and hands nothing over.
void dropPrivilegesIfSystem(const Options& options) {
    if (!options.system) return;
    // The render helper never works as root: a service left as root has it take the service's account.
    RenderHelper::setAccount(SystemAccount::kName);
    dropToServiceAccount(options, ServicePaths::current(), !options.listPrinters);
    ::umask(027);
}

// The job-log summary of --report. The console writer prints it, so nothing a client wrote into the log reaches
// the terminal as a control sequence.
[[noreturn]] void printReport(const std::string& logPath) {
    std::string report;
    try {
        report = JobLogReport::summarize(JobLogReport::load(logPath));
    } catch (const std::exception& error) {
        // An error that names the file already ("... does not exist") is said as it is: the path once.
        const std::string text = describe(error);
        fail(text.find(logPath) != std::string::npos ? text : "cannot read " + logPath + ": " + text);
    }
    console::line(report);
    ::_exit(0);
}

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
// What phones printed lies below these folders: other local accounts may not even list it, whatever the
// creation mask. Failures are ignored, as for every folder start-up makes; the documents inside are private too.
void keepPrivate(const fs::path& folder) {
    std::error_code ignored;
    createPrivateFolders(folder, ignored);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

// The IPPS listener serves on a thread of its own for the rest of the process.
void startIPPSListener(const std::shared_ptr<TLSServer>& server, const ServingContext& context) {
    std::thread([server, context] { server->run(context); }).detach();
}


// The command line, after the subcommands: help and version end here.
Options readCommandLine(const std::vector<std::string>& arguments, const ServicePaths& paths) {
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
    return std::move(parsed.options);
}

void setUpOutput(const Options& options) {
    if (options.output) {
        try {
            redirectOutput(expandTilde(*options.output, options.system));
        } catch (const OptionsError& error) {
            fail(error.message());
        }
    }
    console::configure({.outputFD = 1, .errorFD = 2, .quiet = options.quiet});
}

// The account, the descriptors and the TLS connector the service runs with.
void becomeTheService(const Options& options) {
    dropPrivilegesIfSystem(options);
    // Descriptors: every kept-alive connection holds one.
    (void)OpenFiles::raiseLimit(kOpenFilesTarget);
    // TLS connections to network printers, checked against the trusted certificates.
    TLSStream::installConnector();
}

// One-shot commands, which read no settings and create or change nothing: they run before the lock and the
// account switch, beside a running service.
void runOneShotCommands(const Options& options, const ServiceFolders& folders) {
    if (options.exampleConfig) {
        std::fwrite(ServiceConfiguration::example.data(), 1, ServiceConfiguration::example.size(), stdout);
        std::fflush(stdout);
        ::_exit(0);
    }
    if (options.report) {
        // Root reads nothing in the service's folders: the report is read as the service's account, when there
        // is one, with nothing handed over.
        if (options.system) dropToServiceAccount(options, ServicePaths::current(), false);
        printReport(folders.jobLogFile.string());
    }
}

// One service per state folder, before anything in it is read or changed: a second one would prune the archive,
// release the combined jobs and recover the spool of the first. --list-printers only reads.
// The state folder is made with its mode before the lock file goes in: the system service's is searchable by
// everyone (the status file, the owners' outboxes), a user's service's is the user's alone.
void takeStateFolder(const Options& options, const std::filesystem::path& stateDir) {
    if (options.listPrinters) return;
    try {
        StateFolderLock::makeFolder(stateDir, options.system);
        StateFolderLock::take(stateDir);
    } catch (const Error& error) {
        fail(error.message());
    }
}

SettingsFileOrigin settingsOrigin(const Options& options, const std::filesystem::path& settingsFile) {
    return {.file = settingsFile,
            .givenOnCommandLine = options.config.has_value(),
            .system = options.system,
            .restartedInPlace = Restart::restartedInPlace()};
}

// A settings file that cannot be read or fails any check (those for saving included) is refused and, when it
// came from a save, rolled back.
ServiceConfiguration loadSettings(const Options& options, const SettingsFileOrigin& origin) {
    ServiceConfiguration settings;
    std::error_code existsError;
    if (options.config || fs::exists(origin.file, existsError)) {
        try {
            settings = ServiceConfiguration::load(origin.file);
        } catch (const std::exception& error) {
            // A missing file's text names the file already ("<path> does not exist").
            std::string text = describe(error);
            if (!text.starts_with(origin.file.string())) text = origin.file.string() + ": " + text;
            failSettings(origin, text);
        }
    }
    return settings;
}

std::shared_ptr<const ServiceContext> mergeOrFail(const Options& options, const ServiceConfiguration& settings,
                                                  const ServicePaths& paths) {
    try {
        return std::make_shared<const ServiceContext>(mergeCommandLineAndSettings(
            options, settings, paths,
            {.expandTilde = [system = options.system](const std::string& path) { return expandTilde(path, system); },
             .defaultCUPSEndpoint = [] { return CUPSClient::defaultEndpoint(); }}));
    } catch (const ServiceContextError& error) {
        fail(error.message());
    }
}

// Each printer's folder (per-user service) or its owner's outbox (system service), by printer name.
std::map<std::string, fs::path> preparePrinterFolders(const ServiceContext& context,
                                                      const SettingsFileOrigin& origin) {
    if (context.system) return prepareOutboxes(context.printers, context.settings, context.outboxRoot(), origin);
    for (const VirtualPrinterSpec& entry : context.printers) {
        const fs::path saveFolder = folderFor(entry, context.defaultFolder, false);
        std::error_code error;
        fs::create_directories(saveFolder, error);
        if (error) {
            failSettings(origin,
                         "cannot create " + saveFolder.string() + " for " + entry.name + ": " + error.message());
        }
    }
    return {};
}

// What start-up makes before the printers and the listeners read it, and the threads afterwards.
struct ServiceObjects {
    HostNames hostNames;
    // This computer's host name and the plain port, as printers' URLs show them.
    std::string fallbackHostAndPort;
    std::map<std::string, fs::path> outboxes;
    std::shared_ptr<JobLog> log;
    // Empty until the printers are assembled.
    std::shared_ptr<PrinterRouter> router;
    // Whether CUPS answered the last sharing refresh; written by the sharing thread.
    std::shared_ptr<CUPSState> cupsState;
    std::shared_ptr<AccessGate> gate;
    VPN vpn;
    IPPSListener ipps;
    // The IPPS listener's port while it runs.
    std::optional<uint16_t> ippsPort;
    std::shared_ptr<Advertising> advertising;
    std::vector<AssembledPrinter> virtualPrinters;
    std::vector<std::string> ownUUIDs;
    std::shared_ptr<QueueSharing> sharing;
    // How a restart in place ends the requests of both listeners.
    std::shared_ptr<RequestDrain> requests = std::make_shared<RequestDrain>();
};

// Who may read the job log, judged before anything is made: the log is the service's alone, or its group's too
// under the system service. Its folder's mode is the service's to set when it is the standard logs folder, a
// folder below the state folder, or one about to be made for the log; never the state folder itself (the system
// service's is searchable by the owners' agents) nor a folder --log points into that was there already.
JobLogAccess jobLogAccess(const Options& options, const ServiceFolders& folders, const ServicePaths& paths) {
    const fs::path logs = folders.jobLogFile.parent_path().lexically_normal();
    const fs::path state = folders.stateDir.lexically_normal();
    const fs::path standard =
        fs::path(expandTilde(options.system ? paths.systemLogs : paths.userLogs, options.system)).lexically_normal();
    const fs::path belowState = logs.lexically_relative(state);
    std::error_code error;
    const bool own = !logs.empty() && logs != state &&
                     ((!fs::exists(logs, error) && !error) || logs == standard ||
                      (!belowState.empty() && *belowState.begin() != ".."));
    return {.groupReads = options.system, .ownFolder = own};
}

// The job log, the router, access, the VPN watcher, IPPS and advertising.
void makeServiceObjects(const ServiceContext& context, const ServiceTiming& timing, JobLogAccess logAccess,
                        ServiceObjects& objects) {
    // --log names the file; a folder there (where the log of an older setup went) would lose every entry.
    if (std::error_code ignored; fs::is_directory(context.jobLogFile, ignored)) {
        fail("the job log " + context.jobLogFile.string() + " is a folder; --log names the file (" +
             (context.jobLogFile / "jobs.jsonl").string() + ", say)");
    }
    objects.log = std::make_shared<JobLog>(context.jobLogFile, logAccess);
    objects.log->onEntry = printJobLines;
    objects.router = std::make_shared<PrinterRouter>();
    objects.cupsState = std::make_shared<CUPSState>();

    // Device names for file names: phones answer a multicast query for their own address.
    DeviceNames::shared()->setLookup(deviceNameLookup);

    objects.gate = std::make_shared<AccessGate>(accessRules(context.settings.remoteAccess));
    objects.vpn = startVPNWatcher(timing);
    const HostNames& hostNames = objects.hostNames;
    const CertificateNames names{.host = hostNames.host,
                                 .computerName = hostNames.computerName,
                                 .vpnName = objects.vpn.tailscale ? objects.vpn.tailscale->name : std::nullopt,
                                 .allNames = {hostNames.allNames.begin(), hostNames.allNames.end()}};
    objects.ipps = setUpIPPS({.remoteAccess = context.settings.remoteAccess,
                              .names = names,
                              .tlsFolder = context.tlsFolder(),
                              .port = context.ippsPort,
                              .system = context.system,
                              .handedOver = [] { return ListenerHandOver::take(ListenerHandOver::kIPPS); },
                              .bind = SocketServer::Bind::everyAddress},
                             [](const std::string& line) { console::line(line); });
    if (objects.ipps.server) {
        objects.ippsPort = objects.ipps.server->port();
        ListenerHandOver::keep(ListenerHandOver::kIPPS, objects.ipps.server->listenFD());
    }
    // An IPPS listener handed over that is not wanted now (IPPS turned off, its port changed) is closed here.
    ListenerHandOver::closeUnclaimed();
    if (context.requiresPassword && !objects.ipps.server) {
        console::line("A printing password is set but IPPS is off, so only this computer itself can print. Turn on "
                      "IPPS or remove the password.");
    }
    // A printer whose name another device holds is named as the sharing plan names shared printers.
    objects.advertising = std::make_shared<Advertising>(
        BonjourAdvertiser::make(
            [computerName = hostNames.computerName, nameFormat = context.nameFormat](const std::string& taken) {
                return bonjour::renamedOnConflict(
                    taken, computerName, nameFormat,
                    [](std::string_view name, std::string_view host, std::string_view format) {
                        return SharingPlan::serviceName(name, host, format);
                    });
            }),
        Advertising::Options{.enabled = context.bonjour,
                             .plainVisible = !context.requiresPassword && objects.gate->plainIPP(),
                             .ippsPort = objects.ippsPort});
}

// With nothing to be kept, what an earlier setting kept goes.
void prepareKeeping(const ServiceContext& context) {
    keepPrivate(context.spoolRoot());
    keepPrivate(context.archiveRoot());
    // Made only when a printer combines; kept as private as the others once it is.
    std::error_code ignored;
    if (fs::is_directory(context.combineRoot(), ignored)) {
        fs::permissions(context.combineRoot(), fs::perms::owner_all, fs::perm_options::replace, ignored);
    }
    // Documents whose delivery failed stay whatever is kept: they are the only copy the sender has here.
    if (context.keepDays == 0 && Retention::removeAllButFailed(context.archiveRoot())) {
        console::line("Removed the documents kept before Don't Keep was chosen");
    }
}

// The virtual printers, then the folders of printers that no longer run.
void assemblePrinters(const ServiceContext& context, ServiceObjects& objects) {
    PrinterUUIDFiles uuidFiles(context.stateDir);
    objects.virtualPrinters = assembleVirtualPrinters(
        context.printers, VirtualPrinterSpec::resourcePaths(context.printers), context,
        {.fallbackHostAndPort = objects.fallbackHostAndPort,
         .log = objects.log,
         .router = objects.router,
         .outboxDestination = context.system ? outboxDestinations(objects.outboxes, context.settings) : nullptr,
         .textRecognizer = TextRecognizers::platformDefault()},
        uuidFiles, objects.ownUUIDs);
    for (const std::string& line : removeLeftoverFolders(objects.virtualPrinters, context.spoolRoot(),
                                                         context.combineRoot())) {
        console::line(line);
    }
}

// Bound before anything prints that printing works: a port another program holds ends the start with what to do.
// After a restart in place the socket the image before kept open is taken over, with the connections waiting in it.
void startPlainListener(const ServiceContext& context, SocketServer& server) {
    try {
        server.offer(ListenerHandOver::take(ListenerHandOver::kPlain));
        server.start();
        ListenerHandOver::keep(ListenerHandOver::kPlain, server.listenFD());
    } catch (const SocketError& error) {
        const std::string port = std::to_string(context.port);
        if (error.errorNumber() == EADDRINUSE) {
            fail("cannot listen on port " + port + ": another program (another tarnixd, perhaps) is using it; "
                 "stop that program, or choose another port with --port (IPPS takes the port after it)");
        }
        if (error.errorNumber() == EACCES) {
            fail("cannot listen on port " + port + ": " + describe(error) +
                 " (ports below 1024 need root); choose another port with --port");
        }
        fail("cannot listen on port " + port + ": " + describe(error) + "; choose another port with --port");
    } catch (const std::exception& error) {
        fail("cannot listen on port " + std::to_string(context.port) + ": " + describe(error));
    }
}

// The banner, with each printer advertised as its lines are printed, and spool recovery.
void printBanner(const ServiceContext& context, const ServiceObjects& objects, const SocketServer& server) {
    const AccessPolicy& policy = objects.gate->policy();
    BannerFacts facts;
    facts.startedAt = std::chrono::system_clock::now();
    facts.listening = server.boundDescription();
    facts.hostAndPort = objects.fallbackHostAndPort;
    facts.reach = std::string(policy.reach.text());
    facts.maxDocumentBytes = policy.maxDocumentBytes;
    facts.requestsPerMinute = static_cast<int>(policy.requestsPerMinute);
    if (objects.log->url()) facts.jobLogPath = objects.log->url()->string();
    if (std::error_code ignored; fs::exists(context.settingsFile, ignored)) {
        facts.settingsPath = context.settingsFile.string();
    }
    facts.ippsPort = objects.ippsPort;
    facts.numericAddress = bannerAddress(HostNames::interfaceAddresses());
    for (const std::string& line : bannerHeadLines(context, facts)) console::line(line);
    for (const AssembledPrinter& assembled : objects.virtualPrinters) {
        const PrinterConfiguration& config = assembled.printer->config();
        for (const std::string& line :
             bannerPrinterLines(facts, {.name = config.name,
                                        .summary = printerSummary(assembled.entry, context),
                                        .resourcePath = config.resourcePath,
                                        .uuid = config.uuid.lowercaseString()})) {
            console::line(line);
        }
        objects.advertising->advertise(BonjourRecord(config, assembled.printer->currentAttributes(), std::nullopt),
                                       config.resourcePath);
    }
    console::line(bannerKeepingLine(context));
    for (const AssembledPrinter& assembled : objects.virtualPrinters) {
        const int64_t recovered = recoverForDelivery(*assembled.printer);
        if (recovered > 0) {
            console::line(bannerSpoolLine(assembled.printer->config().name, static_cast<int>(recovered)));
        }
    }
    if (const auto line = bannerBonjourLine(context)) console::line(*line);
}

void startSharing(const ServiceContext& context, ServiceObjects& objects) {
    if (!context.cups) return;
    // Certificates trusted just once are trusted again after a restart in place, which handed them over in this
    // file moments ago; an older file is a leftover and only removed.
    const int64_t handedOver = CertificateTrust::shared().takeOver(context.trustHandOverFile(), kTrustHandOverMaxAge,
                                                                   std::chrono::system_clock::now());
    // What sharing is about to do, said before the thread's first refresh tells what it shared.
    for (const std::string& line : sharingBannerLines(context, handedOver)) console::line(line);
    objects.sharing = startCUPSSharing(cupsSharingFacts(context, objects.hostNames, objects.ownUUIDs,
                                                        {.router = objects.router,
                                                         .log = objects.log,
                                                         .fallbackHostAndPort = objects.fallbackHostAndPort,
                                                         .advertising = objects.advertising,
                                                         .ippsPort = objects.ippsPort}),
                                       objects.cupsState);
}

StatusSources statusSources(const std::shared_ptr<const ServiceContext>& context, const ServiceObjects& objects) {
    StatusSources sources;
    sources.context = context;
    sources.router = objects.router;
    sources.startedAt = std::chrono::system_clock::now();
    sources.outboxes = objects.outboxes;
    sources.cupsState = objects.cupsState;
    if (objects.sharing) sources.retiredPrinters = [sharing = objects.sharing] { return sharing->retired(); };
    sources.gate = objects.gate;
    sources.ippsPort = objects.ippsPort;
    sources.certificateFingerprint = objects.ipps.fingerprint;
    sources.tailscale = objects.vpn.tailscale;
    sources.tailscaleWatcher = objects.vpn.watcher;
    sources.host = objects.hostNames.host;
    sources.interfaceAddresses = [] {
        const std::set<std::string> addresses = HostNames::interfaceAddresses();
        return std::vector<std::string>(addresses.begin(), addresses.end());
    };
    return sources;
}

// The plan's steps for the listeners: both stop taking connections, then every connection either took ends.
void planListeners(RestartPlan& plan, const std::shared_ptr<SocketServer>& plain,
                   const std::shared_ptr<TLSServer>& ipps) {
    plan.stopAccepting = [plain, ipps] {
        plain->stopAccepting();
        if (ipps) ipps->stopAccepting();
    };
    plan.waitForConnections = [plain, ipps](std::chrono::steady_clock::time_point until) {
        const bool plainDone = plain->waitForConnections(until);
        return (!ipps || ipps->waitForConnections(until)) && plainDone;
    };
}

// The control channel, the plan of a restart in place and the maintenance thread.
void startControlAndMaintenance(const std::shared_ptr<const ServiceContext>& context, const ServiceObjects& objects,
                                const std::shared_ptr<SocketServer>& server, const ServiceTiming& timing) {
    const StatusSources sources = statusSources(context, objects);
    ControlChannelFacts controlFacts;
    controlFacts.router = objects.router;
    for (const AssembledPrinter& assembled : objects.virtualPrinters) {
        controlFacts.virtualPrinters.push_back(
            {assembled.entry, assembled.printer->config().resourcePath, assembled.printer});
    }
    controlFacts.callbacks.describe = [context](const VirtualPrinterSpec& entry) {
        return printerSummary(entry, *context);
    };
    controlFacts.keptDocuments = keptDocumentsOfTheArchive();
    controlFacts.callbacks.status = [sources] { return currentStatus(sources).toJSON(); };
    controlFacts.callbacks.retired = sources.retiredPrinters;
    controlFacts.callbacks.sharing = [sharing = objects.sharing, cupsState = objects.cupsState] {
        // Without sharing there is neither a plan nor an error to tell.
        if (!sharing) return sharingListing(std::nullopt, {}, std::nullopt);
        return sharingListing(sharing->lastPlan(), sharing->sharedEntries(), cupsState->value().error);
    };
    controlFacts.callbacks.remote = [sources] { return std::optional<RemoteAccessInfo>(remoteAccessInfo(sources)); };
    controlFacts.callbacks.installedBuild = [] { return appBuildOnDisk(); };
    controlFacts.callbacks.apply = [] { Restart::inPlace("to apply new settings"); };
    controlFacts.callbacks.restartForUpdate = [] {
        Restart::inPlace("to run the updated app's build " + appBuildOnDisk().value_or("?"));
    };
    const ControlChannel control = openControlChannel(*context, std::move(controlFacts));
    console::line(controlBannerLine(control));
    RestartPlan plan{.router = objects.router,
                     .withdrawAdvertising = [advertising = objects.advertising] { advertising->withdrawAll(); },
                     .stopControl = [server = control.server] {
                         if (server) server->stop();
                     },
                     .trustedUntilRestartFile = context->trustHandOverFile(),
                     .requests = objects.requests};
    planListeners(plan, server, objects.ipps.server);
    Restart::setPlan(std::move(plan));
    auto maintenance = std::make_shared<Maintenance>(Maintenance::Options{
        .statusFile = context->statusFile(),
        .archiveRoot = context->archiveRoot(),
        .keepDays = context->keepDays,
        .log = objects.log,
        .status = [sources] { return currentStatus(sources); },
        .clock = nullptr,
        .eachRound =
            [router = objects.router] {
                for (const auto& printer : router->printers()) printer->checkHandedOver();
            },
        .interval = timing.statusInterval,
        .pruneInterval = timing.pruneInterval});
    maintenance->start();
}

// Both listeners, forever.
[[noreturn]] void serveForever(const ServiceContext& context, const ServiceObjects& objects, SocketServer& server,
                               const ServiceTiming& timing) {
    const auto router = objects.router;
    ServingContext serving;
    serving.maxDocumentBytes = objects.gate->policy().maxDocumentBytes;
    serving.gate = objects.gate;
    serving.shares = std::make_shared<ConnectionShares>(
        ConnectionShares::serviceFigures(timing.connectionsPerClient, timing.connectionsInAll));
    serving.bodyPace = timing.bodyPace;
    serving.refusalLines = std::make_shared<RefusalLines>();
    serving.drain = objects.requests;
    try {
        // Beside the printers' spool folders, which take a document's file over by linking it.
        serving.bodies = std::make_shared<BodyStore>(
            context.spoolRoot(), BodyStore::kInMemory, BodyStore::kMemoryInAll,
            DiskBudget::forLargestBody(objects.gate->maxBodyBytes()));
    } catch (const std::exception& error) {
        console::error("tarnixd: request bodies are held in memory: " + describe(error));
    }
    serving.respond = [router](const HTTPRequest& request, const std::string& remote) {
        return router->respond(request, remote);
    };
    const std::optional<RemoteAccessSettings>& remoteAccess = context.settings.remoteAccess;
    const ProfileFacts profileFacts{
        .publicHost = remoteAccess ? remoteAccess->publicHost : std::nullopt,
        .vpnName = objects.vpn.tailscale ? objects.vpn.tailscale->name : std::nullopt,
        .localHost = objects.hostNames.host,
        .computerName = objects.hostNames.computerName,
        .plainPort = context.port,
        .ippsPort = objects.ippsPort,
        .router = router};
    serving.profile = [profileFacts](const HTTPRequest& request) {
        return configurationProfile(request, profileFacts);
    };
    if (objects.ipps.server) startIPPSListener(objects.ipps.server, serving);
    server.run([serving](const std::shared_ptr<ByteStream>& stream, const std::string& remote) {
        serve(stream, remote, false, serving);
    });
    fail("the listener stopped");
}

}  // namespace

void runTarnixd(int argc, char** argv) {
    // What a restart starts again, taken before this process changes its signal mask.
    Restart::setStartingPoint(StartingPoint::capture(argc, argv));
    StateFolderLock::adoptHandedOver();
    ListenerHandOver::adoptHandedOver();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool subcommand = !arguments.empty() && kSubcommands.contains(arguments.front());
    // Signals, before any thread.
    takeTerminationSignal(!subcommand);
    const ServiceTiming timing = ServiceTiming::fromEnvironment();
    if (timing.dieInDeliveryOf) {
        VirtualPrinter::setDeliveryStartHook([name = *timing.dieInDeliveryOf](const ReceivedDocument& document) {
            if (document.jobName == name) ::kill(::getpid(), SIGKILL);
        });
    }
    if (timing.holdSave) {
        DeliveryAttempt::setPlacingHook([held = *timing.holdSave, named = std::make_shared<std::atomic<int64_t>>(0)](
                                            const std::string& jobName) {
            if (jobName != held.jobName || named->fetch_add(1) != held.files) return;
            // Bounded, so that a test that never stops the service cannot hang it for ever.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
            while (!ServiceStop::underway() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    if (timing.pageLimits) PageWorker::setLimits(*timing.pageLimits);
    const ServicePaths& paths = ServicePaths::current();

    if (subcommand) runSubcommand(arguments.front(), {arguments.begin() + 1, arguments.end()});
    const Options options = readCommandLine(arguments, paths);
    setUpOutput(options);
    const ServiceFolders folders = serviceFolders(
        options, paths, [&options](const std::string& path) { return expandTilde(path, options.system); });
    runOneShotCommands(options, folders);
    const JobLogAccess logAccess = jobLogAccess(options, folders, paths);
    // The lock first: a second service on the folder ends here, before it makes or changes the account or
    // anything in the folder.
    takeStateFolder(options, folders.stateDir);
    becomeTheService(options);
    const SettingsFileOrigin origin = settingsOrigin(options, folders.settingsFile);
    const ServiceConfiguration settings = loadSettings(options, origin);

    const std::shared_ptr<const ServiceContext> shared = mergeOrFail(options, settings, paths);
    const ServiceContext& context = *shared;
    CertificateTrust::shared().load(
        context.settings.trustedCertificates.value_or(std::map<std::string, std::string>{}));
    ServiceObjects objects;
    objects.hostNames = HostNames::current();
    objects.fallbackHostAndPort = objects.hostNames.host + ":" + std::to_string(context.port);
    if (options.listPrinters) listPrinters(context, objects.hostNames);
    const auto server = std::make_shared<SocketServer>(context.port);
    startPlainListener(context, *server);
    if (context.notOfferedLine) console::line(*context.notOfferedLine);

    objects.outboxes = preparePrinterFolders(context, origin);
    makeServiceObjects(context, timing, logAccess, objects);
    prepareKeeping(context);
    assemblePrinters(context, objects);
    printBanner(context, objects, *server);
    startSharing(context, objects);
    startControlAndMaintenance(shared, objects, server, timing);
    serveForever(context, objects, *server, timing);
}

}  // namespace tarnix
