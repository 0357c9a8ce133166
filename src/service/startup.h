// The start-up of tarnixd: signals, the command line, the settings, the service objects, the banner and the
// accept loop of the plain listener.
#pragma once

namespace tarnix {

// Runs the service; never returns. Ends through SIGTERM (status 0), fail() (status 2) or a one-shot option
// (status 0).
[[noreturn]] void runTarnixd(int argc, char** argv);

}  // namespace tarnix
