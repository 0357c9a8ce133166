// The text of a failed registration.
#include "bonjour/registration_error.h"

#include <string>

namespace tarnix {

RegistrationError::RegistrationError(int32_t code)
    : Error("DNSServiceRegister failed with error " + std::to_string(code)), code_(code) {}

}  // namespace tarnix
