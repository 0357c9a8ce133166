// The administrator unlock, through polkit's pkcheck.
#include "control/admin_unlock.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "control/control_server.h"
#include "platform/command_runner.h"

namespace tarnix {

namespace {

constexpr const char* kCheck = "/usr/bin/pkcheck";
// A non-interactive check is a round trip to polkitd, about 20 ms; an interactive one waits for a person.
constexpr double kCheckSeconds = 10;
constexpr double kDialogSeconds = 300;

std::string processArgument(int32_t pid, uint64_t start, uint32_t uid) {
    return std::to_string(pid) + "," + std::to_string(start) + "," + std::to_string(uid);
}

}  // namespace

bool AdminUnlock::asksForCheck(const Bytes& form) {
    return form.size() == externalFormLength && std::any_of(form.begin(), form.end(), [](uint8_t b) { return b != 0; });
}

std::optional<AdminUnlock> AdminUnlock::verify(const Bytes& form, const Subject& subject, CommandRunner& runner) {
    if (!asksForCheck(form) || subject.pid <= 0 || subject.start == 0) return std::nullopt;
    try {
        // The uid is the one the socket reported: polkit believes the uid it is given.
        const CommandResult result = runner.run(
            kCheck, {"--action-id", std::string(right), "--process", processArgument(subject.pid, subject.start, subject.uid)},
            kCheckSeconds);
        if (result.status != 0) return std::nullopt;
        return AdminUnlock{};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool AdminUnlock::obtainForThisProcess(CommandRunner& runner) {
    const int32_t pid = ::getpid();
    const auto start = ControlPeer::processStartTime(pid);
    if (!start) return false;
    try {
        const CommandResult result =
            runner.run(kCheck,
                       {"--action-id", std::string(right), "--process", processArgument(pid, *start, ::getuid()),
                        "--allow-user-interaction"},
                       kDialogSeconds);
        return result.status == 0;
    } catch (const std::exception&) {
        return false;
    }
}

Bytes AdminUnlock::externalForm() {
    // Any 32 bytes that are not all zero ask for the check; these spell what they are for.
    const std::string_view marker = "tarnix: check my polkit right   ";
    return Bytes(marker.begin(), marker.end());
}

}  // namespace tarnix
