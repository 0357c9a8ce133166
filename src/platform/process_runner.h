// Runs external programs as child processes, and keeps the process-wide set of running children so
// that the service can kill them all when it stops or restarts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_runner.h"

namespace tarnix {

// Each child starts without a shell, with every signal at its default disposition and none blocked (the
// service ignores SIGPIPE and catches SIGTERM; children must not inherit that), standard input from
// /dev/null, standard output and error into one pipe, no other descriptor of the service, and in a
// process group of its own: a time-out stops the child and every descendant that stayed in its group.
// Every child is reaped before its run returns. Any number of runs may proceed at once.
class ProcessRunner final : public CommandRunner {
public:
    static constexpr double kDefaultLingering = 5.0;

    // run(executable, arguments, timeout, kDefaultLingering).
    CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                      double timeout) override;

    // `lingering` is the longest wait, in seconds, for the output to end after the program itself has
    // ended (a descendant may keep the pipe open); the run then answers with what was read.
    // On a time-out the process group gets SIGTERM, after 2 seconds SIGKILL, and the run throws
    // FollowUpError::timedOut(<file name of executable>, <whole seconds of timeout>).
    // Throws std::filesystem::filesystem_error (with the executable as its path) when the launch fails.
    // With `input`, the program reads that file as its standard input instead of the null device; a file that
    // cannot be opened fails the launch the same way.
    CommandResult run(const std::string& executable, const std::vector<std::string>& arguments, double timeout,
                      double lingering, const std::optional<std::filesystem::path>& input = std::nullopt);

    // run(executable, arguments, timeout, kDefaultLingering, input).
    CommandResult runWithInput(const std::string& executable, const std::vector<std::string>& arguments,
                               double timeout, const std::filesystem::path& input) override;

    // Kills (SIGKILL) the process group of every child still registered. The children stay registered
    // until their runs return. Takes a lock: call it from a thread, not from inside a signal handler.
    static void terminateAll();

    // How many children are registered now.
    static size_t runningCount();
};

}  // namespace tarnix
