// One job held for release, as the status file and the control channel list it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

// The status record's held-job entry. The status record itself (ServiceStatus) belongs to the service, which
// names this type as its HeldJob; it is made only by VirtualPrinter::heldJobs, one per held job in hold order.
struct HeldJob {
    // The job id, also the entry's identity.
    int32_t id = 0;
    std::string name{};
    std::string user{};
    // When the job's first held document arrived.
    std::chrono::system_clock::time_point receivedAt{};

    // {"id":..,"name":..,"receivedAt":"2025-03-01T09:30:00Z","user":..}: keys are the field names, sorted,
    // the date in ISO 8601 with whole seconds in UTC.
    std::string json() const;
    // Reads what json() writes; every key is required. Absent for anything else.
    static std::optional<HeldJob> fromJSON(std::string_view text);

    bool operator==(const HeldJob&) const = default;
};

}  // namespace tarnix
