// The access gate's rules as the settings file gives them.
#pragma once

#include <optional>

#include "access/access_gate.h"
#include "settings/remote_access_settings.h"

namespace tarnix {

// Every figure from the settings where given there, else its default; no `remoteAccess` object: every default.
AccessGate::Rules accessRules(const std::optional<RemoteAccessSettings>& settings);

}  // namespace tarnix
