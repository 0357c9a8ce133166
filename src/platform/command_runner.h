// The one interface through which the service runs external programs, and what a run answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/follow_up_error.h"

namespace tarnix {

struct CommandResult {
    // The exit status; for a program ended by a signal, the signal's number.
    int32_t status = 0;
    // Standard output and standard error together, in the order the bytes arrived, as UTF-8 with
    // invalid bytes replaced, trimmed of white space at both ends.
    std::string output;

    bool operator==(const CommandResult&) const = default;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs the program at the full path `executable` with `arguments` passed as they are (no shell),
    // waiting at most `timeout` seconds. A non-zero exit status is no failure: it comes back in status.
    // Throws when the program cannot be started, and FollowUpError::timedOut when it outlives the time-out.
    virtual CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                              double timeout) = 0;

    // As run(), with the file at `input` as the program's standard input in place of the null device (a mail
    // transfer agent reads its message there). Runners that cannot do so throw FollowUpError::reported.
    virtual CommandResult runWithInput(const std::string& executable, const std::vector<std::string>& arguments,
                                       double timeout, const std::filesystem::path& input) {
        (void)executable, (void)arguments, (void)timeout, (void)input;
        throw FollowUpError::reported("this command runner cannot give a program its input");
    }
};

}  // namespace tarnix
