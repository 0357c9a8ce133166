// The state of a job that a forwarding destination handed on to a CUPS queue or a network printer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wire/ipp_codes.h"

namespace tarnix {

struct RemoteJobStatus {
    // The job's number at the other printer.
    int32_t id = 0;
    IPPJobState state;
    // Its job-state-reasons keywords there.
    std::vector<std::string> reasons;
    // Its job-state-message there, or a sentence of the forwarding destination's own.
    std::optional<std::string> message;
    // Its job-impressions-completed there.
    std::optional<int32_t> impressionsCompleted;

    RemoteJobStatus(int32_t id, IPPJobState state, std::vector<std::string> reasons,
                    std::optional<std::string> message = std::nullopt,
                    std::optional<int32_t> impressionsCompleted = std::nullopt)
        : id(id),
          state(state),
          reasons(std::move(reasons)),
          message(std::move(message)),
          impressionsCompleted(impressionsCompleted) {}

    bool operator==(const RemoteJobStatus&) const = default;
};

}  // namespace tarnix
