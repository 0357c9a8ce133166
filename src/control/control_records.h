// The records that answers on the control socket carry: who the caller is, the printers, recent jobs, the
// settings, the kept documents' folder and how the service is reached from elsewhere. Plain values with their
// JSON forms; the controller fills them, the companion application and the `control` subcommand read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "access/certificate_trust.h"
#include "access/network_kind.h"
#include "json/json_reader.h"
#include "settings/service_configuration.h"

namespace tarnix {

struct Job;
class VirtualPrinter;

// The answer to hello.
struct ControlHello {
    int64_t protocolVersion = 1;
    std::string serviceVersion;
    std::optional<std::string> serviceBuild;
    bool system = false;
    // The caller's account name.
    std::string user;
    bool canChangeSettings = false;
    std::optional<std::string> unlockedBy;
    std::string settingsPath;
    uint16_t port = 0;

    bool operator==(const ControlHello&) const = default;
    json::Value toJSON() const;
    static ControlHello fromJSON(const json::Reader& reader);
};

// The answer to printers.
struct PrinterList {
    // A CUPS queue the service shares.
    struct Shared {
        std::string queue;
        // The queue's description as this computer shows it.
        std::string macName;
        std::string advertisedName;
        std::string path;
        std::string makeAndModel;

        bool operator==(const Shared&) const = default;
        json::Value toJSON() const;
        static Shared fromJSON(const json::Reader& reader);
    };
    // A CUPS queue it does not share, and why.
    struct Skipped {
        std::string queue;
        std::string macName;
        std::string reason;

        bool operator==(const Skipped&) const = default;
        json::Value toJSON() const;
        static Skipped fromJSON(const json::Reader& reader);
    };
    // A virtual printer.
    struct Virtual {
        std::string name;
        std::string path;
        // Only in the system service.
        std::optional<std::string> owner;
        // One line summing the printer's settings up.
        std::string description;

        bool operator==(const Virtual&) const = default;
        json::Value toJSON() const;
        static Virtual fromJSON(const json::Reader& reader);
    };

    std::vector<Shared> shared;
    std::vector<Skipped> skipped;
    std::vector<Virtual> virtualPrinters;  // "virtual" on the wire
    std::optional<std::string> cupsError;
    // Left absent rather than empty, both of them.
    std::optional<std::vector<CertificateNotice>> untrustedCertificates;
    std::optional<std::map<std::string, std::string>> certificatesTrustedUntilRestart;

    bool operator==(const PrinterList&) const = default;
    json::Value toJSON() const;
    static PrinterList fromJSON(const json::Reader& reader);
};

// A refused printer certificate as the channel carries it.
json::Value certificateNoticeToJSON(const CertificateNotice& notice);
CertificateNotice certificateNoticeFromJSON(const json::Reader& reader);

// One job of the jobs answer.
struct JobSummary {
    using TimePoint = std::chrono::system_clock::time_point;

    int32_t id = 0;
    std::string printer;
    std::string printerPath;
    std::string name;
    std::string user;
    // The IPP job-state keyword.
    std::string state;
    std::string message;
    TimePoint createdAt;
    std::optional<TimePoint> completedAt;
    // What was saved for the job, in order; written even when empty. A job that saved more than the job table
    // names (Job::kNamedSavedFiles) lists the first ones and the latest, and fileCount says how many it saved.
    std::vector<std::string> files;
    std::optional<int64_t> fileCount;
    std::optional<std::string> format;

    bool operator==(const JobSummary&) const = default;

    // The facts of a job of `printer`. The caller holds that printer's lock, so that every field comes from one
    // moment of the job.
    static JobSummary of(const Job& job, const VirtualPrinter& printer);

    json::Value toJSON() const;
    static JobSummary fromJSON(const json::Reader& reader);
};

// The settings as the service holds them.
struct SettingsSnapshot {
    ServiceConfiguration settings;
    std::string path;
    // Top-level keys the command line overrides, so that changing them in the file does nothing.
    std::vector<std::string> fixedByCommandLine;
    // Why the service refused the last settings file at start-up.
    std::optional<std::string> rejected;

    bool operator==(const SettingsSnapshot&) const = default;

    // The rejection note beside a settings file: its path with ".rejected-reason" added.
    static std::filesystem::path rejectionURL(const std::filesystem::path& settingsFile);
    // The note's text trimmed of blanks and line ends, absent when there is none or nothing is left.
    static std::optional<std::string> readRejection(const std::filesystem::path& settingsFile);

    json::Value toJSON() const;
    static SettingsSnapshot fromJSON(const json::Reader& reader);
};

// The folder of kept documents.
struct ArchiveInfo {
    std::string path;
    // Every regular file below the folder, sidecars included.
    int64_t bytes = 0;
    // Regular files whose extension is not exactly "json": the documents without their sidecars.
    int64_t files = 0;
    int64_t keepDays = 0;

    bool operator==(const ArchiveInfo&) const = default;

    // Walks the folder to every depth, hidden files included; never fails: a folder that cannot be read counts
    // nothing, an entry that cannot be read is left out. Symbolic links are counted as what they are (not
    // regular files), never followed.
    static ArchiveInfo measure(const std::filesystem::path& folder, int64_t keepDays);

    json::Value toJSON() const;
    static ArchiveInfo fromJSON(const json::Reader& reader);
};

// How the service is reached from other networks.
struct RemoteAccessInfo {
    AccessPolicy::Reach reach = AccessPolicy::Reach::lan;
    // Only while the IPPS listener runs.
    std::optional<uint16_t> ippsPort;
    std::optional<std::string> fingerprint;
    bool passwordSet = false;
    int64_t maxDocumentMB = 0;
    int64_t requestsPerMinute = 0;
    std::vector<std::string> vpnAddresses;
    std::optional<std::string> tailscaleName;
    std::optional<std::string> publicHost;
    std::vector<std::string> profileURLs;

    bool operator==(const RemoteAccessInfo&) const = default;
    json::Value toJSON() const;
    static RemoteAccessInfo fromJSON(const json::Reader& reader);
};

}  // namespace tarnix
