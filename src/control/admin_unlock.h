// Letting an administrator unlock the settings for someone who is not one. There is no authorization token one
// process can hand another and have verified here, so the grant is polkit's: the client asks polkit for the
// right for its own process (an administrator authenticates in the dialog polkit's agent shows), and the service
// asks polkit, without any dialog, whether the process at the other end of the control connection holds the
// right. What the client sends is only a request to look; its bytes are never taken as proof.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace tarnix {

class CommandRunner;

struct AdminUnlock {
    // The right's polkit action; the action file ships in dist/polkit.
    static constexpr std::string_view right = "org.tarnix.settings";
    static constexpr std::string_view prompt = "Tarnix wants to unlock its settings.";
    // The marker a client sends in a request's `authorization` to ask the service to look.
    static constexpr size_t externalFormLength = 32;

    // Who authorized, when known. polkit does not say which administrator authenticated, so this is absent and
    // the controller says "an administrator".
    std::optional<std::string> administrator;

    bool operator==(const AdminUnlock&) const = default;

    // The process a check is about: the caller's pid, its start time in clock ticks since boot (so that a
    // process that took over a used pid is not mistaken for the one that was authorized) and its uid as the
    // socket reported it.
    struct Subject {
        int32_t pid = 0;
        uint64_t start = 0;
        uint32_t uid = 0;
    };

    // Whether the request asks for a check at all: 32 bytes, not all zero. Anything else is not looked at.
    static bool asksForCheck(const Bytes& form);

    // Asks polkit, without interaction, whether `subject` holds the right. Absent on a refusal and on every
    // failure (no polkit, no answer within 10 s, a process that has gone or been replaced); never throws.
    static std::optional<AdminUnlock> verify(const Bytes& form, const Subject& subject, CommandRunner& runner);

    // The client's half: asks polkit for the right for this process, letting polkit's agent ask an
    // administrator. True when granted.
    static bool obtainForThisProcess(CommandRunner& runner);
    // The marker the client sends once it holds the right.
    static Bytes externalForm();
};

}  // namespace tarnix
