// The one interface through which the service runs external programs, and what a run answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
};

}  // namespace tarnix
