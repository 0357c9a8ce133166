// tarnixd: the print service.
#include <signal.h>

#include "service/startup.h"

int main(int argc, char** argv) {
    // SIGHUP, SIGTERM and SIGINT are blocked before anything else runs: a restart in place passes them on blocked,
    // and one that arrives before start-up has its thread waiting for them must stay pending rather than end the
    // process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    tarnix::runTarnixd(argc, argv);
}
