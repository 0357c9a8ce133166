// Serves the test printer on 127.0.0.1 until SIGTERM or SIGINT arrives (or, with --stdin, until standard input
// closes). Prints "port <n>" on its first line once it accepts connections.
//
//   ipp_test_server [--port N] [--folder DIR] [--spool DIR] [--stdin]
//
// Documents printed to it are saved into DIR (default: a fresh folder below the system's temporary folder,
// removed at exit). With --spool, documents are spooled there and delivered on the printer's delivery queue.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <optional>
#include <string>
#include <thread>

#include "integration/test_server.h"

namespace {

void usage() {
    std::cerr << "usage: ipp_test_server [--port N] [--folder DIR] [--spool DIR] [--stdin]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    uint16_t port = 0;
    std::optional<fs::path> folder;
    std::optional<fs::path> spool;
    bool watchInput = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--port" && i + 1 < argc) {
            port = static_cast<uint16_t>(std::stoi(argv[++i]));
        } else if (argument == "--folder" && i + 1 < argc) {
            folder = argv[++i];
        } else if (argument == "--spool" && i + 1 < argc) {
            spool = argv[++i];
        } else if (argument == "--stdin") {
            watchInput = true;
        } else {
            usage();
        }
    }
    bool temporary = !folder;
    if (temporary) {
        folder = fs::temp_directory_path() /
                 ("tarnix-ipp-server-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device()()));
    }

    // SIGTERM and SIGINT end the wait below; SIGPIPE never kills the server (the streams use MSG_NOSIGNAL,
    // this is for anything else).
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    {
        tarnix::testing_support::ServedPrinter served(*folder, {.port = port}, spool);
        std::cout << "port " << served.server->port() << std::endl;
        if (watchInput) {
            // The end of standard input becomes SIGTERM, so a parent that dies takes the server along.
            std::thread([] {
                char buffer[256];
                while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
                }
                ::kill(::getpid(), SIGTERM);
            }).detach();
        }
        int received = 0;
        sigwait(&signals, &received);
        served.server->stop();
        std::cerr << "ipp_test_server: " << served.server->requestCount() << " requests on "
                  << served.server->connectionCount() << " connections\n";
    }
    if (temporary) {
        std::error_code ignored;
        fs::remove_all(*folder, ignored);
    }
    return 0;
}
