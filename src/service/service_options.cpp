// The command line of tarnixd.
#include "service_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/accounts.h"
#include "common/text.h"
#include "service/fatal.h"
#include "settings/service_configuration.h"
#include "support/tarnix_version.h"

namespace tarnix {

namespace {

// Turns tarnixd's arguments into an Options record, writes the help text, and does two start-up
// jobs: sending output to a file and expanding "~". parseOptions walks the arguments once from
// left to right and throws OptionsError at the first value it refuses. Some values, such as the
// paper size, are only stored here and checked when the command line is merged with the settings.
// redirectOutput differs from the rest in changing the process itself, since it replaces the
// standard output and error streams.
constexpr int kMaxKeepDays = 3650;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A whole decimal number within [low, high]; a leading "+" and leading zeros are accepted, as strtol does.
std::optional<long> wholeNumber(const std::string& text, long low, long high) {
    // strtol would skip leading blanks, and would read an empty text as 0 with end at the text's
    // end, passing the test below.
    if (text.empty() || isBlank(text.front())) return std::nullopt;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // end must reach the full length: "80x" stops after 2 of 3 characters and is refused. A number
    // too large for long shows in errno.
    if (errno != 0 || end != text.c_str() + text.size() || value < low || value > high) return std::nullopt;
    return value;
}

// Checks the shape only: 32 hexadecimal digits in groups of 8-4-4-4-12, which puts the four dashes
// at 8, 13, 18 and 23. Digits of either case pass, and the version digit is not looked at.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // isxdigit is undefined for negative values, which a plain char can hold for bytes above
        // 127; hence the cast.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// The help text's default of --formats, from the one list of them.
std::string defaultFormats() {
    // Joined with commas and no blanks, the form --formats itself takes.
    std::string joined;
    for (std::string_view format : DocumentFormat::offeredByDefault) {
        joined += (joined.empty() ? "" : ",") + std::string(format);
    }
    return joined;
}

}  // namespace

// Splits at commas, trims each piece and drops those with nothing left: " a , ,b" gives "a" and
// "b". Order and duplicates are kept. The pieces are views into the text, so the entries are made
// as copies that may outlive it.
std::vector<std::string> list(std::string_view text) {
    std::vector<std::string> entries;
    for (std::string_view piece : text::splitNonEmpty(text, ',')) {
        piece = text::trimmed(piece);
        if (!piece.empty()) entries.emplace_back(piece);
    }
    return entries;
}

// A repeated option replaces its earlier value, except --only and --exclude, which add up. Names
// must match exactly, so "--port=80" is an unknown option. An exception leaves the caller no
// half-filled record.
ParsedCommandLine parseOptions(const std::vector<std::string>& arguments) {
    ParsedCommandLine parsed;
    Options& o = parsed.options;
    for (size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        // Takes the next argument whatever it looks like and moves index past it, so that the loop
        // does not read it as an option: "--name --quiet" names the printer "--quiet". Each call
        // consumes one argument, so a branch that needs the text twice keeps the reference. That
        // reference points into arguments, so views cut from it stay valid during the parse.
        auto value = [&]() -> const std::string& {
            if (index + 1 >= arguments.size()) throw OptionsError(argument + " needs a value");
            return arguments[++index];
        };
        if (argument == "--name") {
            o.name = value();
        } else if (argument == "--folder") {
            o.folder = value();
        } else if (argument == "--port") {
            // 65535 is refused because IPPS is offered on the port above this one, which must
            // exist too.
            const auto port = wholeNumber(value(), 1, 65534);
            if (!port) throw OptionsError("--port must be 1 to 65534");
            o.port = static_cast<uint16_t>(*port);
        } else if (argument == "--location") {
            o.location = value();
            // The same limit as the settings' location: a longer text is cut on the wire, and a huge one makes
            // every printer answer slow and large.
            if (o.location.size() > ServiceConfiguration::kMaxIPPTextBytes) {
                throw OptionsError("--location is longer than IPP's " +
                                   std::to_string(ServiceConfiguration::kMaxIPPTextBytes) + " bytes");
            }
        } else if (argument == "--formats") {
            // Unlike list(), a piece that is empty only after trimming is kept, so that start-up names it as
            // an unknown format instead of quietly dropping it.
            o.formats.clear();
            for (std::string_view piece : text::splitNonEmpty(value(), ',')) o.formats.emplace_back(text::trimmed(piece));
        } else if (argument == "--media") {
            o.media = value();
        } else if (argument == "--uuid") {
            const std::string& text = value();
            if (!isUUID(text)) throw OptionsError("--uuid is not a UUID");
            // Lowercased so that the same UUID typed in either case gives the same text.
            o.uuid = text::asciiLowercased(text);
        } else if (argument == "--state-dir") {
            o.stateDir = value();
        } else if (argument == "--system") {
            o.system = true;
        } else if (argument == "--keep-days") {
            // 0 is a real choice and differs from an option not given, which leaves o.keepDays
            // empty for the settings to fill. The limit is spelled out in the message below and
            // must be changed there along with kMaxKeepDays.
            const auto days = wholeNumber(value(), 0, kMaxKeepDays);
            if (!days) throw OptionsError("--keep-days must be 0 to 3650");
            o.keepDays = static_cast<int>(*days);
        } else if (argument == "--output") {
            o.output = value();
        } else if (argument == "--owner") {
            const std::string& owner = value();
            if (!ServiceConfiguration::isAccountName(owner)) {
                throw OptionsError("--owner: \"" + owner + "\" is not an account name");
            }
            o.owner = owner;
        } else if (argument == "--log") {
            o.log = value();
        } else if (argument == "--no-bonjour") {
            o.bonjour = false;
        } else if (argument == "--quiet") {
            o.quiet = true;
        } else if (argument == "--version") {
            // Ends the parse at once, as --help does: a mistake later on the line goes unreported,
            // while one before it has already thrown.
            parsed.action = ParsedCommandLine::Action::version;
            return parsed;
        } else if (argument == "--report") {
            // Only a flag, like --list-printers and --example-config: the parse goes on, so a
            // --log that follows is still read and a mistake that follows is still refused.
            o.report = true;
        } else if (argument == "--no-folder") {
            o.folderPrinter = false;
        } else if (argument == "--no-cups") {
            o.cups = false;
            // Tells the merge that the command line has decided, so that shareMacPrinters in the
            // settings is passed over.
            o.cupsGiven = true;
        } else if (argument == "--only") {
            // Appends, so "--only a,b --only c" gives a, b and c. The list is a temporary that
            // lives as long as the loop, so its entries can be moved out.
            for (auto& entry : list(value())) o.only.push_back(std::move(entry));
        } else if (argument == "--exclude") {
            for (auto& entry : list(value())) o.exclude.push_back(std::move(entry));
        } else if (argument == "--cups-server") {
            o.cupsServer = value();
        } else if (argument == "--refresh") {
            const std::string& text = value();
            const auto seconds = text::decimal(text);
            // NaN fails both comparisons and is refused with the rest.
            if (!seconds || !(*seconds >= 1) || !(*seconds <= kMaxRefreshSeconds)) {
                throw OptionsError("--refresh must be at least 1 second");
            }
            o.refresh = *seconds;
        } else if (argument == "--list-printers") {
            o.listPrinters = true;
        } else if (argument == "--name-format") {
            const std::string& format = value();
            // Without the placeholder every shared printer would get the same name. {host} may be
            // left out.
            if (format.find("{printer}") == std::string::npos) {
                throw OptionsError("--name-format must contain {printer}");
            }
            o.nameFormat = format;
        } else if (argument == "--config") {
            o.config = value();
        } else if (argument == "--example-config") {
            o.exampleConfig = true;
        } else if (argument == "--help" || argument == "-h") {
            parsed.action = ParsedCommandLine::Action::help;
            return parsed;
        } else {
            // A bare word ends here too, since the parser knows no positional arguments.
            throw OptionsError("unknown option " + argument + ". Try --help.");
        }
    }
    return parsed;
}

// The paths and the default formats are filled in from their sources. The other defaults, such as
// port 8631 and 30 days, are plain text and must be changed here by hand when they change
// elsewhere. The std::string around the first literals is what lets + join the pieces that follow.
std::string usage(const ServicePaths& paths) {
    return std::string(
               "Usage: tarnixd [options]\n"
               "       tarnixd status [--json]     Report on the running service (for monitoring)\n"
               "       tarnixd agent               Finish jobs the system service saved for you (login agent)\n"
               "       tarnixd control OP          Ask or tell the running service: release held jobs, history, settings\n"
               "       tarnixd password            Set or clear the printing password (IPPS only)\n"
               "       tarnixd certificate URI     Show a network printer's certificate fingerprint, to trust it\n"
               "       tarnixd icon --output FILE  Draw the Tarnix icon into a PNG file\n"
               "Each subcommand explains its own options with --help.\n"
               "\n"
               "Shares this computer's printers with phones and tablets over AirPrint, and adds virtual printers\n"
               "that save what is printed to them: as PDFs, as images, or in their own format.\n"
               "\n"
               "Virtual printers come from the settings file (see --example-config). Without one, Tarnix offers\n"
               "a single printer that saves to a folder.\n"
               "\n"
               "Options:\n"
               "  --system             Run as the system service: state in ") +
           paths.systemState + ",\n                       logs in " + paths.systemLogs +
           ", and files handed to each printer's owner\n"
           "  --config PATH        Settings file (default: tarnix.json in the state folder, when it exists)\n"
           "  --example-config     Print an example settings file and exit\n"
           "  --name NAME          Name of the save-to-folder printer (default: \"Tarnix Save to Folder\")\n"
           "  --folder PATH        Where documents are saved (default: ~/Downloads/Tarnix)\n"
           "  --no-folder          Do not offer the save-to-folder printer\n"
           "  --no-cups            Do not share this computer's printers\n"
           "  --only LIST          Share only these printers (comma-separated queue or display names)\n"
           "  --exclude LIST       Never share these printers\n"
           "  --cups-server ADDR   CUPS to ask, as host:port or a socket path\n"
           "                       (default: $CUPS_SERVER, then the local scheduler)\n"
           "  --name-format TEXT   How shared printers are named, with {printer} and {host}\n"
           "                       (default: \"{printer} via {host}\")\n"
           "  --refresh SECONDS    How often to check for added or removed printers (default: 30)\n"
           "  --list-printers      Show which of this computer's printers would be shared, and exit\n"
           "  --port PORT          TCP port to listen on (default: 8631; cupsd keeps 631)\n"
           "  --location TEXT      printer-location and the TXT \"note\" (default: empty)\n"
           "  --formats LIST       Comma-separated formats, most preferred first\n"
           "                       (default: " +
           defaultFormats() + ")\n"
           "  --media NAME         Default paper size, a PWG name (default: na_letter_8.5x11in)\n"
           "  --uuid UUID          Printer UUID (default: generated once, then kept in the state folder)\n"
           "  --state-dir PATH     Where UUIDs, the spool, the archive, and tarnix.json are kept\n"
           "                       (default: " +
           paths.userState + "; " + paths.systemState +
           " with --system)\n"
           "  --log PATH           JSON-lines job log (default: " +
           paths.userLogs + "/jobs.jsonl;\n                       " + paths.systemLogs +
           "/jobs.jsonl with --system)\n"
           "  --output PATH        Append what tarnixd prints to this file (for systemd units)\n"
           "  --owner NAME         As the system service, whose folders virtual printers save to when the\n"
           "                       settings file names no owner\n"
           "  --keep-days DAYS     Keep received documents this long (default: 30; 0 keeps only those whose\n"
           "                       save failed, until printed again); the job log keeps at least 30 days\n"
           "  --no-bonjour         Do not advertise; reach the printer by URI only\n"
           "  --quiet              Leave out the lines of requests, refused clients and queues not shared;\n"
           "                       documents (saved, sent, held, kept, canceled, refused) and errors still print\n"
           "  --report             Summarize the job log (which clients sent which formats) and exit\n"
           "  --version            Show Tarnix's version\n"
           "  --help               Show this help\n";
}

// Points standard output and error at the file for the whole process, appending to what it holds.
// The path is used as given, with no "~" expanded. Throws OptionsError when the file cannot be
// opened or a stream cannot be moved.
void redirectOutput(const std::string& path) {
    std::error_code ignored;
    // An error here is dropped because the open below fails in turn and reports the path. A bare
    // file name has an empty parent, for which an error would mean nothing.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // What the service prints names jobs, their users and the phones they came from: a file made here is the
    // account's alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw OptionsError("cannot write to " + path + ": " + std::strerror(errno));
    // A start that ends is told on the error output it was started with too (unless that is this very file,
    // as after a restart in place), not only in the file.
    struct stat before {};
    struct stat file {};
    // Device and inode together identify a file whatever path led to it. When the error stream is
    // closed, fstat fails and no copy is made.
    if (::fstat(STDERR_FILENO, &before) == 0 && ::fstat(fd, &file) == 0 &&
        (before.st_dev != file.st_dev || before.st_ino != file.st_ino)) {
        // Must happen before dup2 replaces descriptor 2, or the first error output would be lost.
        // The lower bound of 3 keeps the copy off the standard streams' numbers, and close-on-exec
        // keeps it from programs started later. It is left open for the fatal messages; if copying
        // fails, the start goes on without it.
        const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (copy >= 0) alsoShowFatalErrorsOn(copy);
    }
    // dup2 does not carry over close-on-exec, so the two streams survive an exec although fd
    // itself would not. If the second call fails, standard output has already moved.
    const bool moved = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    // Saved first because close may overwrite errno. It means something only when moved is false.
    const int error = errno;
    ::close(fd);
    if (!moved) throw OptionsError("cannot write to " + path + ": " + std::strerror(error));
    // Output to a file is otherwise fully buffered: lines would appear late, and those still in
    // the buffer would be lost in a crash or an exec.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The error stream is unbuffered by default; line buffering lets a message printed in pieces
    // reach the file as one line.
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
}

// Expands only "~" alone and a leading "~/"; "~other/x" and "a/~" come back unchanged. With
// HOME=/home/me/, "~/x" becomes /home/me/x and "~" becomes /home/me.
std::string expandTilde(const std::string& path, bool system) {
    if (path != "~" && !path.starts_with("~/")) return path;
    std::string home;
    if (!system) {
        // A relative HOME is passed over, since the result would then depend on the working
        // directory. With system set, HOME is not read at all.
        if (const char* variable = std::getenv("HOME"); variable != nullptr && variable[0] == '/') home = variable;
    }
    if (home.empty()) {
        // Looks up the account of the real user id, for the system service and for a user whose
        // HOME is unset, empty or relative.
        if (auto account = accounts::lookUpUser(::getuid())) home = std::move(account->home);
    }
    // With no home found the path keeps its "~", so a caller cannot count on an absolute result.
    if (home.empty()) return path;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // substr(1) drops the "~" and keeps the slash after it, which is why trailing slashes were cut
    // from home. A home of "/" is kept whole, so "~/x" becomes "//x", the same file on Linux.
    return home + path.substr(1);
}

}  // namespace tarnix
