// The loopback printer server of the integration tests and the IPP benchmark.
#include "integration/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "wire/http_reader.h"
#include "wire/socket_stream.h"

namespace tarnix::testing_support {

namespace fs = std::filesystem;

// --- FolderDestination ---

FolderDestination::FolderDestination(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
}

Delivery FolderDestination::deliver(const ReceivedDocument& document) {
    fs::path file = folder_ / ("job-" + std::to_string(document.jobID) + "-" +
                               std::to_string(document.documentNumber) + "." +
                               DocumentFormat::fileExtension(document.format));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(document.data.data()),
                  static_cast<std::streamsize>(document.data.size()));
        if (!out) throw std::runtime_error("Could not write " + file.string() + ".");
    }
    Saved saved{.document = document, .file = file, .size = document.data.size()};
    saved.document.data.clear();
    {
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

TestServer::TestServer(Handler handler, Options options) : handler_(std::move(handler)), options_(options) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw SocketError::system("socket", errno);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options_.port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(listener_);
        throw SocketError::system("bind", error);
    }
    if (::listen(listener_, 128) != 0) {
        int error = errno;
        ::close(listener_);
        throw SocketError::system("listen", error);
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
    if (stopping_.exchange(true)) return;
    // shutdown() wakes the accept; the descriptor is closed only once the acceptor has gone.
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::list<Connection> connections;
    {
        std::lock_guard guard(lock_);
        for (auto& connection : connections_) {
            if (!connection.done) ::shutdown(connection.fd, SHUT_RDWR);
        }
        connections.splice(connections.end(), connections_);
    }
    for (auto& connection : connections) connection.thread.join();
}

std::vector<TestServer::Recorded> TestServer::recorded() const {
    std::lock_guard guard(recordedLock_);
    return recorded_;
}

void TestServer::acceptLoop() {
    while (!stopping_) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::string remoteAddress = text;
        ++connectionsAccepted_;
        std::lock_guard guard(lock_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        reapFinished();
        Connection& connection = connections_.emplace_back();
        connection.fd = fd;
        connection.thread = std::thread([this, &connection, remoteAddress] { serve(connection, remoteAddress); });
    }
}

void TestServer::reapFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done) {
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void TestServer::serve(Connection& connection, const std::string& remoteAddress) {
    // The stream owns the descriptor and closes it when this thread lets go of it; stop() only shuts it down,
    // under the lock and while `done` is false, so it never touches a closed (or reused) descriptor.
    auto stream = std::make_shared<SocketStream>(connection.fd, kReceiveTimeout);
    try {
        HTTPRequestReader reader(stream, options_.maxBodySize);
        while (!stopping_) {
            std::optional<HTTPRequest> request;
            try {
                request = reader.next();
            } catch (const HTTPError& error) {
                // What the daemon's connection loop answers: 413 for a body beyond the limit, 400 for the rest.
                HTTPResponse answer = error.kind() == HTTPError::Kind::bodyTooLarge
                                          ? HTTPResponse::text(413, "Payload Too Large", "Request body too large.\n")
                                          : HTTPResponse::text(400, "Bad Request", std::string(error.what()) + "\n");
                stream->write(answer.serialized(false));
                break;
            }
            if (!request) break;
            bool keepAlive = request->keepAlive();
            if (options_.recordRequests) {
                std::lock_guard guard(recordedLock_);
                recorded_.push_back(Recorded{.method = request->method,
                                             .target = request->target,
                                             .headers = request->headers,
                                             .bodySize = request->body.size()});
            }
            HTTPResponse response = handler_(*request, remoteAddress);
            ++requests_;
            stream->write(response.serialized(keepAlive));
            if (!keepAlive) break;
        }
    } catch (const std::exception&) {
        // The client went away mid-request, or stop() shut the connection down: nothing left to answer.
    }
    std::lock_guard guard(lock_);
    connection.done = true;
    stream.reset();
}

// --- ServedPrinter ---

PrinterConfiguration servedPrinterConfiguration(uint16_t port) {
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
    return "ipp://127.0.0.1:" + std::to_string(server->port()) + "/" + kResourcePath;
}

}  // namespace tarnix::testing_support
