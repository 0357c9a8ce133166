// `tarnixd status`: how the service is doing, from the status file it rewrites every 30 seconds, for people and
// for monitoring scripts.
#include "service/status_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/describe.h"
#include "common/whole_files.h"
#include "json/json.h"
#include "service/fatal.h"
#include "service/service_options.h"
#include "service/service_status.h"
#include "support/service_paths.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStatusUsage =
    "Usage: tarnixd status [--json] [--state-dir PATH]\n"
    "\n"
    "Exits 0 when Tarnix is running, 1 when it is stuck or stopped, 3 when it has never run.";

// Exit statuses for monitoring scripts.
constexpr int kNotRunning = 1;
constexpr int kNeverRan = 3;
// A command line or a status file that cannot be used.
constexpr int kFailed = 2;
// The "health" of the JSON answers that have no status file to judge by.
constexpr std::string_view kNeverRanHealth = "never-ran";
constexpr std::string_view kUnknown = "unknown";

[[noreturn]] void leave(int status) {
    std::fflush(stdout);
    ::_exit(status);
}

std::string healthName(ServiceStatus::Health::Kind kind) {
    switch (kind) {
        case ServiceStatus::Health::Kind::running: return "running";
        case ServiceStatus::Health::Kind::notRunning: return "not-running";
        case ServiceStatus::Health::Kind::stale: return "stale";
    }
    return "stale";
}

// Ends the command on what keeps it from judging the service: the message alone (a refusal through fail()), or
// for JSON an object that says the same in "error".
[[noreturn]] void refuse(bool asJSON, const std::string& message, int exitStatus, std::string_view health) {
    if (!asJSON) {
        if (exitStatus == kFailed) fail(message);
        console::line(message);
        leave(exitStatus);
    }
    json::Value object = json::Value::object();
    object["running"] = false;
    object["health"] = std::string(health);
    object["error"] = message;
    console::data(json::write(object, json::kEscapedFileStyle));
    if (exitStatus == kFailed) console::error("tarnixd: " + message);
    leave(exitStatus);
}

}  // namespace

void runStatus(const std::vector<std::string>& arguments) {
    // A monitoring script that asked for JSON reads JSON whatever happens: every ending below, refusals of the
    // command line included, prints an object with "running", "health" and, on a failure, "error".
    bool asJSON = false;
    for (const std::string& argument : arguments) asJSON = asJSON || argument == "--json";
    std::optional<std::string> stateDir;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--json") {
            continue;
        } else if (argument == "--state-dir") {
            if (i + 1 >= arguments.size()) refuse(asJSON, "--state-dir needs a value", kFailed, kUnknown);
            stateDir = arguments[++i];
        } else if (argument == "--help" || argument == "-h") {
            console::line(kStatusUsage);
            leave(0);
        } else {
            refuse(asJSON, "unknown option " + argument + " for status", kFailed, kUnknown);
        }
    }

    const ServicePaths& paths = ServicePaths::current();
    const std::vector<std::string> candidates =
        stateDir ? std::vector<std::string>{*stateDir} : std::vector<std::string>{paths.systemState, paths.userState};
    std::optional<fs::path> file;
    for (const std::string& candidate : candidates) {
        const fs::path path = fs::path(expandTilde(candidate, false)) / "status.json";
        std::error_code error;
        if (fs::exists(path, error)) {
            file = path;
            break;
        }
    }
    if (!file) {
        std::string joined;
        for (const std::string& candidate : candidates) joined += (joined.empty() ? "" : " or ") + candidate;
        refuse(asJSON, "Tarnix has not run here (no status.json in " + joined + ").", kNeverRan, kNeverRanHealth);
    }

    ServiceStatus status;
    try {
        status = ServiceStatus::read(*file);
    } catch (const std::exception& error) {
        refuse(asJSON, "cannot read " + file->string() + ": " + describe(error), kFailed, kUnknown);
    }
    const auto now = std::chrono::system_clock::now();
    const ServiceStatus::Health health = status.health(now, ServiceStatus::isAlive);
    const bool running = health.kind == ServiceStatus::Health::Kind::running;
    if (!asJSON) {
        // The summary ends with its own line feed, so the writer adds none.
        console::line(status.summary(now, health));
    } else {
        // Every member of the file passes through, whatever this build knows of them; only "health" and
        // "running" are added.
        json::Value object = json::Value::object();
        try {
            const Bytes bytes = readWholeFile(*file);
            json::Value read = json::parseDocument(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            if (read.is_object()) object = std::move(read);
        } catch (const std::exception&) {
        }
        object["health"] = healthName(health.kind);
        object["running"] = running;
        console::data(json::write(object, json::kEscapedFileStyle));
    }
    leave(running ? 0 : kNotRunning);
}

}  // namespace tarnix
