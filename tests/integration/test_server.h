// A stand-in for the daemon's plain listener: the printer router with one printer behind a loopback HTTP/1.1
// server, one thread per connection with keep-alive, and a destination that saves every document it receives
// into a folder. The
// integration tests point real IPP clients at it; the IPP benchmark serves it from its own small binary.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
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
#include "wire/http_message.h"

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

// Serves HTTP/1.1 on 127.0.0.1 at a port of the system's choosing until stop() or destruction. Each accepted
// connection gets its own thread, which reads requests with HTTPRequestReader, hands each to the handler and
// writes the answer, for as long as the client keeps the connection alive.
class TestServer final {
public:
    using Handler = std::function<HTTPResponse(const HTTPRequest& request, const std::string& remoteAddress)>;

    // Bodies above this are answered 413 and the connection is closed.
    static constexpr int64_t kDefaultMaxBodySize = int64_t{256} << 20;
    // A kept-alive connection idle for this many seconds is closed.
    static constexpr int kReceiveTimeout = 30;

    struct Options {
        // 0 lets the system choose.
        uint16_t port = 0;
        int64_t maxBodySize = kDefaultMaxBodySize;
        // Keep the method, target and headers of every request, for tests that check how clients send.
        bool recordRequests = false;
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

    uint16_t port() const { return port_; }
    // Requests answered so far, over all connections.
    uint64_t requestCount() const { return requests_.load(); }
    // Connections accepted so far.
    uint64_t connectionCount() const { return connectionsAccepted_.load(); }

    // The requests recorded so far, in the order they were answered (empty unless recordRequests).
    std::vector<Recorded> recorded() const;

    // Stops accepting, shuts every open connection down and waits for the connection threads. Idempotent.
    void stop();

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(Connection& connection, const std::string& remoteAddress);
    // Joins the threads of connections that have ended; caller holds lock_.
    void reapFinished();

    const Handler handler_;
    const Options options_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> connectionsAccepted_{0};
    std::thread acceptor_;
    std::mutex lock_;  // guards connections_ (the list, and each fd while it is shut down or closed)
    std::list<Connection> connections_;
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

    // "ipp://127.0.0.1:<port>/ipp/print".
    std::string uri() const;
};

// The configuration ServedPrinter offers.
PrinterConfiguration servedPrinterConfiguration(uint16_t port);

}  // namespace tarnix::testing_support
