// What start-up does only for the system service: the switch to the service account and the owners' outboxes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "printer/destination.h"
#include "service/fatal.h"
#include "service/service_options.h"
#include "settings/service_configuration.h"
#include "support/service_paths.h"

namespace tarnix {

// The account the system service runs as: "_tarnix", or the name in TARNIX_SERVICE_ACCOUNT when that holds a
// plain account name (letters, digits, "_" and "-"), so that tests can make and remove an account of their own
// without touching the one other runs on this computer use.
std::string serviceAccountName();

// Started as root: hands the state folder, the log folder (or, when it is a folder others use too, only the job
// log) and the --output file to the service account and switches to it. Otherwise nothing. Without `prepare`
// the account is neither made nor given anything: the process switches to it when it exists.
void dropToServiceAccount(const Options& options, const ServicePaths& paths, bool prepare = true);

// Prepares the outbox of each printer's owner below `root`; the result maps each printer's name to its owner's
// outbox. A failure ends start-up through failSettings ("cannot prepare the outbox for OWNER: ...").
std::map<std::string, std::filesystem::path> prepareOutboxes(const std::vector<VirtualPrinterSpec>& entries,
                                                             const ServiceConfiguration& settings,
                                                             const std::filesystem::path& root,
                                                             const SettingsFileOrigin& origin);

// The destination maker of the system service's printers: an OutboxDestination into the owner's outbox (waiting
// 60 seconds for the agent), or none for a printer without an outbox.
std::function<std::shared_ptr<Destination>(const VirtualPrinterSpec&)> outboxDestinations(
    std::map<std::string, std::filesystem::path> outboxes, const ServiceConfiguration& settings);

}  // namespace tarnix
