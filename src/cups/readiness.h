// Whether a printer can take a job now and, if not, why: read from its IPP printer attributes, and reported by
// the destinations that forward jobs, so that backups and pools can choose where a job goes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "printer/destination.h"
#include "wire/ipp_message.h"

namespace tarnix {

struct QueueReadiness {
    bool ready = true;
    // When not ready: a phrase that follows the printer's name in a sentence ("is paused").
    std::optional<std::string> reason;
    // Printing now.
    bool busy = false;

    // Ready, no reason, not busy.
    static QueueReadiness readyNow() { return {}; }

    // From printer attributes: not accepting jobs, paused (printer-state 5), offline (a printer-state-reasons
    // keyword beginning "offline" or "shutdown"), in this order; otherwise ready, and busy when processing.
    // Missing or mistyped attributes never make a printer not ready.
    static QueueReadiness from(const std::vector<IPPAttribute>& attributes);

    bool operator==(const QueueReadiness&) const = default;
};

class ReadinessReporting {
public:
    virtual ~ReadinessReporting() = default;
    virtual QueueReadiness readiness() = 0;
};

// What a backup arrangement or a pool is made of: a destination that forwards jobs and says whether its
// printer can take one now.
class ForwardingMember : public ForwardingDestination, public ReadinessReporting {};

}  // namespace tarnix
