// The "CUPS sharing" thread: shares the computer's CUPS queues at start and again every refresh interval, and
// says on the console what it shared, stopped sharing or could not reach.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cups/queue_sharing.h"
#include "cups/sharing_plan.h"
#include "printer/job_log.h"
#include "printer/printer_router.h"
#include "bonjour/host_names.h"
#include "service/advertising.h"
#include "service/service_options.h"
#include "service/status_record.h"
#include "settings/service_configuration.h"

namespace tarnix {

struct CUPSSharingFacts {
    std::optional<std::string> cupsServer;
    SharingPlan::Rules rules;
    std::shared_ptr<PrinterRouter> router;
    std::shared_ptr<JobLog> log;
    std::string fallbackHostAndPort;
    std::shared_ptr<Advertising> advertising;
    // Where the shared printers' UUID files live.
    std::filesystem::path stateDir;
    QueueSharing::Settings settings;
    // Seconds between refreshes.
    double refreshSeconds = 30;
    bool quiet = false;
    // This computer's names now; asked before every refresh, since they change with the network.
    std::function<std::set<std::string>()> localHostNames;
};

// What start-up has made by the time sharing starts.
struct CUPSSharingPlaces {
    std::shared_ptr<PrinterRouter> router;
    std::shared_ptr<JobLog> log;
    std::string fallbackHostAndPort;
    std::shared_ptr<Advertising> advertising;
    std::filesystem::path stateDir;
    std::filesystem::path spoolRoot;
    // Absent when nothing is kept.
    std::optional<std::filesystem::path> archiveRoot;
    bool requiresPassword = false;
};

// The facts of the sharing thread from the options, the settings and the computer's names.
CUPSSharingFacts cupsSharingFacts(const Options& options, const ServiceConfiguration& settings,
                                  const HostNames& hostNames, const std::string& nameFormat,
                                  const std::vector<std::string>& ownUUIDs, CUPSSharingPlaces places);

// The lines printed after a refresh that changed something, one per line.
std::vector<std::string> sharingChangeLines(const QueueSharing::Changes& changes, const QueueSharing& sharing,
                                            const std::string& fallbackHostAndPort, bool quiet);

// Makes the sharing manager and starts its thread, which runs for the life of the process and records after
// every refresh whether CUPS answered in `state`.
std::shared_ptr<QueueSharing> startCUPSSharing(CUPSSharingFacts facts, std::shared_ptr<CUPSState> state);

}  // namespace tarnix
