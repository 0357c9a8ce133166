// tarnixd: the print service.
#include <signal.h>

#include <string_view>

#include "rendering/render_helper.h"
#include "service/startup.h"

namespace {

// SIGHUP, SIGTERM and SIGINT are blocked before anything of the program runs: a restart in place passes them on
// blocked, and one that arrives before start-up has its thread waiting for them must stay pending rather than end
// the process. The program's own start is not the first code to run: the constructors of the libraries it links
// come before main, may take a while on a loaded machine, and may start threads of their own, which would take
// such a signal with its default action. The pre-initialisation array of the executable runs before every one of
// them, on the only thread there is.
void blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The render helper, this program started again in its hidden mode by a library constructor, is not the service:
// it keeps the mask and the actions it was spawned with, and ends by these signals as before.
void blockStopSignalsFirst(int argc, char** argv, char**) {
    const bool helper = argc >= 2 && argv != nullptr && argv[1] != nullptr &&
                        std::string_view(argv[1]) == tarnix::RenderHelper::kModeArgument;
    if (helper) return;
    blockStopSignals();
}

[[gnu::section(".preinit_array"), gnu::used]] void (*kBlockStopSignalsFirst)(int, char**, char**) =
    blockStopSignalsFirst;

}  // namespace

int main(int argc, char** argv) {
    // Again, should the loader have run no pre-initialisation: still before any thread of the program's own.
    blockStopSignals();
    tarnix::runTarnixd(argc, argv);
}
