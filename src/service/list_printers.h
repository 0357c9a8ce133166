// --list-printers: the sharing plan of this computer's CUPS queues, printed before the service would start.
#pragma once

#include <optional>
#include <string>

#include "bonjour/host_names.h"
#include "cups/sharing_plan.h"
#include "service/service_context.h"

namespace tarnix {

// The warning about --only names that match no queue of the plan; absent when every name matched.
std::optional<std::string> unmatchedOnlyWarning(const SharingPlan& plan);

// "CUPS at <endpoint>", then a "share" line per entry, "No printers are set up in CUPS here." for an empty plan,
// a "skip" line per skipped queue, and the warning about --only names that match nothing.
std::string sharingPlanText(const std::string& endpoint, const SharingPlan& plan);

// Asks the context's CUPS for its queues, prints the plan for the context's rules and this computer's names and
// exits with status 0; when CUPS cannot be asked, fails with "cannot ask CUPS at <endpoint> for printers: <error>".
[[noreturn]] void listPrinters(const ServiceContext& context, const HostNames& hostNames);

}  // namespace tarnix
