// tarnixd control: one operation of the control channel, from the command line.
#include "service/control_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/console.h"
#include "common/describe.h"
#include "control/control_client.h"
#include "control/control_protocol.h"
#include "json/json.h"
#include "service/fatal.h"
#include "service/service_options.h"
#include "service/subcommand_support.h"
#include "settings/service_configuration.h"

namespace tarnix {

namespace {

// Turns the words after `control` into one request, sends it over the service's control socket and
// prints the answer as JSON. runControl gathers the operation and its options in whatever order
// they come, then reads the settings file if the operation is setSettings, and has missingOption
// check what the operation can't go without. Only then does it look for the socket, so a mistake
// on the command line is reported even when no service is running. It ends the process instead of
// returning.
constexpr std::string_view kControlUsage =
    "Usage: tarnixd control OP [--state-dir PATH] [--limit N] [--printer PATH] [--query WORDS] [--item ID] [--job ID]\n"
    "       tarnixd control setSettings FILE [--state-dir PATH]\n"
    "       tarnixd control trustCertificate --address HOST:PORT --fingerprint SHA256 [--remember]\n"
    "\n"
    "OP is one of: hello, status, printers, jobs, getSettings, archive, emptyArchive, remoteAccess,\n"
    "release, cancelHeld, history, thumbnail, reprint. release lets held jobs go and saves what\n"
    "printers are holding to combine; --printer limits it to one printer, by its path (such as\n"
    "ipp/combine), and --job to one held job. cancelHeld cancels held job --job. history lists kept\n"
    "documents, newest first, matching --query; reprint prints --item again, on --printer or where\n"
    "it was printed first; thumbnail returns a PNG of --item as base64. trustCertificate trusts a\n"
    "printer's certificate for printing straight to it over IPPS: until the service restarts, or\n"
    "for good with --remember. `tarnixd certificate URI` shows a printer's fingerprint.";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that fails to open need not set errno, so 0 falls back to ENOENT and the message
    // still gives a reason.
    if (!in) throw std::runtime_error(std::string(std::strerror(errno != 0 ? errno : ENOENT)));
    std::ostringstream contents;
    // An empty file inserts nothing, which marks the string stream as failed, but str() still
    // returns the empty text and the parser decides what to make of it.
    contents << in.rdbuf();
    return contents.str();
}

// The sentence that refuses an operation without the option it needs; absent when nothing is missing.
std::optional<std::string> missingOption(ControlOperation op, const ControlRequest& request) {
    // A reprint without --printer passes, since the document then goes where it was printed first;
    // the item has no such default.
    if ((op == ControlOperation::reprint || op == ControlOperation::thumbnail) && !request.item) {
        return std::string(op.rawValue()) +
               " needs --item ID, the id of a kept document (tarnixd control history lists them)";
    }
    // release takes --job too, but there it only narrows the choice, so its absence is no error.
    if (op == ControlOperation::cancelHeld && !request.job) {
        return std::string("cancelHeld needs --job N, the number of a held job (tarnixd control jobs lists them)");
    }
    if (op == ControlOperation::trustCertificate && (!request.address || !request.fingerprint)) {
        return std::string("trustCertificate needs --address HOST:PORT and --fingerprint SHA256 (tarnixd "
                           "certificate ipps://PRINTER shows both)");
    }
    return std::nullopt;
}

}  // namespace

std::string controlAnswerText(const ControlResponse& answer) {
    return json::write(answer.toJSON(), json::kFileStyle) + "\n";
}

void runControl(const std::vector<std::string>& arguments) {
    if (arguments.empty()) printAndExit(kControlUsage, 2);
    // The operation is the first word that is neither an option nor an option's value, so options may come
    // before it as well as after ("control --state-dir /tmp jobs").
    std::optional<ControlOperation> op;
    std::optional<std::string> settingsFile;
    // Options may come before the operation, so they are stored in a request that begins as hello
    // and gets its real operation after the loop.
    ControlRequest request(ControlOperation::hello);
    std::optional<std::string> stateDir;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Takes the next argument as the option's value and moves i onto it, so the loop never
        // sees the value as a word of its own. In "--state-dir /tmp jobs", i goes from 0 to 1 here
        // and the loop goes on at 2 with jobs. A value may begin with a dash, as in --query -x.
        auto value = [&](std::string_view message) -> const std::string& {
            if (i + 1 >= arguments.size()) fail(message);
            return arguments[++i];
        };
        if (option == "--help" || option == "-h") {
            printAndExit(kControlUsage, 0);
        } else if (!option.starts_with("-")) {
            if (!op) {
                op = ControlOperation::fromRaw(option);
                // The first free word has to be the operation: "setSettings my.json" works, while
                // "my.json setSettings" stops here on my.json.
                if (!op) fail("unknown control operation " + option + "\n\n" + std::string(kControlUsage));
            } else if (*op == ControlOperation::setSettings && !settingsFile) {
                settingsFile = option;
            } else {
                fail("control takes one operation; " + option + " is a second (options begin with --)");
            }
        } else if (option == "--state-dir") {
            stateDir = value("--state-dir needs a value");
        } else if (option == "--limit") {
            const auto limit = wholeNumber<int64_t>(value("--limit needs a number"));
            if (!limit) fail("--limit needs a number");
            request.limit = limit;
        } else if (option == "--printer") {
            request.printer = value("--printer needs a printer's path");
        } else if (option == "--query") {
            request.query = value("--query needs words to look for");
        } else if (option == "--item") {
            request.item = value("--item needs an id from history");
        } else if (option == "--address") {
            request.address = value("--address needs the printer's host:port");
        } else if (option == "--fingerprint") {
            request.fingerprint = value("--fingerprint needs the certificate's SHA-256 fingerprint");
        } else if (option == "--job") {
            const auto job = wholeNumber<int32_t>(value("--job needs a job number"));
            if (!job) fail("--job needs a job number");
            request.job = job;
        } else if (option == "--remember") {
            request.remember = true;
        } else {
            fail("unknown option " + option + " for control");
        }
    }
    if (!op) fail("control needs an operation\n\n" + std::string(kControlUsage));
    request.op = *op;
    if (*op == ControlOperation::setSettings) {
        if (!settingsFile) fail("setSettings needs a settings file");
        try {
            // Read and parsed before the socket is opened, so a file that can't be read or parsed
            // changes nothing in the service, and the error names the file as it was typed.
            request.settings = ServiceConfiguration::parse(readFile(expandTilde(*settingsFile, false)));
        } catch (const std::exception& error) {
            fail(*settingsFile + ": " + describe(error));
        }
    }
    // What an operation cannot do without is asked for here, before anything is sent: the service would only
    // answer as if the missing item or job had gone.
    if (const auto missing = missingOption(*op, request)) fail(*missing);
    const auto paths = socketPaths(stateDir);
    auto client = reachService(paths);
    ControlResponse answer;
    try {
        answer = client->send(request);
    } catch (const std::exception& error) {
        failToReach(paths, error);
    }
    // The text has to be out when this call returns: _exit runs no destructors or exit handlers
    // and flushes no stdio buffers.
    console::data(controlAnswerText(answer));
    ::_exit(answer.ok ? 0 : 1);
}

}  // namespace tarnix
