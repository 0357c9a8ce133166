// The loopback printer server of the integration tests and the IPP benchmark.
#include "integration/test_server.h"

#include <fstream>
#include <stdexcept>
#include <utility>

namespace tarnix::testing_support {

namespace fs = std::filesystem;

// --- FolderDestination ---

FolderDestination::FolderDestination(fs::path folder) : folder_(std::move(folder)) {
    // Missing parent folders are created too, and a folder that already exists is accepted.
    fs::create_directories(folder_);
}

// The file name comes only from job id, document number and format: job 7, document 1 as a PDF
// gives "job-7-1." plus the extension. Delivering the same three again truncates the earlier file,
// yet adds a second entry to saved_.
Delivery FolderDestination::deliver(const ReceivedDocument& document) {
    fs::path file = folder_ / ("job-" + std::to_string(document.jobID) + "-" +
                               std::to_string(document.documentNumber) + "." +
                               DocumentFormat::fileExtension(document.format));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(document.data.data()),
                  static_cast<std::streamsize>(document.data.size()));
        // Throwing here leaves saved_ without an entry for the failed document.
        if (!out) throw std::runtime_error("Could not write " + file.string() + ".");
    }
    Saved saved{.document = document, .file = file, .size = document.data.size()};
    // Dropping the bytes from the copy keeps the record small; the size was taken from the
    // original just before.
    saved.document.data.reset();
    {
        // Held only for the append, so concurrent deliveries can write their files in parallel.
        std::lock_guard guard(lock_);
        saved_.push_back(std::move(saved));
    }
    return Delivery{.files = {file}, .notes = {}};
}

std::vector<FolderDestination::Saved> FolderDestination::saved() const {
    std::lock_guard guard(lock_);
    return saved_;
}

// --- TestServer ---

TestServer::TestServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options), server_(options.port, SocketServer::Bind::loopback) {
    context_.maxDocumentBytes = options_.maxDocumentBytes;
    // Captures this, so the serving threads must have ended before the members go away; the
    // destructor sees to that through stop().
    context_.respond = [this](const HTTPRequest& request, const std::string& remoteAddress) {
        return answer(request, remoteAddress);
    };
    if (options_.ipps) {
        tls_ = std::make_unique<TLSServer>(options.port, *options_.ipps, TLSCertificate::kDefaultBundlePassphrase,
                                           SocketServer::Bind::loopback);
        tls_->start();
        // Started in the constructor body, when every member is initialised and context_ is filled
        // in, because requests may arrive at once.
        acceptor_ = std::thread([this] { tls_->run(context_); });
        return;
    }
    server_.start();
    acceptor_ = std::thread([this] {
        server_.run([this](const std::shared_ptr<ByteStream>& stream, const std::string& remote) {
            serve(stream, remote, false, context_);
        });
    });
}

TestServer::~TestServer() { stop(); }

// The listeners are stopped before the join, since the acceptor thread ends only when its run()
// returns. After a first call the thread is no longer joinable, so a repeat skips the join.
void TestServer::stop() {
    if (tls_) tls_->stop();
    server_.stop();
    if (acceptor_.joinable()) acceptor_.join();
}

std::vector<TestServer::Recorded> TestServer::recorded() const {
    std::lock_guard guard(recordedLock_);
    return recorded_;
}

// Runs on the connection threads. The request is recorded before the handler and counted after it,
// so one whose handler throws is recorded but not counted. The lock is released before the handler
// runs, so slow requests don't hold up others.
HTTPResponse TestServer::answer(const HTTPRequest& request, const std::string& remoteAddress) {
    if (options_.recordRequests) {
        std::lock_guard guard(recordedLock_);
        recorded_.push_back(Recorded{.method = request.method,
                                     .target = request.target,
                                     .headers = request.headers,
                                     .bodySize = request.body.size()});
    }
    HTTPResponse response = handler_(request, remoteAddress);
    ++requests_;
    return response;
}

// --- ServedPrinter ---

PrinterConfiguration servedPrinterConfiguration(uint16_t port) {
    // The UUID is fixed, so the printer keeps one identity across runs; the literal must stay
    // parseable because the result is dereferenced unchecked.
    return PrinterConfiguration("Tarnix Test Printer", *UUID::parse("5C1A3B9E-2F4D-4E6A-9B7C-1D2E3F405162"),
                                "Test bench", "Tarnix Test Printer", ServedPrinter::kResourcePath, port,
                                {"application/pdf", "image/urf", "image/pwg-raster", "image/jpeg"},
                                MediaSize::standard, "iso_a4_210x297mm", {0, 635}, 635, true, 300);
}

ServedPrinter::ServedPrinter(const fs::path& folder, TestServer::Options options, std::optional<fs::path> spool) {
    destination = std::make_shared<FolderDestination>(folder);
    log = std::make_shared<JobLog>(std::nullopt);
    router = std::make_shared<PrinterRouter>();
    auto served = router;
    server = std::make_unique<TestServer>(
        [served](const HTTPRequest& request, const std::string& remoteAddress) {
            return served->respond(request, remoteAddress);
        },
        options);
    // Made once the server's port is known; until add() no request can reach it.
    printer = std::make_shared<VirtualPrinter>(
        servedPrinterConfiguration(options.port), destination, log,
        VirtualPrinter::Options{.fallbackHostAndPort = "127.0.0.1:" + std::to_string(server->port()),
                                .spool = std::move(spool)});
    router->add(printer);
}

std::string ServedPrinter::uri() const {
    return std::string(server->secure() ? "ipps" : "ipp") + "://127.0.0.1:" + std::to_string(server->port()) + "/" +
           kResourcePath;
}

}  // namespace tarnix::testing_support
