// The service's own orderly stop (SIGTERM, SIGINT) or restart in place, as work in flight sees it: work cut
// short by it is not a failure of the document it was doing, which is delivered again at the next start.
#pragma once

#include "common/error.h"

namespace tarnix {

// Thrown by work that ended because the service is stopping or restarting, not because of its document.
class ServiceStopping : public Error {
public:
    ServiceStopping() : Error("the service is stopping") {}
    using Error::Error;
};

namespace ServiceStop {

// Marks the orderly stop as begun; from then on underway() is true for the rest of the process. Safe from any
// thread, once or many times.
void begin() noexcept;

// True once begin() was called.
bool underway() noexcept;

}  // namespace ServiceStop

}  // namespace tarnix
