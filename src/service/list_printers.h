// --list-printers: the sharing plan of this computer's CUPS queues, printed before the service would start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cups/sharing_plan.h"

namespace tarnix {

struct ListPrintersRequest {
    // --cups-server, else CUPS_SERVER and the standard sockets.
    std::optional<std::string> cupsServer;
    // This computer's name, and the names and addresses that mean it.
    std::string hostName;
    std::set<std::string> localHostNames;
    uint16_t port = 8631;
    std::vector<std::string> only;
    std::vector<std::string> exclude;
    std::string nameFormat = SharingPlan::defaultNameFormat;
    // The settings' display names of CUPS queues.
    std::map<std::string, std::string> names;
};

// "CUPS at <endpoint>", then a "share" line per entry, "No printers are set up in CUPS here." for an empty plan,
// and a "skip" line per skipped queue.
std::string sharingPlanText(const std::string& endpoint, const SharingPlan& plan);

// Asks CUPS for its queues, prints the plan and exits with status 0; when CUPS cannot be asked, fails with
// "cannot ask CUPS at <endpoint> for printers: <error>".
[[noreturn]] void listPrinters(const ListPrintersRequest& request);

}  // namespace tarnix
