// The service's own orderly stop (SIGTERM, SIGINT) or restart in place, as work in flight sees it: work cut
// short by it is not a failure of the document it was doing, which is delivered again at the next start.
#pragma once

#include <string>
#include <utility>

#include "common/error.h"

namespace tarnix {

// Thrown by work that ended because the service is stopping or restarting, not because of its document.
class ServiceStopping : public Error {
public:
    ServiceStopping() : Error("the service is stopping") {}
    using Error::Error;
};

// Thrown by work cut short because the helper process that did it, for several documents at once, ended (killed
// from outside, or by another document's work): by itself not the failure of the document it was doing, which is
// delivered again. `alone` says whether this work was all the helper held when it ended: only then may the end be
// laid at this document's door (see SuspectDrawing for how the others are told apart).
class HelperStopped : public Error {
public:
    HelperStopped(std::string message, bool alone) : Error(std::move(message)), alone_(alone) {}
    bool alone() const noexcept { return alone_; }

private:
    bool alone_;
};

namespace ServiceStop {

// Marks the orderly stop as begun; from then on underway() is true for the rest of the process. Safe from any
// thread, once or many times.
void begin() noexcept;

// True once begin() was called.
bool underway() noexcept;

}  // namespace ServiceStop

}  // namespace tarnix
