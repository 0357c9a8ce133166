// Tests of what start-up hands the sharing manager from the settings: queue names lower-cased the way the
// manager looks them up, values kept as written or trimmed, one entry for keys that differ only in case.
#include "service/cups_sharing.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace tarnix {
namespace {

TEST(CUPSSharingFacts, SettingsReachTheManagerUnderLowerCaseQueueNames) {
    const ServiceConfiguration settings = ServiceConfiguration::parse(R"({
      "holdQueues": ["Office", "BÜRO", " Spaced "],
      "fallbacks": {"Office Laser": "Backup Laser", "Laser": "First", "laser": "Second"},
      "direct": {"Office": " \t ipp://192.0.2.9/ipp/print\t ", "ÉCOLE": "ipp://192.0.2.7/ipp/print"}
    })");
    const QueueSharing::Settings handed =
        cupsSharingFacts(parseOptions({}).options, settings, HostNames{"Office Mac", "office-mac.local", {}},
                         "{printer} via {host}", {}, {})
            .settings;

    // Lower-cased in full Unicode, as the manager lowers CUPS's names; nothing else is done to a hold entry.
    EXPECT_EQ(handed.holdQueues, (std::set<std::string>{"office", "büro", " spaced "}));
    // The backup as written; of "Laser" and "laser" the first in key order is kept.
    EXPECT_EQ(handed.fallbacks, (std::map<std::string, std::string>{
                                    {"office laser", "Backup Laser"}, {"laser", "First"}}));
    // The address trimmed of blanks and tabs, as the settings check read it.
    EXPECT_EQ(handed.direct, (std::map<std::string, std::string>{{"office", "ipp://192.0.2.9/ipp/print"},
                                                                 {"école", "ipp://192.0.2.7/ipp/print"}}));
}

}  // namespace
}  // namespace tarnix
