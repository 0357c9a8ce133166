// The service's own listener and connection serving, on loopback, in front of one printer: what the integration
// tests point real IPP clients at and what the IPP benchmark serves from its own small binary. Besides the
// printer it adds only a destination that saves every document into a folder and a record of the requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "printer/destination.h"
#include "printer/printer_router.h"
#include "printer/virtual_printer.h"
#include "service/connection_serving.h"
#include "service/tls_server.h"
#include "wire/http_message.h"
#include "wire/socket_server.h"

namespace tarnix::testing_support {

// Writes each document to "<folder>/job-<job id>-<document number>.<extension>" and remembers what it saved.
// Safe for concurrent deliveries: every document gets its own file.
class FolderDestination final : public Destination {
public:
    struct Saved {
        ReceivedDocument document;  // without its bytes
        std::filesystem::path file;
        size_t size = 0;
    };

    explicit FolderDestination(std::filesystem::path folder);

    Delivery deliver(const ReceivedDocument& document) override;

    const std::filesystem::path& folder() const { return folder_; }
    std::vector<Saved> saved() const;

private:
    const std::filesystem::path folder_;
    mutable std::mutex lock_;  // guards saved_
    std::vector<Saved> saved_;
};

// Serves HTTP/1.1 on 127.0.0.1 at a port of the system's choosing until stop() or destruction, through the
// service's SocketServer and serve(): one thread per connection, keep-alive, the refusals before IPP.
class TestServer final {
public:
    using Handler = std::function<HTTPResponse(const HTTPRequest& request, const std::string& remoteAddress)>;

    struct Options {
        // 0 lets the system choose.
        uint16_t port = 0;
        // Requests with a larger document are answered 413 and the connection is closed.
        int64_t maxDocumentBytes = ServingContext::kDefaultMaxDocumentBytes;
        // Keep the method, target and headers of every request, for tests that check how clients send.
        bool recordRequests = false;
        // Serve IPPS with this certificate (made with TLSCertificate::ensure) instead of plain HTTP.
        std::optional<TLSCertificate> ipps = std::nullopt;
    };

    // A request as recorded, without its body.
    struct Recorded {
        std::string method;
        std::string target;
        HTTPHeaders headers;
        size_t bodySize = 0;
    };

    // Binds and starts accepting at once; throws SocketError when the listener cannot be made.
    TestServer(Handler handler, Options options);
    ~TestServer();

    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const { return tls_ ? tls_->port() : server_.port(); }
    // Whether it serves IPPS.
    bool secure() const { return tls_ != nullptr; }
    // Requests answered so far, over all connections.
    uint64_t requestCount() const { return requests_.load(); }
    // Connections accepted so far.
    uint64_t connectionCount() const { return tls_ ? tls_->connectionsAccepted() : server_.connectionsAccepted(); }

    // The requests recorded so far, in the order they were answered (empty unless recordRequests).
    std::vector<Recorded> recorded() const;

    // Stops accepting, ends every open connection and waits for their threads. Idempotent.
    void stop();

private:
    HTTPResponse answer(const HTTPRequest& request, const std::string& remoteAddress);

    const Handler handler_;
    const Options options_;
    ServingContext context_;
    SocketServer server_;
    std::unique_ptr<TLSServer> tls_;
    std::thread acceptor_;
    std::atomic<uint64_t> requests_{0};
    mutable std::mutex recordedLock_;  // guards recorded_
    std::vector<Recorded> recorded_;
};

// One printer as the IPP tests and the benchmark serve it: "Tarnix Test Printer" at ipp/print, a colour
// printer of PDF, Apple raster, PWG raster and JPEG at 300 dpi with the standard media, delivering each
// document inside its request to a FolderDestination. Requests reach it through the router, as in the daemon.
struct ServedPrinter {
    std::shared_ptr<FolderDestination> destination;
    std::shared_ptr<JobLog> log;
    std::shared_ptr<VirtualPrinter> printer;
    std::shared_ptr<PrinterRouter> router;
    std::unique_ptr<TestServer> server;

    static constexpr const char* kResourcePath = "ipp/print";

    // `folder` receives the saved documents. With a `spool` folder documents are written there and delivered
    // on the printer's delivery queue, as the daemon's printers do; without one, inside their request.
    explicit ServedPrinter(const std::filesystem::path& folder, TestServer::Options options = {},
                           std::optional<std::filesystem::path> spool = std::nullopt);

    // "ipp://127.0.0.1:<port>/ipp/print", or ipps:// when it serves IPPS.
    std::string uri() const;
};

// The configuration ServedPrinter offers.
PrinterConfiguration servedPrinterConfiguration(uint16_t port);

}  // namespace tarnix::testing_support
