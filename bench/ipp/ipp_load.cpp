// Load generator for IPP and IPPS servers: C connections, each sending the same Get-Printer-Attributes request
// N times, one after the other (the next request goes out once the answer is in). Kept alive (the request rate)
// or with --new-connection a new connection for every request; with --tls a full TLS handshake each time (the
// handshake rate: no session is resumed). Certificates are accepted unchecked: the benchmarks measure servers
// that present self-signed ones. Every answer must be HTTP 200 with IPP status successful-ok; anything else
// stops the run with an error.
//
//   ipp_load --port P [--host 127.0.0.1] [--path /ipp/print] [--connections C] [--requests N]
//            [--warmup W] [--requested NAME,NAME,...] [--tls] [--new-connection]
//
// Prints one line: connections, requests, seconds, requests per second and answer size.
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/tls_stream.h"
#include "wire/http_reader.h"
#include "wire/ipp_codec.h"
#include "wire/ipp_message.h"
#include "wire/socket_stream.h"

namespace {

using namespace tarnix;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string path = "/ipp/print";
    int connections = 1;
    int requests = 10000;
    int warmup = 200;
    std::vector<std::string> requested;
    bool tls = false;
    bool newConnection = false;
};

[[noreturn]] void usage() {
    std::cerr << "usage: ipp_load --port P [--host H] [--path /ipp/print] [--connections C] [--requests N]\n"
                 "                [--warmup W] [--requested NAME,NAME,...] [--tls] [--new-connection]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--tls") {
            options.tls = true;
            continue;
        }
        if (argument == "--new-connection") {
            options.newConnection = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        std::string value = argv[++i];
        if (argument == "--host") {
            options.host = value;
        } else if (argument == "--port") {
            options.port = static_cast<uint16_t>(std::stoi(value));
        } else if (argument == "--path") {
            options.path = value;
        } else if (argument == "--connections") {
            options.connections = std::stoi(value);
        } else if (argument == "--requests") {
            options.requests = std::stoi(value);
        } else if (argument == "--warmup") {
            options.warmup = std::stoi(value);
        } else if (argument == "--requested") {
            std::stringstream list(value);
            for (std::string name; std::getline(list, name, ',');) {
                if (!name.empty()) options.requested.push_back(name);
            }
        } else {
            usage();
        }
    }
    if (options.port == 0 || options.connections < 1 || options.requests < 1 || options.warmup < 0) usage();
    return options;
}

// The HTTP request with its encoded IPP body; every request of a connection is these same bytes.
Bytes buildRequest(const Options& options) {
    std::string authority = options.host + ":" + std::to_string(options.port);
    IPPMessage message;
    message.majorVersion = 2;
    message.minorVersion = 0;
    message.code = IPPOperation(IPPOperation::getPrinterAttributes).rawValue();
    message.requestID = 1;
    std::vector<IPPAttribute> attributes{
        IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
        IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")),
        IPPAttribute("printer-uri", IPPValue::uri((options.tls ? "ipps://" : "ipp://") + authority + options.path)),
        IPPAttribute("requesting-user-name", IPPValue::name("bench"))};
    if (!options.requested.empty()) {
        std::vector<IPPValue> names;
        for (const auto& name : options.requested) names.push_back(IPPValue::keyword(name));
        attributes.emplace_back("requested-attributes", std::move(names));
    }
    message.groups.emplace_back(IPPGroupTag::operation, std::move(attributes));
    Bytes body = IPPEncoder::encode(message);

    std::string head = "POST " + options.path + " HTTP/1.1\r\nHost: " + authority +
                       "\r\nContent-Type: application/ipp\r\nUser-Agent: ipp_load\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    Bytes request(head.begin(), head.end());
    request.insert(request.end(), body.begin(), body.end());
    return request;
}

// Sends the request and checks the answer; returns the answer's body size.
size_t exchange(ByteStream& stream, HTTPRequestReader& reader, const Bytes& request) {
    stream.write(request);
    HTTPRequestReader::Response response = reader.nextResponse();
    if (response.status != 200) throw std::runtime_error("HTTP status " + std::to_string(response.status));
    // Version (2 bytes), then the status code: 0x0000 successful-ok.
    if (response.body.size() < 8 || response.body[2] != 0 || response.body[3] != 0) {
        throw std::runtime_error("IPP answer is not successful-ok");
    }
    return response.body.size();
}

// A connection to the server; over TLS with its certificate taken as it is.
std::shared_ptr<ByteStream> connect(const Options& options, const std::shared_ptr<TLSContext>& context) {
    if (!options.tls) return SocketStream::connect(options.host, options.port, 30, 10);
    return TLSStream::connect(options.host, options.port, options.host, 30, 10,
                              [](const PresentedCertificate&) { return true; }, context);
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    const Bytes request = buildRequest(options);
    const auto context = options.tls ? TLSContext::client() : nullptr;

    std::atomic<size_t> answerSize{0};
    std::mutex failureLock;
    std::string failure;
    std::chrono::steady_clock::time_point start;
    // Every connection is open and warmed up before the clock starts; the completion step reads the clock.
    std::barrier ready(options.connections, [&start]() noexcept { start = std::chrono::steady_clock::now(); });

    std::vector<std::thread> threads;
    for (int c = 0; c < options.connections; ++c) {
        threads.emplace_back([&] {
            bool arrived = false;
            try {
                auto stream = connect(options, context);
                auto reader = std::make_unique<HTTPRequestReader>(stream, int64_t{64} << 20);
                for (int i = 0; i < options.warmup; ++i) exchange(*stream, *reader, request);
                arrived = true;
                ready.arrive_and_wait();
                size_t size = 0;
                for (int i = 0; i < options.requests; ++i) {
                    if (options.newConnection) {
                        stream->close();
                        stream = connect(options, context);
                        reader = std::make_unique<HTTPRequestReader>(stream, int64_t{64} << 20);
                    }
                    size = exchange(*stream, *reader, request);
                }
                answerSize = size;
            } catch (const std::exception& error) {
                {
                    std::lock_guard guard(failureLock);
                    if (failure.empty()) failure = error.what();
                }
                if (!arrived) ready.arrive_and_drop();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto end = std::chrono::steady_clock::now();
    if (!failure.empty()) {
        std::cerr << "ipp_load: " << failure << "\n";
        return 1;
    }
    double seconds = std::chrono::duration<double>(end - start).count();
    double total = static_cast<double>(options.requests) * options.connections;
    std::cout << "connections " << options.connections << " requests " << static_cast<int64_t>(total)
              << " seconds " << seconds << " rps " << static_cast<int64_t>(total / seconds) << " answer-bytes "
              << answerSize.load() << std::endl;
    return 0;
}
