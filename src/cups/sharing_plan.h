// Which CUPS queues are shared under which Bonjour names and resource paths, and why the others are not: a pure
// computation over the queues CUPS lists and the sharing rules, plus the name and URI helpers other parts use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cups/cups_queue.h"

namespace tarnix {

struct SharingPlan {
    struct Entry {
        CUPSQueue queue;
        // The Bonjour service instance name; unique in the plan ignoring case.
        std::string name;
        // "printers/" + the slug of the queue name (with "_2", "_3" ... when taken); unique ignoring case.
        std::string resourcePath;
        bool operator==(const Entry&) const = default;
    };
    struct Skipped {
        CUPSQueue queue;
        std::string reason;
        bool operator==(const Skipped&) const = default;
    };
    struct Rules {
        // This computer's name as people see it; fills "{host}".
        std::string hostName;
        // Lower-case names and addresses that mean this computer.
        std::set<std::string> localHostNames;
        // This service's plain IPP port.
        uint16_t port = 0;
        // This service's IPPS port, when it has one: a queue printing to it prints back into the service as
        // surely as one printing to the plain port.
        std::optional<uint16_t> securePort;
        // Lower-case UUIDs of this service's own printers.
        std::set<std::string> ownUUIDs;
        // When not empty, only these queues are shared (name or description, ignoring case).
        std::vector<std::string> only;
        // Never shared (name or description, ignoring case).
        std::vector<std::string> exclude;
        // Template of service names with "{printer}" and "{host}".
        std::string nameFormat;
        // Display name per CUPS queue name (exact key).
        std::map<std::string, std::string> names;

        Rules() = default;
        // localHostNames holds the fixed loopback names, and for the host name and each given name its
        // lower-case form, that form + ".local", and that form without a ".local" ending.
        Rules(std::string hostName, const std::set<std::string>& localHostNames, uint16_t port,
              const std::set<std::string>& ownUUIDs, std::vector<std::string> only, std::vector<std::string> exclude,
              std::string nameFormat, std::map<std::string, std::string> names);
    };

    static constexpr const char* defaultNameFormat = "{printer} via {host}";

    std::vector<Entry> entries;
    std::vector<Skipped> skipped;
    // The names of --only (rules.only) that match no queue at all, in the order given: a misspelt name would
    // otherwise only show as every printer being skipped.
    std::vector<std::string> unmatchedOnly;

    SharingPlan() = default;
    // Queues in name order (case ignored, digit runs by value, the same in every locale; stable), each shared or
    // skipped with the first reason that applies.
    SharingPlan(const std::vector<CUPSQueue>& queues, const Rules& rules);

    // A path-safe piece of any text (see sharing::slug).
    static std::string slug(std::string_view text);
    // A Bonjour instance name below 64 bytes: the format around the printer name, the host cut first.
    static std::string serviceName(std::string_view printer, std::string_view host, std::string_view format,
                                   std::optional<int> number = std::nullopt);
    // The host and port of a printer URI; absent without "://".
    static std::optional<std::pair<std::string, uint16_t>> hostAndPort(std::string_view uri);
    // Some text of the list equals the queue's name or description, ignoring case.
    static bool matches(const CUPSQueue& queue, const std::vector<std::string>& list);
    // The queue prints into this service itself: one of its printers' UUIDs, a pool of its own, its Bonjour
    // names, or this computer at the service's IPP or IPPS port.
    static bool pointsBackAtTarnix(const CUPSQueue& queue, const Rules& rules);
    // The name of another instance's printer that the queue stands for, when it is one.
    static std::optional<std::string> anotherTarnix(const CUPSQueue& queue, const Rules& rules);
    // The display name of a queue: the rules' name for it, else its description cleaned of trademark signs.
    static std::string displayName(const CUPSQueue& queue, const Rules& rules);

    bool operator==(const SharingPlan&) const = default;
};

}  // namespace tarnix
