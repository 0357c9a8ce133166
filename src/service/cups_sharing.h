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
#include "service/banner.h"
#include "service/service_context.h"
#include "service/status_record.h"
#include "settings/service_configuration.h"

namespace tarnix {

// The "CUPS sharing" thread: a refresh of the shared queues at once and then after every interval, and whether
// CUPS answered, recorded in the CUPS state and told on the console when it changes.
class CUPSSharingLoop final : public std::enable_shared_from_this<CUPSSharingLoop> {
public:
    // One refresh of the sharing manager; throws when CUPS cannot be asked. Answers the lines that tell what
    // changed, printed after the word on CUPS's reachability.
    using Refresh = std::function<std::vector<std::string>()>;

    CUPSSharingLoop(std::shared_ptr<CUPSState> state, Refresh refresh, double interval);

    // One refresh: a failure prints "CUPS: cannot list printers (<error>); will keep trying" once per distinct
    // error, a success after failures prints "CUPS: reachable again" and then the refresh's own lines; the state
    // follows each outcome.
    void round();

    // Starts the thread named "CUPS sharing".
    void start();

private:
    const std::shared_ptr<CUPSState> state_;
    const Refresh refresh_;
    const double interval_;
    // The last refresh's error; the thread's own.
    std::optional<std::string> lastError_;
};

struct CUPSSharingFacts {
    IPPEndpoint cups;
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
    // The IPPS listener's port, when it runs, for the addresses of the shared printers.
    std::optional<uint16_t> ippsPort;
    // A numeric address of this computer now, shown beside the host name in those addresses; asked on every
    // refresh that shares something.
    std::function<std::optional<std::string>()> numericAddress;
};

// What start-up has made by the time sharing starts.
struct CUPSSharingPlaces {
    std::shared_ptr<PrinterRouter> router;
    std::shared_ptr<JobLog> log;
    std::string fallbackHostAndPort;
    std::shared_ptr<Advertising> advertising;
    std::optional<uint16_t> ippsPort;
};

// The facts of the sharing thread from the service's context and the computer's names.
CUPSSharingFacts cupsSharingFacts(const ServiceContext& context, const HostNames& hostNames,
                                  const std::vector<std::string>& ownUUIDs, CUPSSharingPlaces places);

// The lines printed after a refresh that changed something, one per line: a shared printer's with its IPP
// address and, on a line of its own, its IPPS address, each with the numeric form beside the host name.
std::vector<std::string> sharingChangeLines(const QueueSharing::Changes& changes, const QueueSharing& sharing,
                                            const PrinterAddressFacts& addresses, bool quiet);

// Makes the sharing manager and starts its thread, which runs for the life of the process and records after
// every refresh whether CUPS answered in `state`.
std::shared_ptr<QueueSharing> startCUPSSharing(CUPSSharingFacts facts, std::shared_ptr<CUPSState> state);

}  // namespace tarnix
