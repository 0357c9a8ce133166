// Tests of the merge of the command line with the settings file: which side wins for each key, the printers that
// are run, the refusals with their texts, and the values derived from both (folders, ports, the CUPS asked).
#include "service/service_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "access/password.h"

namespace tarnix {
namespace {

// The per-user folders begin with "~" and the system ones are absolute, so an expected path shows
// both which mode was chosen and whether the tilde was expanded.
const ServicePaths kPaths{.systemState = "/var/lib/tarnix",
                          .systemLogs = "/var/log/tarnix",
                          .userState = "~/.local/share/tarnix",
                          .userLogs = "~/.local/state/tarnix"};

// "~" is this test's home; the standard CUPS is a socket, and a test that names its own never asks for it.
ServiceContext merged(const std::vector<std::string>& arguments, const std::string& settings = "{}",
                      int* defaultAsked = nullptr) {
    // The arguments go through the real option parser and the settings through the real JSON
    // reader. The home folder and the standard CUPS are passed in as functions, which keeps the
    // results independent of the account and machine running the tests.
    return mergeCommandLineAndSettings(
        parseOptions(arguments).options, ServiceConfiguration::parse(settings), kPaths,
        {.expandTilde =
             [](const std::string& path) {
                 // substr(1) drops the tilde and keeps the slash, so "~/Scans" gives
                 // /home/ann/Scans and a bare "~" gives /home/ann. A path such as "~other" has no
                 // slash after the tilde and comes back unchanged.
                 return path == "~" || path.starts_with("~/") ? "/home/ann" + path.substr(1) : path;
             },
         .defaultCUPSEndpoint =
             [defaultAsked] {
                 if (defaultAsked) ++*defaultAsked;
                 return IPPEndpoint::unixSocket("/run/cups/cups.sock");
             }});
}

// An empty string stands for an accepted merge. The catch is for ServiceContextError; an error of
// an unrelated type leaves the function and fails the test.
std::string refusal(const std::vector<std::string>& arguments, const std::string& settings = "{}") {
    try {
        merged(arguments, settings);
    } catch (const ServiceContextError& error) {
        return error.message();
    }
    return "";
}

std::vector<std::string> names(const std::vector<VirtualPrinterSpec>& printers) {
    std::vector<std::string> result;
    for (const VirtualPrinterSpec& entry : printers) result.push_back(entry.name);
    return result;
}

TEST(ServiceContext, TheCommandLineWinsOverTheSettingsWhereItWasGiven) {
    const std::string settings = R"({"shareMacPrinters": false, "only": ["Laser"], "exclude": ["Fax"],
                                     "nameFormat": "{printer} at {host}", "keepDocumentsDays": 7, "owner": "bob"})";
    // The fixed column holds settings keys, not option names: --no-cups appears as
    // shareMacPrinters and --keep-days as keepDocumentsDays. --owner adds no key, even in the row
    // where its value is used. The order of the keys is compared too.
    const struct Row {
        const char* what;
        std::vector<std::string> arguments;
        std::string settings;
        bool cups;
        std::vector<std::string> only;
        std::vector<std::string> exclude;
        std::string nameFormat;
        int keepDays;
        // The owner runs against the other keys: the settings' bob stays although --owner ann is
        // given, and ann is taken when the settings name nobody.
        std::optional<std::string> owner;
        std::vector<std::string> fixed;
    } rows[] = {
        {"defaults", {}, "{}", true, {}, {}, "{printer} via {host}", 30, std::nullopt, {}},
        {"the settings alone", {}, settings, false, {"Laser"}, {"Fax"}, "{printer} at {host}", 7, "bob", {}},
        {"the command line alone",
         {"--no-cups", "--only", "Ink", "--exclude", "Old", "--name-format", "{printer}", "--keep-days", "0",
          "--owner", "ann"},
         "{}", false, {"Ink"}, {"Old"}, "{printer}", 0, "ann",
         {"shareMacPrinters", "only", "exclude", "nameFormat", "keepDocumentsDays"}},
        {"both: the command line wins, the settings' owner stays",
         {"--only", "Ink", "--exclude", "Old", "--name-format", "{printer}", "--keep-days", "3", "--owner", "ann"},
         settings, false, {"Ink"}, {"Old"}, "{printer}", 3, "bob",
         {"only", "exclude", "nameFormat", "keepDocumentsDays"}},
        {"sharing on in the settings", {}, R"({"shareMacPrinters": true})", true,
         {}, {}, "{printer} via {host}", 30, std::nullopt, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ServiceContext context = merged(row.arguments, row.settings);
        EXPECT_EQ(context.cups, row.cups);
        EXPECT_EQ(context.only, row.only);
        EXPECT_EQ(context.exclude, row.exclude);
        EXPECT_EQ(context.nameFormat, row.nameFormat);
        EXPECT_EQ(context.keepDays, row.keepDays);
        EXPECT_EQ(context.settings.owner, row.owner);
        EXPECT_EQ(context.fixedByCommandLine, row.fixed);
    }
}

TEST(ServiceContext, PrintersComeFromTheSettingsOrTheCommandLineAndDisabledOnesAreNotRun) {
    // C says it is enabled and A says nothing; both run, so a missing "enabled" counts as true.
    const std::string printers = R"({"printers": [{"name": "A"}, {"name": "B", "enabled": false},
                                                  {"name": "C", "enabled": true}]})";
    EXPECT_EQ(names(merged({}, printers).printers), (std::vector<std::string>{"A", "C"}));
    // --no-folder takes away the printers named in the settings as well. Sharing is still on here,
    // so there is something left to offer and the merge does not refuse.
    EXPECT_TRUE(merged({"--no-folder"}, printers).printers.empty());

    const ServiceContext fromOptions =
        merged({"--name", "Desk", "--folder", "~/Scans", "--location", "Hall", "--media", "iso_a4_210x297mm"});
    ASSERT_EQ(fromOptions.printers.size(), 1u);
    EXPECT_EQ(fromOptions.printers[0].name, "Desk");
    EXPECT_EQ(fromOptions.printers[0].folder, "~/Scans");
    EXPECT_EQ(fromOptions.printers[0].location, "Hall");
    EXPECT_EQ(fromOptions.printers[0].media, "iso_a4_210x297mm");
    EXPECT_EQ(fromOptions.defaultFolder, "/home/ann/Scans");
    EXPECT_EQ(fromOptions.folderAsTyped, "~/Scans");
    // Without --location the printer names none, so that a later --location still reaches it.
    EXPECT_EQ(merged({}).printers.at(0).location, std::nullopt);
}

