// The workers that ask printers and CUPS in the background.
#include "cups/refreshed_answer.h"

#include "common/concurrent_queue.h"

namespace tarnix::PrinterAsks {

namespace {

ConcurrentQueue& workers() {
    // Never destroyed and never stopped: nothing waits for an ask under way, which holds what it asks for and
    // ends by its own time-outs, or with the process.
    static ConcurrentQueue* queue = new ConcurrentQueue("Printer ask", kWorkers);
    return *queue;
}

}  // namespace

bool run(std::function<void()> ask) {
    if (ServiceStop::underway()) return false;
    return workers().async(std::move(ask));
}

bool waitUntilIdle(std::chrono::milliseconds timeout) { return workers().waitUntilIdle(timeout); }

}  // namespace tarnix::PrinterAsks
