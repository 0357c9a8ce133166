// The failure of a DNS-SD registration, with the service's error code.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace tarnix {

class RegistrationError : public Error {
public:
    // DNS-SD's error for a name another registration holds.
    static constexpr int32_t kNameConflict = -65548;

    // "DNSServiceRegister failed with error <code>"
    explicit RegistrationError(int32_t code);

    int32_t code() const noexcept { return code_; }

private:
    int32_t code_;
};

}  // namespace tarnix
