// The banner lines of CUPS sharing.
#include "service/sharing_banner.h"

#include <map>

#include "common/console.h"
#include "service/banner.h"

namespace tarnix {

std::vector<std::string> sharingBannerLines(const ServiceContext& context, int64_t handedOverTrust) {
    std::vector<std::string> lines;
    if (!context.cups) return lines;
    const ServiceConfiguration& settings = context.settings;
    // std::map's byte order of UTF-8 keys is their code-point order.
    const auto entries = [](const std::optional<std::map<std::string, std::string>>& map) {
        return map.value_or(std::map<std::string, std::string>{});
    };
    if (handedOverTrust > 0) lines.push_back(bannerHandedOverTrustLine(handedOverTrust));
    // The settings file is the operator's own, but a key or value may still carry a line break or an escape
    // sequence; escaped like every other value on the console, each entry stays on its one line.
    for (const auto& [queue, address] : entries(settings.direct)) {
        lines.push_back(labelledBannerLine("Direct:", "jobs for " + console::escaped(queue) + " go straight to " +
                                                          console::escaped(address) + ", not through CUPS"));
    }
    for (const auto& [address, fingerprint] : entries(settings.trustedCertificates)) {
        lines.push_back(labelledBannerLine("Trusted:", "the certificate of " + console::escaped(address) +
                                                           " (SHA-256 " + console::escaped(fingerprint) + ")"));
    }
    for (const auto& [queue, backup] : entries(settings.fallbacks)) {
        const std::string shown = console::escaped(queue);
        lines.push_back(labelledBannerLine("Backup:", "jobs for " + shown + " go to " + console::escaped(backup) +
                                                          " when " + shown + " is paused, offline, or refuses them"));
    }
    // Whole seconds, truncated; the options keep the interval between 1 second and a day.
    lines.push_back("  Sharing this computer's printers from CUPS at " + console::escaped(context.cupsEndpoint.description()) +
                    ", checking every " + std::to_string(static_cast<int64_t>(context.refreshSeconds)) + " seconds");
    return lines;
}

}  // namespace tarnix
