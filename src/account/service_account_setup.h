// Creating or repairing the system service's own account and group with the shadow tools (groupadd, useradd,
// usermod, userdel), run through a command runner: a system account without a home (/nonexistent), with the
// shell /usr/sbin/nologin, the full name "Tarnix" and a locked password.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/command_runner.h"

namespace tarnix {

class ServiceAccountSetup {
public:
    // The failure of one step, with the tool's status and output.
    class Failure : public Error {
    public:
        using Error::Error;
        const std::string& description() const noexcept { return message(); }
    };

    // Where the tools are; tests point them elsewhere.
    struct Tools {
        std::string groupadd = "/usr/sbin/groupadd";
        std::string useradd = "/usr/sbin/useradd";
        std::string usermod = "/usr/sbin/usermod";
        std::string userdel = "/usr/sbin/userdel";
    };

    static constexpr const char* kRealName = "Tarnix";
    static constexpr const char* kHome = "/nonexistent";
    static constexpr const char* kShell = "/usr/sbin/nologin";
    // Each tool gets this long; the account database may be locked by another tool for a while.
    static constexpr double kToolTimeout = 30;

    ServiceAccountSetup(std::string name, std::shared_ptr<CommandRunner> runner);
    ServiceAccountSetup(std::string name, std::shared_ptr<CommandRunner> runner, Tools tools);

    // Makes the group and the user when missing and repairs a user whose group, home, shell or full name are
    // off; one line per change ("made the _tarnix group (ID 998)", "made the _tarnix user (ID 998)", "repaired
    // the _tarnix user (ID 998)"). An existing user always gives the "repaired" line, also when it was right
    // already and no tool ran. A user record the tools cannot change is deleted and made again only when its
    // full name is "Tarnix", so that no other account is ever removed. Throws Failure, or the runner's error.
    std::vector<std::string> ensure();

    const std::string& name() const { return name_; }

private:
    void run(const std::string& tool, const std::vector<std::string>& arguments);
    uid_t makeUser(gid_t group);

    std::string name_;
    std::shared_ptr<CommandRunner> runner_;
    Tools tools_;
};

}  // namespace tarnix
