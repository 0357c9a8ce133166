// The state of a job that a forwarding destination handed on to a CUPS queue or a network printer, and its name
// in the job log.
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

// How the job log names a job that was handed on: its number where it went and, unless it went to the CUPS
// queue the printer stands for, the printer that took it. Only the CUPS scheduler's numbers are called CUPS
// jobs: a network printer numbers its jobs itself, and a pool or a backup arrangement answers with numbers of
// its own, which mean nothing anywhere else.
struct ForwardedJobName {
    // The job's number at the printer that took it; absent while that printer has not confirmed the job.
    std::optional<int32_t> id;
    // The number is the CUPS scheduler's (the job went to a CUPS queue).
    bool cupsJob = false;
    // The printer that took the job; absent for the CUPS queue the printer stands for.
    std::optional<std::string> printer;

    // "cups job 12", "cups job 12 on Office", "job 7 on ipp://192.168.1.20/ipp/print",
    // "unconfirmed job on ipp://192.168.1.20/ipp/print"
    std::string text() const {
        std::string name = id ? std::string(cupsJob ? "cups job " : "job ") + std::to_string(*id)
                              : std::string(cupsJob ? "unconfirmed cups job" : "unconfirmed job");
        if (printer) name += " on " + *printer;
        return name;
    }

    bool operator==(const ForwardedJobName&) const = default;
};

}  // namespace tarnix
