// The values the service runs with: the command line and the settings file merged once, at start-up, into one
// record that every later step reads and nothing changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "access/ipp_client.h"
#include "common/error.h"
#include "service/service_options.h"
#include "settings/service_configuration.h"
#include "settings/virtual_printer_spec.h"
#include "support/service_paths.h"

namespace tarnix {

// A command line and settings that leave the service nothing it could run; the message is the one printed
// after "tarnixd: ".
class ServiceContextError : public Error {
public:
    using Error::Error;
};

// Read by every step after the merge, and by the service's threads without a lock: it is never changed once made.
struct ServiceContext {
    bool system = false;
    bool quiet = false;
    bool bonjour = true;

    // Folders and files, "~" expanded.
    std::filesystem::path stateDir;
    std::filesystem::path settingsFile;
    // Named with --config.
    bool settingsGivenOnCommandLine = false;
    std::filesystem::path jobLogFile;
    // The default save folder, and --folder as typed ("~/Downloads/Tarnix"), which the system service shows.
    std::filesystem::path defaultFolder;
    std::string folderAsTyped;

    // The settings file as read, with --owner standing in for an owner it does not name.
    ServiceConfiguration settings;
    // The settings keys the command line overrides: the settings file's values for them are not used.
    std::vector<std::string> fixedByCommandLine;

    // 0: delivered documents are not kept.
    int keepDays = 30;
    // How shared printers, and a printer whose name another device holds, are named.
    std::string nameFormat;
    std::vector<std::string> only;
    std::vector<std::string> exclude;

    // CUPS sharing, and the CUPS it asks: --cups-server, else the standard one.
    bool cups = true;
    IPPEndpoint cupsEndpoint = IPPEndpoint::tcp("localhost", 631);
    double refreshSeconds = 30;

    uint16_t port = 8631;
    // The port IPPS is offered on: the plain port's neighbour.
    uint16_t ippsPort = 8632;
    bool requiresPassword = false;

    // The virtual printers to run, in order, and what every printer takes from the command line.
    std::vector<VirtualPrinterSpec> printers;
    // --uuid, for the first printer only.
    std::optional<std::string> uuidOption;
    // --location and --media: used where a printer names none.
    std::string location;
    std::string media;
    std::vector<std::string> formats;
    // The system service's line on the printers left out for want of an owner; absent when none was.
    std::optional<std::string> notOfferedLine;

    std::filesystem::path spoolRoot() const { return stateDir / "spool"; }
    std::filesystem::path archiveRoot() const { return stateDir / "archive"; }
    std::filesystem::path combineRoot() const { return stateDir / "combine"; }
    std::filesystem::path outboxRoot() const { return stateDir / "outbox"; }
    std::filesystem::path tlsFolder() const { return stateDir / "tls"; }
    std::filesystem::path statusFile() const { return stateDir / "status.json"; }
    std::filesystem::path trustHandOverFile() const { return stateDir / "trusted-until-restart.json"; }
};

using ExpandTilde = std::function<std::string(const std::string&)>;

// The state folder, the settings file and the job log file: start-up needs them before the settings are read.
struct ServiceFolders {
    std::filesystem::path stateDir;
    std::filesystem::path settingsFile;
    std::filesystem::path jobLogFile;
};
// As the command line or the standard folders give them, with "~" expanded by `expandTilde`.
ServiceFolders serviceFolders(const Options& options, const ServicePaths& paths, const ExpandTilde& expandTilde);

// What start-up has found of this computer before the merge.
struct MergeSurroundings {
    // "~" and "~/..." replaced with the home folder of the account the service runs as.
    ExpandTilde expandTilde;
    // The CUPS to ask when the command line names none.
    std::function<IPPEndpoint()> defaultCUPSEndpoint;
};

// The command line over the settings file: for sharing, only, exclude, nameFormat and keepDocumentsDays the command
// line wins where it was given; --owner only stands in for an owner the settings do not name. Throws ServiceContextError for formats or a paper size the printers do not
// know, and when there is neither a printer nor sharing to offer; --list-printers, which only reads CUPS's queues,
// is never refused for those.
ServiceContext mergeCommandLineAndSettings(const Options& options, const ServiceConfiguration& settings,
                                           const ServicePaths& paths, const MergeSurroundings& surroundings);

}  // namespace tarnix
