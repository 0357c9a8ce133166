// Merging the command line with the settings file.
#include "service/service_context.h"

#include <algorithm>

#include "cups/sharing_plan.h"
#include "printer/printer_configuration.h"

namespace tarnix {

namespace {

// Folds the parsed command line and the settings file into the one ServiceContext record.
// mergeCommandLineAndSettings settles the folders through serviceFolders, then each value by its
// own rule of precedence, and last runs the checks that can refuse a start with
// ServiceContextError. A --list-printers run returns before those checks. The helpers read only
// their arguments, so the result rests on the inputs and on the two callbacks in
// MergeSurroundings.
constexpr int kDefaultKeepDays = 30;

// The settings keys the command line overrides, as they stand before the merge.
std::vector<std::string> keysFixedByCommandLine(const Options& options) {
    std::vector<std::string> keys;
    if (options.cupsGiven) keys.push_back("shareMacPrinters");
    // An --only whose list came out empty, such as "--only ,", counts as not given: the key is not
    // fixed here, and the merge below takes the settings' list.
    if (!options.only.empty()) keys.push_back("only");
    if (!options.exclude.empty()) keys.push_back("exclude");
    if (options.nameFormat) keys.push_back("nameFormat");
    // Presence counts, not the number, so --keep-days 0 fixes the key too.
    if (options.keepDays) keys.push_back("keepDocumentsDays");
    return keys;
}

// The settings' printers, or the one the command line describes; disabled ones are not run.
std::vector<VirtualPrinterSpec> printersToRun(const Options& options, const ServiceConfiguration& settings) {
    std::vector<VirtualPrinterSpec> specs;
    // --no-folder leaves out the settings file's printers as well as the one the options describe.
    if (!options.folderPrinter) return specs;
    // A list in the settings, even an empty one, replaces the command line's printer; the two are
    // not joined.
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
    // Comparing with false, not testing for truth, keeps an entry that leaves enabled unset.
    std::erase_if(specs, [](const VirtualPrinterSpec& entry) { return entry.enabled == false; });
    return specs;
}

void checkFormatsAndMedia(const Options& options) {
    std::string unsupported;
    for (const std::string& format : options.formats) {
        if (std::ranges::find(DocumentFormat::printable, format) == std::end(DocumentFormat::printable)) {
            unsupported += (unsupported.empty() ? "" : ", ") + format;
        }
    }
    if (!unsupported.empty()) throw ServiceContextError("unknown formats: " + unsupported);
    // The loop goes on after a match because the error message needs the whole list of names.
    bool mediaKnown = false;
    std::string mediaNames;
    for (const MediaSize& size : MediaSize::standard) {
        mediaKnown = mediaKnown || size.name == options.media;
        mediaNames += (mediaNames.empty() ? "" : ", ") + size.name;
    }
    if (!mediaKnown) throw ServiceContextError("--media must be one of: " + mediaNames);
}

}  // namespace

ServiceFolders serviceFolders(const Options& options, const ServicePaths& paths, const ExpandTilde& expandTilde) {
    ServiceFolders folders;
    folders.stateDir = expandTilde(options.stateDir.value_or(options.system ? paths.systemState : paths.userState));
    // --config is independent of the state folder. The default lies inside it and is expanded
    // already: --state-dir ~/t gives /home/me/t/tarnix.json.
    folders.settingsFile =
        options.config ? std::filesystem::path(expandTilde(*options.config)) : folders.stateDir / "tarnix.json";
    // --log names the file itself; only the default is a file in the logs folder.
    const std::string& logs = options.system ? paths.systemLogs : paths.userLogs;
    folders.jobLogFile = expandTilde(options.log.value_or(logs + "/jobs.jsonl"));
    return folders;
}

ServiceContext mergeCommandLineAndSettings(const Options& options, const ServiceConfiguration& settings,
                                           const ServicePaths& paths, const MergeSurroundings& surroundings) {
    ServiceContext context;
    context.system = options.system;
    context.quiet = options.quiet;
    context.bonjour = options.bonjour;

    const ServiceFolders folders = serviceFolders(options, paths, surroundings.expandTilde);
    context.stateDir = folders.stateDir;
    context.settingsFile = folders.settingsFile;
    context.settingsGivenOnCommandLine = options.config.has_value();
    context.jobLogFile = folders.jobLogFile;
    context.defaultFolder = surroundings.expandTilde(options.folder);
    context.folderAsTyped = options.folder;

    context.fixedByCommandLine = keysFixedByCommandLine(options);
    context.settings = settings;
    // Must come before the owner check below, where this owner lets a printer without one of its
    // own pass.
    if (!context.settings.owner) context.settings.owner = options.owner;

    // value_or asks for presence, so --keep-days 0 over 90 in the settings gives 0; with neither
    // given it is 30.
    context.keepDays =
        options.keepDays.value_or(static_cast<int>(settings.keepDocumentsDays.value_or(kDefaultKeepDays)));
    context.nameFormat = options.nameFormat.value_or(settings.nameFormat.value_or(SharingPlan::defaultNameFormat));
    context.only = options.only.empty() && settings.only ? *settings.only : options.only;
    context.exclude = options.exclude.empty() && settings.exclude ? *settings.exclude : options.exclude;

    // With --no-cups the settings are not asked. Otherwise only false in shareMacPrinters turns
    // sharing off; an absent value leaves it on.
    context.cups = options.cups && (options.cupsGiven || settings.shareMacPrinters != false);
    context.cupsEndpoint =
        options.cupsServer ? IPPEndpoint::parse(*options.cupsServer) : surroundings.defaultCUPSEndpoint();
    context.refreshSeconds = options.refresh;

    context.port = options.port;
    // parseOptions stops --port at 65534, so the sum fits 16 bits: 65534 gives 65535.
    context.ippsPort = static_cast<uint16_t>(options.port + 1);
    context.requiresPassword = settings.remoteAccess && settings.remoteAccess->passwordHash;

    context.uuidOption = options.uuid;
    context.location = options.location;
    context.media = options.media;
    context.formats = options.formats;
    context.printers = printersToRun(options, settings);
    // The owner check below is skipped as well, so for a listing the printers may include some
    // without an owner.
    if (options.listPrinters) return context;

    checkFormatsAndMedia(options);
    // The system service offers only printers someone owns.
    if (context.system) {
        std::string notOffered;
        // The predicate also gathers the names for the message, which works because it is applied
        // exactly once to each entry.
        std::erase_if(context.printers, [&](const VirtualPrinterSpec& entry) {
            if (entry.owner || context.settings.owner) return false;
            notOffered += (notOffered.empty() ? "\"" : ", \"") + entry.name + "\"";
            return true;
        });
        if (!notOffered.empty()) {
            context.notOfferedLine = "Not offering " + notOffered + ": no \"owner\" in " +
                                     context.settingsFile.string() + " says whose folders to save to";
        }
    }
    // The system service may start with nothing to offer, for instance when the owner check
    // emptied its list and sharing is off.
    if (context.printers.empty() && !context.cups && !context.system) {
        throw ServiceContextError("no virtual printers and no sharing leaves nothing to offer");
    }
    return context;
}

}  // namespace tarnix
