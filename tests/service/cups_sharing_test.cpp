// Tests of what start-up hands the sharing manager from the settings: queue names lower-cased the way the
// manager looks them up, values kept as written or trimmed, one entry for keys that differ only in case.
#include "service/cups_sharing.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testkit/captured_console.h"

namespace tarnix {
namespace {

TEST(CUPSSharingFacts, SettingsReachTheManagerUnderLowerCaseQueueNames) {
    const ServiceConfiguration settings = ServiceConfiguration::parse(R"({
      "holdQueues": ["Office", "BÜRO", " Spaced "],
      "fallbacks": {"Office Laser": "Backup Laser", "Laser": "First", "laser": "Second"},
      "direct": {"Office": " \t ipp://192.0.2.9/ipp/print\t ", "ÉCOLE": "ipp://192.0.2.7/ipp/print"}
    })");
    const QueueSharing::Settings handed =
        cupsSharingFacts(mergeCommandLineAndSettings(
                             parseOptions({}).options, settings, ServicePaths{},
                             {.expandTilde = [](const std::string& path) { return path; },
                              .defaultCUPSEndpoint = [] { return IPPEndpoint::tcp("localhost", 631); }}),
                         HostNames{"Office Mac", "office-mac.local", {}}, {}, {})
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

TEST(CUPSSharingLoop, ReachabilityIsRecordedAndChangesAreToldOnce) {
    auto state = std::make_shared<CUPSState>();
    std::optional<std::string> failure;
    // The refresh's own lines (what it shared) follow the word that CUPS is back.
    std::vector<std::string> changes;
    auto loop = std::make_shared<CUPSSharingLoop>(
        state,
        [&failure, &changes] {
            if (failure) throw std::runtime_error(*failure);
            return std::exchange(changes, {});
        },
        30);
    test::CapturedConsole console;
    EXPECT_EQ(state->value(), CUPSState::Value{});
    loop->round();
    EXPECT_EQ(state->value(), (CUPSState::Value{true, std::nullopt}));
    failure = "connection refused";
    loop->round();
    loop->round();
    EXPECT_EQ(state->value(), (CUPSState::Value{false, "connection refused"}));
    failure = "timed out";
    loop->round();
    failure.reset();
    changes = {"Sharing office as \"Office\""};
    loop->round();
    loop->round();
    EXPECT_EQ(state->value(), (CUPSState::Value{true, std::nullopt}));
    EXPECT_EQ(console.finish().first,
              "CUPS: cannot list printers (connection refused); will keep trying\n"
              "CUPS: cannot list printers (timed out); will keep trying\n"
              "CUPS: reachable again\n"
              "Sharing office as \"Office\"\n");
}

}  // namespace
}  // namespace tarnix
