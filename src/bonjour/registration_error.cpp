// The text of a failed registration.
#include "bonjour/registration_error.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tarnix {

namespace {

// Whether a system bus can be reached at all: avahi is asked over it, so without one the daemon is not the
// first thing to start.
bool systemBusPresent() {
    std::string_view address = "unix:path=/run/dbus/system_bus_socket";
    if (const char* given = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); given != nullptr && given[0] != '\0') {
        address = given;
    }
    constexpr std::string_view kPath = "unix:path=";
    if (!address.starts_with(kPath)) return true;  // another transport: assume it is there
    std::string path(address.substr(kPath.size()));
    path = path.substr(0, path.find(','));
    return ::access(path.c_str(), F_OK) == 0;
}

std::string reason(int32_t code) {
    if (code == RegistrationError::kServiceNotRunning || code == RegistrationError::kUnknown) {
        if (!systemBusPresent()) return "the system bus is not running, so avahi-daemon cannot be reached";
        if (code == RegistrationError::kServiceNotRunning) return "avahi-daemon is not running";
        // avahi's DNS-SD library answers a daemon that is missing with its catch-all error.
        return "avahi-daemon is not running or refused the registration (DNS-SD error " + std::to_string(code) + ")";
    }
    return "DNSServiceRegister failed with error " + std::to_string(code);
}

}  // namespace

RegistrationError::RegistrationError(int32_t code) : Error(reason(code)), code_(code) {}

}  // namespace tarnix
