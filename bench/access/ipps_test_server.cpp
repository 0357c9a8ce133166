// Serves the test printer over IPPS on 127.0.0.1, with a certificate made as the service makes its own, until
// SIGTERM or SIGINT. Prints "port <n>" on its first line once it accepts connections.
//
//   ipps_test_server FOLDER
//
// FOLDER receives the certificate and the saved documents.
#include <signal.h>

#include <filesystem>
#include <iostream>

#include "access/tls_certificate.h"
#include "integration/test_server.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 2) {
        std::cerr << "usage: ipps_test_server FOLDER\n";
        return 2;
    }
    const fs::path folder = argv[1];
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const auto certificate = tarnix::TLSCertificate::ensure(folder / "tls", {"localhost", "127.0.0.1"});
    tarnix::testing_support::ServedPrinter served(folder / "saved", {.ipps = certificate});
    std::cout << "port " << served.server->port() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    served.server->stop();
    std::cerr << "ipps_test_server: " << served.server->requestCount() << " requests on "
              << served.server->connectionCount() << " connections\n";
    return 0;
}
