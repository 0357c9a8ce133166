// The delivery side of an orderly stop (SIGTERM, SIGINT) and of a restart in place: deliveries in flight are
// stopped, not interrupted. Their records say so at once, the children they wait on are stopped, and each gets a
// moment to remove what it wrote; a document cut so is delivered whole at the next start, and no stop counts
// against it as a death of the service would.
#pragma once

#include <chrono>

namespace tarnix::OrderlyStop {

// How long the deliveries cut by a stop get to remove what they wrote before the process goes on ending.
inline constexpr std::chrono::seconds kWindDown{10};

// Marks the stop as begun (ServiceStop), has no delivery wait for an owner's agent any longer, marks every
// delivery in flight as stopped in its record, kills the child processes, and waits up to `limit` for the
// deliveries in flight to end. Safe to call more than once.
void windDownDeliveries(std::chrono::milliseconds limit = kWindDown);

}  // namespace tarnix::OrderlyStop