TEST(ServiceContext, TheSystemServiceOffersOnlyPrintersSomeoneOwns) {
    const std::string printers = R"({"printers": [{"name": "Mine", "owner": "ann"}, {"name": "Loose"},
                                                  {"name": "Stray"}]})";
    const ServiceContext context = merged({"--system"}, printers);
    EXPECT_EQ(names(context.printers), (std::vector<std::string>{"Mine"}));
    // The line quotes the names in settings order and gives the path of the settings file, here
    // the system state folder plus tarnix.json, where the owner can be added.
    EXPECT_EQ(context.notOfferedLine,
              "Not offering \"Loose\", \"Stray\": no \"owner\" in /var/lib/tarnix/tarnix.json says whose folders to "
              "save to");
    // An owner in the settings or on the command line owns them all.
    EXPECT_EQ(names(merged({"--system", "--owner", "bob"}, printers).printers),
              (std::vector<std::string>{"Mine", "Loose", "Stray"}));
    EXPECT_EQ(merged({"--system", "--owner", "bob"}, printers).notOfferedLine, std::nullopt);
    // The per-user service runs them all.
    EXPECT_EQ(merged({}, printers).printers.size(), 3u);
    // Nothing left is no refusal for the system service: sharing may come later.
    EXPECT_TRUE(merged({"--system", "--no-cups"}, R"({"printers": [{"name": "Loose"}]})").printers.empty());
}

