// The failure of a DNS-SD registration, with the service's error code.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace tarnix {

class RegistrationError : public Error {
public:
    // DNS-SD's error for a name another registration holds.
    static constexpr int32_t kNameConflict = -65548;

    // DNS-SD's error when no daemon answers.
    static constexpr int32_t kServiceNotRunning = -65563;
    static constexpr int32_t kUnknown = -65537;

    // Why the registration failed, in words a user can act on: "the system bus is not running" or
    // "avahi-daemon is not running" when nothing answers, else "DNSServiceRegister failed with error <code>".
    explicit RegistrationError(int32_t code);

    int32_t code() const noexcept { return code_; }

private:
    int32_t code_;
};

}  // namespace tarnix
