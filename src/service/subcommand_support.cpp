// The pieces the control, password, certificate and icon subcommands share.
#include "service/subcommand_support.h"

#include <unistd.h>

#include <cstdio>

#include "common/console.h"
#include "common/describe.h"
#include "control/control_client.h"
#include "control/control_protocol.h"
#include "service/fatal.h"
#include "service/service_options.h"
#include "support/service_paths.h"

namespace tarnix {

namespace {

// The separator goes in only once out holds text, so "/a" and "/b" with " or " give "/a or /b",
// and a single path stands alone.
std::string joined(const std::vector<std::string>& paths, std::string_view separator) {
    std::string out;
    for (const auto& path : paths) out += (out.empty() ? "" : std::string(separator)) + path;
    return out;
}

}  // namespace

void printAndExit(std::string_view text, int status) {
    // _exit flushes no stdio buffers and runs no exit handlers, so output still buffered for
    // stdout would be lost without this.
    std::fflush(stdout);
    console::line(text);
    ::_exit(status);
}

std::vector<std::string> socketPaths(const std::optional<std::string>& stateDir) {
    // A given state folder yields this one path and no fallback, so a command meant for one
    // service cannot reach another.
    if (stateDir) return {expandTilde(*stateDir, false) + "/" + std::string(control::kSocketName)};
    return ControlClient::candidatePaths(expandTilde("~", false), ServicePaths::current());
}

std::unique_ptr<ControlClient> reachService(const std::vector<std::string>& paths) {
    try {
        return ControlClient::connectToService(paths);
    } catch (const std::exception& error) {
        // Never returns, so this branch needs no null client and callers need not check for one.
        failToReach(paths, error);
    }
}

void failToReach(const std::vector<std::string>& paths, const std::exception& error) {
    fail("cannot reach Tarnix (" + joined(paths, " or ") + "): " + describe(error));
}

}  // namespace tarnix
