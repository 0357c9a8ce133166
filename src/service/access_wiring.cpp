// From the settings' `remoteAccess` object to the access gate's rules.
#include "service/access_wiring.h"

namespace tarnix {

AccessGate::Rules accessRules(const std::optional<RemoteAccessSettings>& settings) {
    if (!settings) return {};
    return {.policy = settings->policy(),
            .plainIPPOffLAN = settings->plainIPPOffLAN.value_or(false),
            .plainIPP = settings->plainIPP.value_or(true),
            .passwordHash = settings->passwordHash};
}

}  // namespace tarnix
