// The start-up of tarnixd. Every step runs on the main thread, in a fixed order: later steps read what earlier
// ones set, and the threads started at the end read it without a lock.
#include "service/startup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/describe.h"
#include "platform/process_runner.h"
#include "printer/job_log.h"
#include "service/access_gate.h"
#include "printer/printer_configuration.h"
#include "printer/printer_router.h"
#include "service/banner.h"
#include "service/connection_serving.h"
#include "service/console_job_lines.h"
#include "service/fatal.h"
#include "service/service_options.h"
#include "service/socket_server.h"
#include "settings/job_log_report.h"
#include "settings/service_configuration.h"
#include "support/open_files.h"
#include "support/service_paths.h"
#include "support/tarnix_version.h"

namespace tarnix {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kOpenFilesTarget = 4096;
constexpr int kDefaultKeepDays = 30;

// The subcommands that take over the whole process when named first.
const std::set<std::string, std::less<>> kSubcommands{"status", "agent", "control", "certificate", "icon",
                                                       "password"};

// SIGTERM is blocked here, before any thread exists, so that every thread inherits the mask and the signal
// is only ever taken by the one thread that waits for it. That thread stops the child processes (follow-up
// actions, renderers), flushes what is buffered and leaves with status 0 without running destructors that
// other threads may be using.
void takeTerminationSignal() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0 || signal != SIGTERM) {
        }
        ProcessRunner::terminateAll();
        std::fflush(nullptr);
        ::_exit(0);
    }).detach();
}

// The subcommands come with the issues that build them; until then they are refused as the command line's
// other errors are.
[[noreturn]] void runSubcommand(const std::string& name, const std::vector<std::string>& /*arguments*/) {
    fail("the " + name + " command is not available in this build");
}

// Service account and privilege drop of the system service: filled by its own work. The creation mask is set
// whether or not the process ran as root.
void dropPrivilegesIfSystem(const Options& options) {
    if (options.system) ::umask(027);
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

// The plan of shared CUPS queues for --list-printers: filled with CUPS sharing.
[[noreturn]] void listPrinters() { fail("--list-printers is not available in this build: CUPS sharing is not"); }

// Step seams filled by later work; each runs at its place in the sequence and does nothing yet.
void prepareOutboxes(const std::vector<VirtualPrinterSpec>& /*specs*/) {}
void startVPNWatcher() {}
// The IPPS listener with its certificate; true when it runs.
bool setUpIPPS() { return false; }
void removeLeftoverFolders() {}
void advertise() {}
void wireCUPSSharing(const Options& /*options*/) {}
void openControlChannel() {}
void startMaintenance() {}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace

void runTarnixd(int argc, char** argv) {
    // Signals, before any thread.
    takeTerminationSignal();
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

    // One-shot commands, which read no settings and create no folder.
    if (options.exampleConfig) {
        std::fwrite(ServiceConfiguration::example.data(), 1, ServiceConfiguration::example.size(), stdout);
        std::fflush(stdout);
        ::_exit(0);
    }
    if (options.report) printReport(expandTilde(logPath, options.system));

    // State folder.
    const fs::path stateDir = expandTilde(stateDirPath, options.system);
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
        .system = options.system};
    ServiceConfiguration settings;
    std::error_code existsError;
    if (options.config || fs::exists(origin.file, existsError)) {
        try {
            settings = ServiceConfiguration::load(origin.file);
        } catch (const std::exception& error) {
            failSettings(origin, origin.file.string() + ": " + describe(error));
        }
    }

    // Merge.
    if (!options.cupsGiven && settings.shareMacPrinters == false) options.cups = false;
    const int keepDays = options.keepDays.value_or(
        static_cast<int>(settings.keepDocumentsDays.value_or(kDefaultKeepDays)));
    if (!settings.owner) settings.owner = options.owner;
    if (options.only.empty() && settings.only) options.only = *settings.only;
    if (options.exclude.empty() && settings.exclude) options.exclude = *settings.exclude;

    // Names and CUPS.
    const std::string host = hostName();
    const std::string fallbackHostAndPort = host + ":" + std::to_string(options.port);

    if (options.listPrinters) listPrinters();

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

    // Each printer's folder (per-user service) or its owner's outbox (system service).
    if (options.system) {
        prepareOutboxes(specs);
    } else {
        for (const VirtualPrinterSpec& entry : specs) {
            const fs::path folder = expandTilde(entry.folder.value_or(options.folder), false);
            std::error_code error;
            fs::create_directories(folder, error);
            if (error) {
                failSettings(origin, "cannot create " + folder.string() + " for " + entry.name + ": " + error.message());
            }
        }
    }

    // The job log, with its console lines.
    auto log = std::make_shared<JobLog>(fs::path(expandTilde(logPath, options.system)));
    log->onEntry = printJobLines;

    // The router, empty until the printers are assembled.
    auto router = std::make_shared<PrinterRouter>();

    // Access, advertising, VPN, IPPS.
    auto gate = std::make_shared<AccessGate>(settings.remoteAccess);
    const AccessPolicy& policy = gate->policy();
    const bool requiresPassword = settings.remoteAccess && settings.remoteAccess->passwordHash;
    startVPNWatcher();
    const bool ippsRuns = setUpIPPS();
    if (requiresPassword && !ippsRuns) {
        console::line("A printing password is set but IPPS is off, so only this computer itself can print. Turn on "
                      "IPPS or remove the password.");
    }

    // Keeping.
    const fs::path archiveRoot = stateDir / "archive";

    // Virtual printers: assembled once the folder destination is in place.
    removeLeftoverFolders();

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
    for (const std::string& line : bannerHeadLines(facts)) console::line(line);
    advertise();
    console::line(bannerKeepingLine(facts));
    if (const auto line = bannerBonjourLine(facts)) console::line(*line);

    // Sharing, status, control, maintenance and the IPPS listener.
    wireCUPSSharing(options);
    openControlChannel();
    startMaintenance();

    // Serving, forever.
    ServingContext context;
    context.maxDocumentBytes = policy.maxDocumentBytes;
    context.gate = gate;
    context.respond = [router](const HTTPRequest& request, const std::string& remote) {
        return router->respond(request, remote);
    };
    server.run([context](const std::shared_ptr<ByteStream>& stream, const std::string& remote) {
        serve(stream, remote, false, context);
    });
    fail("the listener stopped");
}

}  // namespace tarnix
