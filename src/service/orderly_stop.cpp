// The delivery side of an orderly stop.
#include "service/orderly_stop.h"

#include "common/service_stop.h"
#include "outbox/outbox_destination.h"
#include "platform/process_runner.h"
#include "printer/delivery_attempt.h"
#include "rendering/render_helper.h"

namespace tarnix::OrderlyStop {

void windDownDeliveries(std::chrono::milliseconds limit) {
    ServiceStop::begin();
    // A job in an owner's outbox is the agent's: nothing is gained by waiting for its answer now.
    OutboxDestination::handOverWaitingJobs(true);
    // First, so that the records say stopped whatever happens next.
    DeliveryAttempt::stopAll();
    // What the deliveries wait on (the render helper's drawing, follow-up actions) ends now, and with it each
    // delivery, as stopped.
    RenderHelper::stop();
    ProcessRunner::terminateAll();
    DeliveryAttempt::waitUntilNoneInFlight(limit);
}

}  // namespace tarnix::OrderlyStop
