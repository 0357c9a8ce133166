// The command line of tarnixd: values, defaults, accumulation and every refusal's text.
#include "service/service_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarnix {
namespace {

using Arguments = std::vector<std::string>;

// "(accepted)" cannot be mistaken for a refusal's text, so a case whose arguments are wrongly
// taken fails with a readable difference. One refusal at most is seen, since the throw ends the
// walk.
std::string refusal(const Arguments& arguments) {
    try {
        parseOptions(arguments);
    } catch (const OptionsError& error) {
        return error.message();
    }
    return "(accepted)";
}

TEST(ServiceOptions, NoArgumentsGiveTheDefaults) {
    const ParsedCommandLine parsed = parseOptions({});
    EXPECT_EQ(parsed.action, ParsedCommandLine::Action::run);
    const Options& o = parsed.options;
    EXPECT_EQ(o.name, "Tarnix Save to Folder");
    EXPECT_EQ(o.folder, "~/Downloads/Tarnix");
    EXPECT_EQ(o.port, 8631);
    EXPECT_EQ(o.formats, (std::vector<std::string>{"application/pdf", "image/urf", "image/jpeg"}));
    EXPECT_EQ(o.media, "na_letter_8.5x11in");
    EXPECT_EQ(o.refresh, 30.0);
    EXPECT_TRUE(o.bonjour && o.cups && o.folderPrinter);
    EXPECT_FALSE(o.system || o.quiet || o.report || o.cupsGiven || o.listPrinters || o.exampleConfig);
    // These stay empty instead of holding a default, so that the merge with the settings can tell
    // an option that was given from one that was not: the 30 days kept by default come from the
    // merge, not from here. cupsGiven does the same for the plain bool cups.
    EXPECT_FALSE(o.keepDays || o.owner || o.stateDir || o.config || o.uuid);
}

TEST(ServiceOptions, RefusalsNameTheOptionAndTheFirstBadArgumentWins) {
    const struct {
        // 65535 is refused for --port because the IPPS port is the next one up. The long run of
        // nines must be refused as out of range and not wrapped into it. nan would slip past a
        // check written as value < 1, since such a comparison with NaN is false.
        Arguments arguments;
        // Arguments are checked from left to right and the first bad one is reported: with
        // --keep-days x before --refresh 0, the refresh is not reached. A good earlier --location
        // does not shield a later bad one. Values follow as separate arguments, so --name=x is an
        // unknown option.
        std::string message;
    } cases[] = {
        {{"--port", "0"}, "--port must be 1 to 65534"},
        {{"--port", "65535"}, "--port must be 1 to 65534"},
        {{"--port", "ipp"}, "--port must be 1 to 65534"},
        {{"--port", "99999999999999999999"}, "--port must be 1 to 65534"},
        {{"--port"}, "--port needs a value"},
        {{"--keep-days", "-1"}, "--keep-days must be 0 to 3650"},
        {{"--keep-days", "3651"}, "--keep-days must be 0 to 3650"},
        {{"--refresh", "0.5"}, "--refresh must be at least 1 second"},
        {{"--refresh", "nan"}, "--refresh must be at least 1 second"},
        {{"--refresh", "inf"}, "--refresh must be at least 1 second"},
        {{"--refresh", "1e9"}, "--refresh must be at least 1 second"},
        {{"--name-format", "{host} printer"}, "--name-format must contain {printer}"},
        {{"--owner", "-root"}, "--owner: \"-root\" is not an account name"},
        {{"--owner", ".."}, "--owner: \"..\" is not an account name"},
        {{"--uuid", "not-a-uuid"}, "--uuid is not a UUID"},
        {{"--location", std::string(1024, 'x')}, "--location is longer than IPP's 1023 bytes"},
        {{"--location", std::string(1023, 'x'), "--location", std::string(1024, 'y')},
         "--location is longer than IPP's 1023 bytes"},
        {{"--bogus", "--help"}, "unknown option --bogus. Try --help."},
        {{"--port", "1", "--keep-days", "x", "--refresh", "0"}, "--keep-days must be 0 to 3650"},
        {{"--name=x"}, "unknown option --name=x. Try --help."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.arguments), c.message) << c.arguments.front();
}

TEST(ServiceOptions, AcceptedEdgesAndHowRepeatedOptionsCombine) {
    const Options o = parseOptions({"--port", "65534", "--keep-days", "0", "--refresh", "1.5", "--only", "a, b,,c ",
                                    "--only", "d", "--exclude", "x", "--formats", "image/jpeg", "--formats",
                                    " ,image/urf", "--name", "--quiet", "--name-format", "My {printer}",
                                    "--uuid", "0A1B2C3D-0000-4000-8000-00000000000F", "--no-cups",
                                    "--location", std::string(1023, 'x')})
                          .options;
    EXPECT_EQ(o.port, 65534);
    EXPECT_EQ(o.keepDays, 0);
    EXPECT_EQ(o.refresh, 1.5);
    // Repeated --only adds up: "a, b,,c " gives a, b and c, and the second one appends d.
    // --formats, checked below, replaces instead.
    EXPECT_EQ(o.only, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(o.exclude, (std::vector<std::string>{"x"}));
    // The latest --formats replaces the list; a piece blank only after trimming stays, for start-up to report.
    EXPECT_EQ(o.formats, (std::vector<std::string>{"", "image/urf"}));
    // A value option takes the next argument whatever it looks like.
    EXPECT_EQ(o.name, "--quiet");
    // The word --quiet was used up as the printer's name, so it must not take effect as an option
    // as well.
    EXPECT_FALSE(o.quiet);
    EXPECT_EQ(o.nameFormat, "My {printer}");
    // Upper-case digits are lowered, which gives one spelling for a UUID however it was typed.
    EXPECT_EQ(o.uuid, "0a1b2c3d-0000-4000-8000-00000000000f");
    EXPECT_TRUE(!o.cups && o.cupsGiven);
    // A location as long as IPP carries is taken whole.
    EXPECT_EQ(o.location, std::string(1023, 'x'));
}

TEST(ServiceOptions, HelpAndVersionEndTheWalkWhereTheyStand) {
    EXPECT_EQ(parseOptions({"--help", "--bogus"}).action, ParsedCommandLine::Action::help);
    EXPECT_EQ(parseOptions({"--quiet", "-h"}).action, ParsedCommandLine::Action::help);
    EXPECT_EQ(parseOptions({"--version", "--port", "0"}).action, ParsedCommandLine::Action::version);
    // The same rule from the other side: --version stands after the bad port, and the port is
    // refused before the walk gets to it.
    EXPECT_EQ(refusal({"--port", "0", "--version"}), "--port must be 1 to 65534");
}

TEST(ServiceOptions, ListSplitsTrimsAndDropsEmptyPieces) {
    EXPECT_EQ(list("a, b,,c , \t,"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(list(""), std::vector<std::string>{});
    // Trimming touches the ends of a piece; the line break inside it stays.
    EXPECT_EQ(list(" line\nbreak "), std::vector<std::string>{"line\nbreak"});
}

TEST(ServiceOptions, UsageNamesTheFoldersOfThisComputer) {
    const ServicePaths paths{.systemState = "/var/lib/tarnix",
                             .systemLogs = "/var/log/tarnix",
                             .userState = "~/.local/share/tarnix",
                             .userLogs = "~/.local/state/tarnix"};
    const std::string text = usage(paths);
    EXPECT_TRUE(text.starts_with("Usage: tarnixd [options]\n"));
    EXPECT_TRUE(text.ends_with("  --help               Show this help\n"));
    // The line break and the indent of the next line are part of the search, so the wrapping of
    // the text is pinned along with the folders.
    EXPECT_NE(text.find("state in /var/lib/tarnix,\n                       logs in /var/log/tarnix, and files"),
              std::string::npos);
    // Both modes' defaults, as the README gives them.
    EXPECT_NE(text.find("(default: ~/.local/share/tarnix; /var/lib/tarnix with --system)\n"), std::string::npos);
    EXPECT_NE(text.find("JSON-lines job log (default: ~/.local/state/tarnix/jobs.jsonl;\n"
                        "                       /var/log/tarnix/jobs.jsonl with --system)\n"),
              std::string::npos);
    EXPECT_NE(text.find("phones and tablets"), std::string::npos);
    for (const char* foreign : {"Mac", "iPhone", "iPad", "launchd", "Library", "Photos", "Shortcut"}) {
        EXPECT_EQ(text.find(foreign), std::string::npos) << foreign;
    }
}

TEST(ServiceOptions, TildeIsTheHomeFolder) {
    const char* saved = std::getenv("HOME");
    // getenv returns a pointer into the environment, which the setenv below may overwrite, so the
    // value is copied first.
    const std::string savedHome = saved ? saved : "";
    ::setenv("HOME", "/home/someone/", 1);
    // HOME ends in a slash here; the result has to contain a single slash after "someone", and "~"
    // alone loses the trailing one.
    EXPECT_EQ(expandTilde("~/Downloads/Tarnix", false), "/home/someone/Downloads/Tarnix");
    EXPECT_EQ(expandTilde("~", false), "/home/someone");
    // Another account's home is not looked up, and a tilde further inside a path is an ordinary
    // character.
    EXPECT_EQ(expandTilde("~other/x", false), "~other/x");
    EXPECT_EQ(expandTilde("/abs/~/x", false), "/abs/~/x");
    // The system service does not trust $HOME: the account database says where the account's home is.
    EXPECT_FALSE(expandTilde("~/x", true).starts_with("/home/someone"));
    if (saved) ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace tarnix
