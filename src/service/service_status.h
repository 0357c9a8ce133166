// The status record of the running service: its JSON form in status.json, writing and reading that file, whether
// the service behind a record is alive, and the summary the status command prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "printer/held_job.h"

namespace tarnix {

// A plain record, compared field by field. Other programs read the file (the status command, monitoring
// scripts), so its keys and their meaning stay as they are; readers ignore keys they do not know.
struct ServiceStatus {
    using TimePoint = std::chrono::system_clock::time_point;
    using HeldJob = tarnix::HeldJob;

    // Seconds between two writes of the file by the running service.
    static constexpr int64_t interval = 30;
    // A record older than this, in seconds, means the service stopped reporting: three missed writes.
    static constexpr int64_t staleAfter = 90;
    static constexpr int kVersion = 1;

    struct Printer {
        std::string name;
        // Its resource path.
        std::string path;
        // "virtual" for a printer of the settings, "shared" for a shared CUPS queue or pool, "retired" for a
        // shared printer taken down with jobs still held (its queue went away).
        std::string kind;
        int64_t activeJobs = 0;
        int64_t pendingDocuments = 0;
        // Documents a combining destination holds back.
        std::optional<int64_t> held = std::nullopt;
        // Jobs held until they are released from this computer, and those jobs in hold order.
        std::optional<int64_t> heldJobs = std::nullopt;
        std::optional<std::vector<HeldJob>> heldJobList = std::nullopt;
        // Why the last save failed, while no save has worked since; its documents are kept to print again.
        std::optional<std::string> deliveryProblem = std::nullopt;

        static Printer fromJSON(const json::Reader& reader);
        json::Value toJSON() const;
        bool operator==(const Printer&) const = default;
    };

    // Whether the service behind a record is alive.
    struct Health {
        enum class Kind { stale, running, notRunning };
        Kind kind = Kind::running;
        // For stale: whole seconds since the record was made.
        int64_t seconds = 0;

        static Health stale(int64_t seconds) { return {Kind::stale, seconds}; }
        static Health running() { return {Kind::running, 0}; }
        static Health notRunning() { return {Kind::notRunning, 0}; }
        bool operator==(const Health&) const = default;
    };

    int version = kVersion;
    int32_t pid = 0;
    TimePoint startedAt{};
    // When this record was made.
    TimePoint updatedAt{};
    // The plain IPP port.
    uint16_t port = 0;
    // The system service rather than a user's own.
    bool system = false;
    std::vector<Printer> printers{};
    // Absent when CUPS sharing is off.
    std::optional<bool> cupsReachable = std::nullopt;
    std::optional<std::string> cupsError = std::nullopt;
    // When the newest job the printers know of arrived.
    std::optional<TimePoint> lastJobAt = std::nullopt;
    // Jobs waiting in the outbox for each account to log in; empty for a user's own service.
    std::map<std::string, int64_t> outboxWaiting{};
    std::optional<int64_t> openFiles = std::nullopt;
    std::optional<int64_t> openFilesLimit = std::nullopt;

    static ServiceStatus fromJSON(const json::Reader& reader);
    json::Value toJSON() const;

    // The file's text: pretty-printed, keys sorted, "/" plain, dates in whole seconds of UTC.
    std::string encoded() const;
    // Reads what encoded() writes; unknown keys are ignored, a missing or mistyped required key fails
    // (json::SyntaxError, json::DecodeError).
    static ServiceStatus decode(std::string_view text);

    // Writes the file atomically (a hidden temporary file beside it, then renamed over it) with mode 0644
    // whatever the creation mask, so that other accounts can read it. On failure the previous file stays as it
    // was and the error is thrown (std::filesystem::filesystem_error, json::WriteError).
    void write(const std::filesystem::path& file) const;
    // Reads and decodes the file; throws std::filesystem::filesystem_error when it cannot be read, and the
    // errors of decode().
    static ServiceStatus read(const std::filesystem::path& file);

    // Whether a process of that id exists: signal 0 succeeds, or fails only for lack of permission (the system
    // service seen from a user's account). Never true for 0 or a negative id, for which no signal is sent.
    static bool isAlive(int32_t pid);

    // notRunning when the process is gone, whatever the record's age; stale when the record is more than
    // staleAfter seconds old; running otherwise.
    Health health(TimePoint now, const std::function<bool(int32_t)>& processAlive) const;

    // The status command's report: one line per fact, each ending with a line feed. Depends only on the record
    // and the health given.
    std::string summary(TimePoint now, Health health) const;

    bool operator==(const ServiceStatus&) const = default;
};

}  // namespace tarnix
