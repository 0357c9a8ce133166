// Tests of the banner lines that CUPS sharing prints as it starts: their order, the settings' entries as the
// operator wrote them, the refresh in whole seconds, and nothing at all with sharing off.
#include "service/sharing_banner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix {
namespace {

// Keys in code-point order put "Zebra" before "office laser" before "Ärger", which a collation by letters would
// not; the direct value's blanks and the key's capitals are printed as written.
constexpr const char* kSettings = R"({
  "direct": {"office laser": "  ipp://192.0.2.9/ipp/print  ", "Ärger": "ipp://192.0.2.7/ipp/print",
             "Zebra": "ipps://zebra.local:631/ipp/print"},
  "trustedCertificates": {"zebra.local:631": "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF"},
  "fallbacks": {"Office Laser": "Backup Laser"}
})";

const std::vector<std::string> kEverySettingsLine{
    "  Direct:   jobs for Zebra go straight to ipps://zebra.local:631/ipp/print, not through CUPS",
    "  Direct:   jobs for office laser go straight to   ipp://192.0.2.9/ipp/print  , not through CUPS",
    "  Direct:   jobs for Ärger go straight to ipp://192.0.2.7/ipp/print, not through CUPS",
    "  Trusted:  the certificate of zebra.local:631 (SHA-256 "
    "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF)",
    "  Backup:   jobs for Office Laser go to Backup Laser when Office Laser is paused, offline, or refuses them"};

std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string>& more,
                              bool front = false) {
    lines.insert(front ? lines.begin() : lines.end(), more.begin(), more.end());
    return lines;
}

TEST(SharingBanner, LinesFollowTheOptionsAndTheSettingsInOrder) {
    const std::string handedOver =
        "  Trusted:  2 certificate(s) trusted just this once, kept through the restart to apply settings";
    struct Row {
        const char* what;
        std::vector<std::string> arguments;
        std::string settings;
        int64_t handedOverTrust;
        std::string cupsServer;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows{
        {"every line, the refresh truncated", {"--refresh", "2.5"}, kSettings, 2, "/run/cups/cups.sock",
         with(with(kEverySettingsLine, {handedOver}, true),
              {"  Sharing this computer's printers from CUPS at /run/cups/cups.sock, checking every 2 seconds"})},
        {"nothing handed over", {}, kSettings, 0, "localhost",
         with(kEverySettingsLine,
              {"  Sharing this computer's printers from CUPS at localhost:631, checking every 30 seconds"})},
        {"no maps in the settings", {"--refresh", "86400"}, "{}", 0, "[::1]:8631",
         {"  Sharing this computer's printers from CUPS at ::1:8631, checking every 86400 seconds"}},
        // The settings file is the operator's, but what it holds still cannot break a line or steer a terminal.
        {"control characters escaped",
         {},
         R"({"fallbacks": {"Laser": "Back\nup \u001b[2J"}})",
         0,
         "localhost",
         {"  Backup:   jobs for Laser go to Back\\x0aup \\x1b[2J when Laser is paused, offline, or refuses them",
          "  Sharing this computer's printers from CUPS at localhost:631, checking every 30 seconds"}},
        {"--no-cups prints none, whatever the settings hold", {"--no-cups"}, kSettings, 2, "localhost", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.end(), {"--cups-server", row.cupsServer});
        const ServiceContext context = mergeCommandLineAndSettings(
            parseOptions(arguments).options, ServiceConfiguration::parse(row.settings), ServicePaths{},
            {.expandTilde = [](const std::string& path) { return path; },
             .defaultCUPSEndpoint = [] { return IPPEndpoint::tcp("localhost", 631); }});
        EXPECT_EQ(sharingBannerLines(context, row.handedOverTrust), row.lines);
    }
}

}  // namespace
}  // namespace tarnix
