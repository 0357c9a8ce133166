// Printing the sharing plan for --list-printers.
#include "service/list_printers.h"

#include <cstdio>
#include <map>
#include <vector>

#include "common/console.h"
#include "common/describe.h"
#include "cups/cups_client.h"
#include "service/fatal.h"

namespace tarnix {

std::optional<std::string> unmatchedOnlyWarning(const SharingPlan& plan) {
    if (plan.unmatchedOnly.empty()) return std::nullopt;
    std::string names;
    // The separator carries the next name's opening quote, so the names lab and attic come out as
    // "lab", "attic".
    for (const std::string& name : plan.unmatchedOnly) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    return "Warning: --only names no printer here: " + names +
           " (a CUPS queue name or description, case ignored; tarnixd --list-printers shows them)";
}

// Every line added here ends in "\n", the last one too; the loop in listPrinters relies on that to
// find its end.
std::string sharingPlanText(const std::string& endpoint, const SharingPlan& plan) {
    std::string text = "CUPS at " + endpoint + "\n";
    for (const auto& entry : plan.entries) {
        text += "  share  " + entry.queue.name + "  as \"" + entry.name + "\" at /" + entry.resourcePath + "\n";
    }
    // Both lists must be empty: when every queue was skipped, CUPS does have printers, and the
    // skip lines below give the reasons.
    if (plan.entries.empty() && plan.skipped.empty()) text += "No printers are set up in CUPS here.\n";
    for (const auto& skipped : plan.skipped) text += "  skip   " + skipped.queue.name + "  (" + skipped.reason + ")\n";
    if (const auto warning = unmatchedOnlyWarning(plan)) text += *warning + "\n";
    return text;
}

void listPrinters(const ServiceContext& context, const HostNames& hostNames) {
    const IPPEndpoint& endpoint = context.cupsEndpoint;
    const CUPSClient cups(endpoint, CUPSClient::processAccountName());
    std::vector<CUPSQueue> queues;
    try {
        queues = cups.queues();
    } catch (const std::exception& error) {
        fail("cannot ask CUPS at " + endpoint.description() + " for printers: " + describe(error));
    }
    // No printer of this service exists yet, so there are no own UUIDs to recognise.
    SharingPlan::Rules rules(hostNames.computerName, hostNames.allNames, context.port, {}, context.only,
                             context.exclude, context.nameFormat,
                             context.settings.printerNames.value_or(std::map<std::string, std::string>{}));
    // Set before the plan is built from the rules in the next statement; a later change would not
    // show in the printed text.
    rules.securePort = context.ippsPort;
    const std::string text = sharingPlanText(endpoint.description(), SharingPlan(queues, rules));
    // Queue names come from CUPS: each line is escaped for the terminal on its way out.
    size_t start = 0;
    // Without a closing "\n", find would return npos, and npos + 1 wraps to 0, so the loop would
    // start over without end.
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        console::line(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    // _exit does not flush stdio buffers, so lines still held there, as when the output goes to a
    // pipe, would be lost without this.
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace tarnix
