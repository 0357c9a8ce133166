// Serves one shared printer on 127.0.0.1 whose documents go to a CUPS queue, until standard input closes.
// Prints "port <n>" once it accepts connections. Each document is forwarded inside its own Print-Job request,
// so a job answered is a job CUPS has taken.
//
//   shared_printer_server CUPS_SOCKET QUEUE
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "cups/cups_destination.h"
#include "integration/test_server.h"
#include "printer/job_log.h"
#include "printer/printer_router.h"
#include "printer/virtual_printer.h"

int main(int argc, char** argv) {
    using namespace tarnix;
    if (argc != 3) {
        std::cerr << "usage: shared_printer_server CUPS_SOCKET QUEUE\n";
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const CUPSClient cups(IPPEndpoint::unixSocket(argv[1]), "bench");
    CUPSQueue queue;
    for (auto& listed : cups.queues()) {
        if (listed.name == argv[2]) queue = listed;
    }
    if (queue.name.empty()) {
        std::cerr << "shared_printer_server: no queue " << argv[2] << "\n";
        return 1;
    }
    auto destination = std::make_shared<CUPSDestination>(cups, queue);
    auto log = std::make_shared<JobLog>(std::nullopt);
    auto router = std::make_shared<PrinterRouter>();
    auto served = router;
    testing_support::TestServer server(
        [served](const HTTPRequest& request, const std::string& remote) { return served->respond(request, remote); },
        {});
    auto printer = std::make_shared<VirtualPrinter>(
        testing_support::servedPrinterConfiguration(0), destination, log,
        VirtualPrinter::Options{.fallbackHostAndPort = "127.0.0.1:" + std::to_string(server.port())});
    router->add(printer);
    std::cout << "port " << server.port() << std::endl;
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    server.stop();
    return 0;
}
