// The command line of tarnixd: the options record with its defaults, the parser that fills it, the help text
// and the redirection of what the service prints.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "printer/printer_configuration.h"
#include "support/service_paths.h"

namespace tarnix {

// A refused command line; the message is the one printed after "tarnixd: ".
class OptionsError : public Error {
public:
    using Error::Error;
};

struct Options {
    std::string name = "Tarnix Save to Folder";
    // The tilde is expanded when start-up uses it.
    std::string folder = "~/Downloads/Tarnix";
    uint16_t port = 8631;
    std::string location;
    std::vector<std::string> formats{std::begin(DocumentFormat::offeredByDefault),
                                     std::end(DocumentFormat::offeredByDefault)};
    std::string media = "na_letter_8.5x11in";
    // Lower case, in the 8-4-4-4-12 form.
    std::optional<std::string> uuid;
    std::optional<std::string> stateDir;
    bool system = false;
    std::optional<int> keepDays;
    std::optional<std::string> owner;
    std::optional<std::string> output;
    std::optional<std::string> log;
    bool bonjour = true;
    bool quiet = false;
    bool report = false;
    bool folderPrinter = true;
    bool cups = true;
    std::vector<std::string> only;
    std::vector<std::string> exclude;
    std::optional<std::string> cupsServer;
    double refresh = 30.0;
    bool listPrinters = false;
    std::optional<std::string> nameFormat;
    std::optional<std::string> config;
    bool exampleConfig = false;
    // --no-cups was given: the sharing choice was made on the command line.
    bool cupsGiven = false;
};

// What the command line asks for: run with the options, or print the help or the version and end.
struct ParsedCommandLine {
    enum class Action { run, help, version };
    Action action = Action::run;
    Options options;
};

// The longest refresh interval: a day. Larger values are refused like values below one second, so that every
// use of the interval (whole seconds in the banner, a sleep of the sharing thread) can hold it.
inline constexpr double kMaxRefreshSeconds = 86400;

// Walks the arguments (without the program path) in order. Throws OptionsError for the first bad argument;
// --help, -h and --version end the walk where they stand.
ParsedCommandLine parseOptions(const std::vector<std::string>& arguments);

// Splits at ",", trims blanks and tabs from each piece and drops the pieces that are then empty.
std::vector<std::string> list(std::string_view text);

// The help text for these default folders; it ends with a line feed.
std::string usage(const ServicePaths& paths);

// Appends standard output and standard error to `path`, creating its folder. Throws OptionsError
// ("cannot write to " + path + ": " + the system's text) when either cannot be reopened.
void redirectOutput(const std::string& path);

// "~" and "~/..." with the home folder of the account the process runs as. The system service reads the
// account database; a per-user service takes $HOME first, as the user's own programs do.
std::string expandTilde(const std::string& path, bool system);

}  // namespace tarnix
