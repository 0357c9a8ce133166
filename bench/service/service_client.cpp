// The client side of the service benchmarks, the same for tarnixd and for cupsd:
//
//   service_client print --port P --path /ipp/print --file DOC.pdf [--host H] [--connections C] [--jobs N]
//                  [--user U] [--name PREFIX]
//       N Print-Job requests of the same PDF over C kept-alive connections (each takes the next job when its
//       last one is answered); every answer must be HTTP 200 with a successful IPP status. Prints
//       "jobs N seconds S" once every job is accepted.
//   service_client idle --port P --path /ipp/print [--host H] [--connections C]
//       Opens one connection and asks Get-Printer-Attributes on it, prints "open 1" and waits for a line on
//       standard input; then does the same on C - 1 more connections, prints "open C", waits for another line
//       and ends. Every connection stays open (kept alive) meanwhile.
//   service_client ready --port P --path /ipp/print [--host H] [--timeout S]
//       Asks Get-Printer-Attributes until it is answered successfully (status 0) or S seconds have passed (1).
//   service_client first-answer --port P --path /ipp/print [--host H] [--timeout S] -- COMMAND ARGS...
//       Starts COMMAND, then asks Get-Printer-Attributes again and again until the first successful answer;
//       prints "seconds S" (from the start of COMMAND) and stops COMMAND with SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire/http_reader.h"
#include "wire/ipp_codec.h"
#include "wire/ipp_message.h"
#include "wire/socket_stream.h"

namespace {

using namespace tarnix;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode;
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string path = "/ipp/print";
    std::string file;
    int connections = 1;
    int jobs = 1;
    std::string user = "phone";
    std::string name = "bench";
    double timeout = 30;
    std::vector<std::string> command;
};

[[noreturn]] void usage() {
    std::cerr << "usage: service_client print|idle|ready|first-answer --port P [--host H] [--path P] [--file F]\n"
                 "       [--connections C] [--jobs N] [--user U] [--name PREFIX] [--timeout S] [-- COMMAND...]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    if (argc < 2) usage();
    Options options;
    options.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--") {
            options.command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc) usage();
        const std::string value = argv[++i];
        if (argument == "--host") options.host = value;
        else if (argument == "--port") options.port = static_cast<uint16_t>(std::stoi(value));
        else if (argument == "--path") options.path = value;
        else if (argument == "--file") options.file = value;
        else if (argument == "--connections") options.connections = std::stoi(value);
        else if (argument == "--jobs") options.jobs = std::stoi(value);
        else if (argument == "--user") options.user = value;
        else if (argument == "--name") options.name = value;
        else if (argument == "--timeout") options.timeout = std::stod(value);
        else usage();
    }
    if (options.port == 0 || options.connections < 1 || options.jobs < 1) usage();
    return options;
}

// One HTTP request: Print-Job with the document when `jobName` is given, else Get-Printer-Attributes.
Bytes request(const Options& options, const std::optional<std::string>& jobName, const Bytes& document) {
    const std::string authority = options.host + ":" + std::to_string(options.port);
    IPPMessage message;
    message.majorVersion = 2;
    message.code = jobName ? 0x0002 : 0x000B;
    message.requestID = 1;
    std::vector<IPPAttribute> attributes{
        IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
        IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")),
        IPPAttribute("printer-uri", IPPValue::uri("ipp://" + authority + options.path)),
        IPPAttribute("requesting-user-name", IPPValue::name(options.user))};
    if (jobName) {
        attributes.emplace_back("job-name", IPPValue::name(*jobName));
        attributes.emplace_back("document-format", IPPValue::mimeMediaType("application/pdf"));
    }
    message.groups.emplace_back(IPPGroupTag::operation, std::move(attributes));
    Bytes body = IPPEncoder::encode(message);
    body.insert(body.end(), document.begin(), document.end());
    const std::string head = "POST " + options.path + " HTTP/1.1\r\nHost: " + authority +
                             "\r\nContent-Type: application/ipp\r\nUser-Agent: service_client\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    Bytes bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Sends and checks: HTTP 200 and an IPP status below 0x0100 (the successful ones).
void ask(ByteStream& stream, HTTPRequestReader& reader, const Bytes& bytes) {
    stream.write(bytes);
    const HTTPRequestReader::Response response = reader.nextResponse();
    if (response.status != 200) throw std::runtime_error("HTTP status " + std::to_string(response.status));
    if (response.body.size() < 8 || response.body[2] != 0) throw std::runtime_error("IPP answer is not successful");
}

struct Connection {
    std::shared_ptr<SocketStream> stream;
    std::unique_ptr<HTTPRequestReader> reader;
};

Connection open(const Options& options) {
    Connection connection;
    connection.stream = SocketStream::connect(options.host, options.port, 120, 10);
    connection.reader = std::make_unique<HTTPRequestReader>(connection.stream, int64_t{64} << 20);
    return connection;
}

int print(const Options& options) {
    std::ifstream in(options.file, std::ios::binary);
    const Bytes document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (document.empty()) throw std::runtime_error("cannot read " + options.file);
    std::atomic<int> next{0};
    std::mutex failureLock;
    std::string failure;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < options.connections; ++c) {
        threads.emplace_back([&] {
            try {
                Connection connection = open(options);
                for (int job; (job = next++) < options.jobs;) {
                    ask(*connection.stream, *connection.reader,
                        request(options, options.name + "-" + std::to_string(job), document));
                }
            } catch (const std::exception& error) {
                std::lock_guard guard(failureLock);
                if (failure.empty()) failure = error.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    std::cout << "jobs " << options.jobs << " seconds " << std::chrono::duration<double>(Clock::now() - start).count()
              << std::endl;
    return 0;
}

int idle(const Options& options) {
    const Bytes query = request(options, std::nullopt, {});
    std::vector<Connection> connections;
    std::string line;
    for (int round = 0; round < 2; ++round) {
        const int wanted = round == 0 ? 1 : options.connections;
        while (static_cast<int>(connections.size()) < wanted) {
            connections.push_back(open(options));
            ask(*connections.back().stream, *connections.back().reader, query);
        }
        std::cout << "open " << connections.size() << std::endl;
        if (!std::getline(std::cin, line)) break;
    }
    return 0;
}

int ready(const Options& options) {
    const Bytes query = request(options, std::nullopt, {});
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::duration<double>(options.timeout)) {
        try {
            Connection connection = open(options);
            ask(*connection.stream, *connection.reader, query);
            return 0;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::cerr << "service_client: no answer on port " << options.port << "\n";
    return 1;
}

int firstAnswer(const Options& options) {
    if (options.command.empty()) usage();
    const Bytes query = request(options, std::nullopt, {});
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (const auto& argument : options.command) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    std::optional<double> seconds;
    while (!seconds && Clock::now() - start < std::chrono::duration<double>(options.timeout)) {
        try {
            Connection connection = open(options);
            ask(*connection.stream, *connection.reader, query);
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        } catch (const std::exception&) {
            if (::waitpid(child, nullptr, WNOHANG) == child) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    if (!seconds) throw std::runtime_error("no answer from " + options.command.front());
    std::cout << "seconds " << *seconds << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    try {
        if (options.mode == "print") return print(options);
        if (options.mode == "idle") return idle(options);
        if (options.mode == "ready") return ready(options);
        if (options.mode == "first-answer") return firstAnswer(options);
    } catch (const std::exception& error) {
        std::cerr << "service_client: " << error.what() << "\n";
        return 1;
    }
    usage();
}