TEST(ServiceContext, RefusalsKeepTheirTexts) {
    const struct Row {
        // The parser lets unknown formats and media through, and the merge refuses them. In the
        // first row application/pdf is known, so the message names the other two in the order
        // given. Formats are checked before media: the row with both wrong reports the format
        // alone.
        std::vector<std::string> arguments;
        // Whether anything is left to offer is judged without the disabled printers: settings
        // whose one printer is off, together with --no-cups, are refused just as --no-folder with
        // --no-cups is.
        std::string settings;
        std::string message;
    } rows[] = {
        {{"--formats", "application/pdf,text/plain,image/gif"}, "{}", "unknown formats: text/plain, image/gif"},
        {{"--media", "a4"},
         "{}",
         "--media must be one of: na_letter_8.5x11in, na_legal_8.5x14in, iso_a4_210x297mm, iso_a5_148x210mm, "
         "na_index-4x6_4x6in, na_5x7_5x7in"},
        {{"--formats", "text/plain", "--media", "a4"}, "{}", "unknown formats: text/plain"},
        {{"--no-folder", "--no-cups"}, "{}", "no virtual printers and no sharing leaves nothing to offer"},
        {{"--no-folder"},
         R"({"shareMacPrinters": false})",
         "no virtual printers and no sharing leaves nothing to offer"},
        {{"--no-cups"}, R"({"printers": [{"name": "Off", "enabled": false}]})",
         "no virtual printers and no sharing leaves nothing to offer"},
        // Accepted: every format a printer can take, and sharing alone.
        {{"--formats", "image/pwg-raster,image/jpeg,image/urf,application/pdf"}, "{}", ""},
        {{"--no-folder"}, "{}", ""},
        // --list-printers only reads CUPS's queues: nothing the printers need is checked.
        {{"--list-printers", "--formats", "text/plain", "--no-folder", "--no-cups"}, "{}", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(refusal(row.arguments, row.settings), row.message) << row.message;
}

TEST(ServiceContext, FoldersPortsAndTheCUPSAskedAreDerivedOnce) {
    // Shared by two merges below. The first has to look up the standard CUPS and makes it 1; the
    // second names a server with --cups-server and must leave it at 1.
    int defaultAsked = 0;
    const ServiceContext user = merged({"--port", "9100"}, "{}", &defaultAsked);
    EXPECT_EQ(user.port, 9100);
    // The IPPS port is the next one up, 9100 giving 9101. The parser stops --port at 65534, so the
    // sum is at most 65535.
    EXPECT_EQ(user.ippsPort, 9101);
    EXPECT_EQ(user.stateDir, "/home/ann/.local/share/tarnix");
    EXPECT_EQ(user.settingsFile, "/home/ann/.local/share/tarnix/tarnix.json");
    EXPECT_FALSE(user.settingsGivenOnCommandLine);
    EXPECT_EQ(user.jobLogFile, "/home/ann/.local/state/tarnix/jobs.jsonl");
    EXPECT_EQ(user.spoolRoot(), "/home/ann/.local/share/tarnix/spool");
    EXPECT_EQ(user.cupsEndpoint, IPPEndpoint::unixSocket("/run/cups/cups.sock"));
    EXPECT_EQ(defaultAsked, 1);

    // --log names the file itself; without it the system service logs to /var/log/tarnix/jobs.jsonl.
    EXPECT_EQ(merged({"--system"}, "{}").jobLogFile, "/var/log/tarnix/jobs.jsonl");
    // The state folder, log and settings file are all named here, so --system decides none of
    // them. The tilde in --log and --config is still expanded in this mode, and --config wins over
    // the state folder beside it: the settings are /home/ann/tarnix.json, not
    // /srv/tarnix/tarnix.json.
    const ServiceContext system = merged({"--system", "--state-dir", "/srv/tarnix", "--log", "~/logs/printing.jsonl",
                                          "--config", "~/tarnix.json", "--cups-server", "print.example:631"},
                                         "{}", &defaultAsked);
    EXPECT_EQ(system.ippsPort, 8632);
    EXPECT_EQ(system.stateDir, "/srv/tarnix");
    EXPECT_EQ(system.settingsFile, "/home/ann/tarnix.json");
    EXPECT_TRUE(system.settingsGivenOnCommandLine);
    EXPECT_EQ(system.jobLogFile, "/home/ann/logs/printing.jsonl");
    EXPECT_EQ(system.cupsEndpoint, IPPEndpoint::tcp("print.example", 631));
    EXPECT_EQ(defaultAsked, 1) << "the standard CUPS is not looked for when one is named";

    // A printing password in the settings.
    EXPECT_FALSE(merged({}, R"({"remoteAccess": {"ipps": true}})").requiresPassword);
    const std::string hash = PasswordHash::make("secret", 1000).encoded();
    // The raw strings open and close the JSON around the hash: the first ends in a quote and the
    // second starts with one, giving {"remoteAccess": {"passwordHash": "..."}}. It is the hash
    // that asks for a password; turning on ipps alone, as above, does not.
    EXPECT_TRUE(merged({}, R"({"remoteAccess": {"passwordHash": ")" + hash + R"("}})").requiresPassword);
}

}  // namespace
}  // namespace tarnix
