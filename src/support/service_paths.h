// The service's standard folders: state and logs, for the system service and for a per-user service.
#pragma once

#include <map>
#include <string>

namespace tarnix {

struct ServicePaths {
    enum class Platform { macOS, linux };

    // Folder paths as text. The per-user ones keep a leading "~", which whoever uses them replaces: the service
    // for the account it runs as, the control client with the home folder it is given.
    std::string systemState;
    std::string systemLogs;
    std::string userState;
    std::string userLogs;

    // The folders of a platform. On linux the user folders follow the XDG base directories: XDG_DATA_HOME (for
    // state) and XDG_STATE_HOME (for logs) when set to an absolute path, else ~/.local/share and ~/.local/state,
    // with "/tarnix" appended as text. macOS does not look at the environment.
    static ServicePaths standard(Platform platform, const std::map<std::string, std::string>& environment);

    // The platform of this build: linux.
    static constexpr Platform currentPlatform = Platform::linux;

    // standard() of this platform and the process environment, worked out once on first use. The environment
    // is read then; changes made to it later are not seen.
    static const ServicePaths& current();

    bool operator==(const ServicePaths&) const = default;
};

}  // namespace tarnix
