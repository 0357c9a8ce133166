// The real tarnixd restarting in place (SIGHUP) under traffic, and stopped (SIGTERM, SIGINT) while it starts, in
// network namespaces of the test's own: every request sent across a restart gets an HTTP answer, none is reset or
// refused, every accepted document is saved once, and a stop at any moment of the start is the orderly one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/tls_stream.h"
#include "common/bytes.h"
#include "testkit/file_contents.h"
#include "testkit/ipp_requests.h"
#include "testkit/network_namespace.h"
#include "testkit/pdf_builder.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"
#include "wire/http_reader.h"
#include "wire/socket_stream.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Daemon = test::Tarnixd;
using test::NetworkNamespace;
using test::TempDir;

constexpr const char* kServerAddress = "10.79.0.1";
constexpr const char* kClientAddress = "10.79.0.2";
constexpr uint16_t kPort = 8631;  // inside the test's own namespace no one else listens; IPPS on the next
constexpr uint16_t kPrintJob = 0x0002;
// Restarts in one run of the test; TARNIX_TEST_RESTART_ROUNDS asks for more (the soak in bench/restart).
constexpr int kRounds = 3;
// How often a new client arrives.
constexpr auto kArrivals = 50ms;

// A PDF of about `size` bytes: one page with `marker`, whose contents end in a comment that pads them.
Bytes paddedPDF(const std::string& marker, size_t size) {
    return test::buildPDF({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        test::streamBody("BT /F1 24 Tf 72 700 Td (" + marker + ") Tj ET\n%" + std::string(size, 'p')),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    });
}

// The IPP body of a Print-Job of a PDF named `jobName`.
Bytes printJobBody(const std::string& jobName, size_t size) {
    const std::string url = std::string("ipp://") + kServerAddress + "/ipp/print";
    return test::ippBody(test::ippRequest(kPrintJob, url, "tester", test::pdfJobAttributes(jobName)),
                         paddedPDF(jobName, size));
}

std::string head(bool chunked, size_t length, bool expectContinue) {
    return std::string("POST /ipp/print HTTP/1.1\r\nHost: ") + kServerAddress +
           "\r\nContent-Type: application/ipp\r\n" + (expectContinue ? "Expect: 100-continue\r\n" : "") +
           (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                    : "Content-Length: " + std::to_string(length) + "\r\n") +
           "\r\n";
}

// A connection from a LAN namespace to the service's address there, plain or over TLS (any certificate); null
// when it could not be made.
std::shared_ptr<ByteStream> connect(const NetworkNamespace& lan, const std::string& server, bool secure) {
    if (!secure) {
        const int fd = test::connectIn(lan, server, kPort);
        return fd < 0 ? nullptr : std::make_shared<SocketStream>(fd, 60);
    }
    std::shared_ptr<ByteStream> stream;
    lan.run([&] {
        // Generous: a client that arrives while the new image starts waits in the queue for its handshake.
        stream = TLSStream::connect(server, kPort + 1, server, 60, 60,
                                    [](const PresentedCertificate&) { return true; });
    });
    return stream;
}

// The phones that arrive: each LAN namespace of its own, joined to the service's by a veth pair of its own, so
// that the clients come from several addresses, as phones do, and none holds more than its share of connections.
struct Phone {
    std::unique_ptr<NetworkNamespace> lan = std::make_unique<NetworkNamespace>();
    std::string server;
};

// What one client heard: the HTTP status (0 without an answer), the IPP status of a 200, whether a 503 said when
// to try again, and what went wrong otherwise.
struct Heard {
    std::string name{};
    int http = 0;
    int ipp = -1;
    bool retryAfter = false;
    std::string failure{};
};

Heard hear(const std::string& name, const std::shared_ptr<ByteStream>& stream) {
    Heard heard{.name = name};
    try {
        HTTPRequestReader reader(stream, 1 << 20);
        const HTTPRequestReader::Response response = reader.nextResponse();
        heard.http = response.status;
        heard.retryAfter = std::any_of(response.headers.begin(), response.headers.end(),
                                       [](const HTTPHeader& header) { return header.name == "retry-after"; });
        if (response.status == 200) heard.ipp = test::ippAnswer(200, response.body).ipp();
    } catch (const std::exception& error) {
        heard.failure = error.what();
    }
    return heard;
}

// Everything the clients of one run heard, from their threads.
class Ledger {
public:
    void add(Heard heard) {
        std::lock_guard guard(lock_);
        heard_.push_back(std::move(heard));
    }
    std::vector<Heard> all() {
        std::lock_guard guard(lock_);
        return heard_;
    }

private:
    std::mutex lock_;  // guards heard_
    std::vector<Heard> heard_;
};

// A tarnixd with one folder printer at ipp/print, IPPS on, in a namespace of its own, and a second namespace
// joined to it by a veth pair that plays the LAN.
class TarnixdRestart : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !server_.ready() || !lan_.ready() ||
            !test::joinWithVeth(server_, kServerAddress, lan_, {kClientAddress})) {
            GTEST_SKIP() << "network namespaces need root and iproute2";
        }
        for (int i = 0; i < kPhones; ++i) {
            Phone phone{.server = "10.80." + std::to_string(i) + ".1"};
            if (!phone.lan->ready() ||
                !test::joinWithVeth(server_, phone.server, *phone.lan, {"10.80." + std::to_string(i) + ".2"})) {
                GTEST_SKIP() << "network namespaces need root and iproute2";
            }
            phones_.push_back(std::move(phone));
        }
        // A few hundred client sockets over the run.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // Files named by the job alone: a document saved twice would show as "<job> (2).pdf".
        test::writeText(dir_ / "state/tarnix.json",
                        "{\"version\": 1, \"shareMacPrinters\": false, \"remoteAccess\": {\"ipps\": true},\n"
                        " \"printers\": [{\"name\": \"Restart\", \"folder\": \"" +
                            saved().string() + "\", \"fileName\": \"{job}\"}]}\n");
    }

    fs::path saved() const { return dir_ / "saved"; }

    std::unique_ptr<Daemon> start() {
        auto daemon = std::make_unique<Daemon>(
            dir_,
            std::vector<std::string>{"--state-dir", (dir_ / "state").string(), "--port", std::to_string(kPort),
                                     "--no-bonjour", "--no-cups"},
            "run", std::map<std::string, std::string>{}, nullptr, server_.fd());
        if (!daemon->waitForOutput("  Bonjour:  off\n", 120s)) {
            ADD_FAILURE() << "tarnixd did not start:\n" << daemon->output() << daemon->errors();
        }
        return daemon;
    }

    // The names of the files the printer saved; hidden (partial) files are not saved files.
    std::multiset<std::string> savedNames() const {
        std::multiset<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(saved(), error)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(".")) names.insert(name);
        }
        return names;
    }

    // The phones' namespaces; a few hundred connections over the run are spread over their addresses, as many
    // phones' would be: on a loaded machine a restart's fresh start can take ten seconds and more, and a handful
    // of addresses would each queue more connections than one client may hold (the rest refused for room).
    static constexpr int kPhones = 24;

    TempDir dir_{"tarnix-restart"};
    NetworkNamespace server_;
    NetworkNamespace lan_;
    std::vector<Phone> phones_;
};

// One upload under way across a restart: its head has been taken in (the service said "100 Continue") before the
// SIGHUP, and its body follows in pieces while the service restarts.
class Upload {
public:
    Upload(const NetworkNamespace& lan, std::string name, bool secure, bool chunked)
        : name_(std::move(name)), body_(printJobBody(name_, 384 << 10)), chunked_(chunked) {
        thread_ = std::thread([this, &lan, secure] { run(lan, secure); });
    }
    ~Upload() {
        release();
        if (thread_.joinable()) thread_.join();
    }

    // Waits until the service has taken the head in; false when it did not within the limit.
    bool begun(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [this] { return state_ != State::connecting; }) &&
               state_ == State::begun;
    }
    // Lets the body go.
    void release() {
        std::lock_guard guard(lock_);
        go_ = true;
        changed_.notify_all();
    }
    Heard heard() {
        if (thread_.joinable()) thread_.join();
        return heard_;
    }

private:
    enum class State { connecting, begun, failed };

    void run(const NetworkNamespace& lan, bool secure) {
        heard_.name = name_;
        std::shared_ptr<ByteStream> stream;
        try {
            stream = connect(lan, kServerAddress, secure);
            if (!stream) throw std::runtime_error("could not connect");
            stream->write(bytesOf(head(chunked_, body_.size(), true)));
            const std::string continued = stringOf(stream->readWithin(64, 60s));
            if (!continued.starts_with("HTTP/1.1 100")) throw std::runtime_error("no 100 Continue: " + continued);
        } catch (const std::exception& error) {
            heard_.failure = error.what();
            set(State::failed);
            return;
        }
        set(State::begun);
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return go_; });
        }
        try {
            // Eight pieces over about a second.
            constexpr size_t kPieces = 8;
            const size_t piece = body_.size() / kPieces + 1;
            for (size_t at = 0; at < body_.size(); at += piece) {
                const Bytes part(body_.begin() + static_cast<std::ptrdiff_t>(at),
                                 body_.begin() + static_cast<std::ptrdiff_t>(std::min(body_.size(), at + piece)));
                if (chunked_) {
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
                    Bytes chunk = bytesOf(size);
                    append(chunk, part);
                    append(chunk, bytesOf("\r\n"));
                    stream->write(chunk);
                } else {
                    stream->write(part);
                }
                std::this_thread::sleep_for(120ms);
            }
            if (chunked_) stream->write(bytesOf("0\r\n\r\n"));
        } catch (const std::exception& error) {
            heard_.failure = std::string("sending: ") + error.what();
            return;
        }
        heard_ = hear(name_, stream);
    }

    void set(State state) {
        std::lock_guard guard(lock_);
        state_ = state;
        changed_.notify_all();
    }

    const std::string name_;
    const Bytes body_;
    const bool chunked_;
    std::mutex lock_;  // guards state_ and go_
    std::condition_variable changed_;
    State state_ = State::connecting;
    bool go_ = false;
    Heard heard_;
    std::thread thread_;
};

// New clients, one every kArrivals, alternately plain and over IPPS, each sending a small Print-Job whole and
// reading its answer, until stopped.
class Arrivals {
public:
    Arrivals(const std::vector<Phone>& phones, Ledger& ledger) : phones_(phones), ledger_(ledger) {
        launcher_ = std::thread([this] {
            for (int n = 0; !stopping_; ++n) {
                clients_.emplace_back([this, n] { visit(n); });
                std::this_thread::sleep_for(kArrivals);
            }
        });
    }
    ~Arrivals() { stop(); }
    void stop() {
        stopping_ = true;
        if (launcher_.joinable()) launcher_.join();
        for (std::thread& client : clients_) {
            if (client.joinable()) client.join();
        }
    }

private:
    void visit(int n) {
        const bool secure = n % 2 == 1;
        const Phone& phone = phones_[static_cast<size_t>(n / 2) % phones_.size()];
        const std::string name = "new-" + std::to_string(n) + (secure ? "-ipps" : "-ipp");
        std::shared_ptr<ByteStream> stream;
        try {
            stream = connect(*phone.lan, phone.server, secure);
        } catch (const std::exception& error) {
            ledger_.add({.name = name, .failure = std::string("connecting: ") + error.what()});
            return;
        }
        if (!stream) {
            ledger_.add({.name = name, .failure = "connection refused"});
            return;
        }
        const Bytes body = printJobBody(name, 2000);
        Bytes request = bytesOf(head(false, body.size(), false));
        append(request, body);
        try {
            stream->write(request);
        } catch (const std::exception& error) {
            ledger_.add({.name = name, .failure = std::string("sending: ") + error.what()});
            return;
        }
        ledger_.add(hear(name, stream));
    }

    const std::vector<Phone>& phones_;
    Ledger& ledger_;
    std::atomic<bool> stopping_{false};
    std::thread launcher_;
    std::vector<std::thread> clients_;  // touched by the launcher only, then by stop()
};

int rounds() {
    const char* asked = std::getenv("TARNIX_TEST_RESTART_ROUNDS");
    const int number = asked ? std::atoi(asked) : 0;
    return number > 0 ? number : kRounds;
}

// SIGHUP while four uploads are under way (plain, chunked, two over IPPS) and new clients arrive every 50 ms, a
// few times over: every request is answered (its work done, or 503 with Retry-After), none is reset, closed
// without an answer or refused, and every document accepted is saved once. The listening sockets pass to the new
// image, so the clients that arrive while it starts wait in the queue and are served by it.
TEST_F(TarnixdRestart, EveryRequestAcrossRestartsInPlaceIsAnsweredAndEveryAcceptedDocumentSavedOnce) {
    auto daemon = start();
    const pid_t pid = daemon->pid();
    Ledger ledger;
    std::vector<Heard> uploads;
    {
        Arrivals arrivals(phones_, ledger);
        for (int round = 0; round < rounds(); ++round) {
            const std::string tag = "r" + std::to_string(round) + "-";
            std::vector<std::unique_ptr<Upload>> underWay;
            underWay.push_back(std::make_unique<Upload>(lan_, tag + "plain", false, false));
            underWay.push_back(std::make_unique<Upload>(lan_, tag + "chunked", false, true));
            underWay.push_back(std::make_unique<Upload>(lan_, tag + "ipps-1", true, false));
            underWay.push_back(std::make_unique<Upload>(lan_, tag + "ipps-2", true, true));
            for (auto& upload : underWay) ASSERT_TRUE(upload->begun(60s)) << upload->heard().failure;
            daemon->signal(SIGHUP);
            // The bodies go on at once, at a phone's speed: a restart answers 503 to those that do not.
            for (auto& upload : underWay) upload->release();
            ASSERT_TRUE(daemon->waitFor(
                [&] {
                    return Daemon::occurrences(daemon->output(), " Restarting to apply new settings\n") >=
                           static_cast<size_t>(round + 1);
                },
                60s))
                << daemon->output() << daemon->errors();
            for (auto& upload : underWay) uploads.push_back(upload->heard());
            ASSERT_TRUE(daemon->waitFor(
                [&] {
                    return Daemon::occurrences(daemon->output(), "  Bonjour:  off\n") >= static_cast<size_t>(round + 2);
                },
                120s))
                << daemon->output() << daemon->errors();
            // The new image serves a while before the next restart.
            std::this_thread::sleep_for(1s);
        }
    }
    EXPECT_FALSE(daemon->exitStatus(0ms)) << "restarted in place";
    EXPECT_EQ(daemon->pid(), pid);

    // The uploads under way at each SIGHUP are taken in and saved.
    std::set<std::string> accepted;
    for (const Heard& upload : uploads) {
        EXPECT_EQ(upload.http, 200) << upload.name << ": " << upload.failure;
        EXPECT_EQ(upload.ipp, 0) << upload.name;
        if (upload.http == 200 && upload.ipp == 0) accepted.insert(upload.name + ".pdf");
    }
    const std::vector<Heard> arrivals = ledger.all();
    int answered = 0;
    int turnedAway = 0;
    for (const Heard& heard : arrivals) {
        // An answer, and one of the two a restart gives: the work asked for, or 503 with when to try again.
        EXPECT_NE(heard.http, 0) << heard.name << ": " << heard.failure;
        if (heard.http == 0) continue;
        ++answered;
        if (heard.http == 503) {
            ++turnedAway;
            EXPECT_TRUE(heard.retryAfter) << heard.name;
        } else {
            EXPECT_EQ(heard.http, 200) << heard.name;
            EXPECT_EQ(heard.ipp, 0) << heard.name;
            if (heard.ipp == 0) accepted.insert(heard.name + ".pdf");
        }
    }
    RecordProperty("arrivals", static_cast<int>(arrivals.size()));
    RecordProperty("answered", answered);
    RecordProperty("turnedAway", turnedAway);
    if (answered != static_cast<int>(arrivals.size())) {
        // What the service said of restarts, connections and IPPS, beside its job lines.
        std::istringstream lines(daemon->output() + daemon->errors());
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" saved job ") != std::string::npos) continue;
            if (line.find("estart") != std::string::npos || line.find("onnection") != std::string::npos ||
                line.find("IPPS") != std::string::npos || line.find("tarnixd:") != std::string::npos) {
                std::cerr << "service: " << line << "\n";
            }
        }
    }
    std::cout << "[ figures  ] rounds " << rounds() << ", arrivals " << arrivals.size() << ", answered " << answered
              << " (503: " << turnedAway << "), unanswered " << arrivals.size() - static_cast<size_t>(answered)
              << ", uploads " << uploads.size() << "\n";

    // Each accepted document once: no more files than documents, and each by its own name.
    ASSERT_TRUE(daemon->waitWhileGrowing([&] { return savedNames().size(); }, accepted.size()))
        << savedNames().size() << " of " << accepted.size() << " saved, none for a minute\n" << daemon->output();
    std::this_thread::sleep_for(1s);
    const std::multiset<std::string> names = savedNames();
    EXPECT_EQ(names, std::multiset<std::string>(accepted.begin(), accepted.end()));
}

// Whether the process has SIGTERM blocked: the first thing its own code does, before the constructors of the
// libraries it links. What comes before that is the dynamic loader's, which no program can guard (loading and
// relocating some 80 libraries takes a second and more of a sanitizer build on a loaded machine).
bool stopSignalsBlocked(pid_t pid) {
    const std::string status = test::readText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigBlk:");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return (mask >> (SIGTERM - 1) & 1) != 0;
}

// SIGTERM or SIGINT at 0.1, 0.3 and 0.6 seconds after the start (the program's first instruction), while the
// libraries' constructors run, start-up makes the service's objects, or just after: each time the orderly stop,
// status 0, never an end by the signal. The three moments run side by side, each with a service of its own.
TEST(TarnixdEarlyStop, AStopAtAnyMomentOfTheStartEndsWithStatusZero) {
    NetworkNamespace server;
    if (::geteuid() != 0 || !server.ready()) GTEST_SKIP() << "network namespaces need root and iproute2";
    constexpr int kTimes = 20;
    const std::vector<std::chrono::milliseconds> moments{100ms, 300ms, 600ms};
    std::vector<std::thread> lanes;
    std::mutex lock;  // guards failures
    std::vector<std::string> failures;
    for (size_t lane = 0; lane < moments.size(); ++lane) {
        lanes.emplace_back([&, lane] {
            TempDir dir("tarnix-early-stop");
            test::writeText(dir / "state/tarnix.json",
                            "{\"version\": 1, \"remoteAccess\": {\"ipps\": false}, \"printers\": [{\"name\": "
                            "\"Early\", \"folder\": \"" + (dir / "saved").string() + "\"}]}\n");
            for (int time = 0; time < kTimes; ++time) {
                const int signal = time % 2 == 0 ? SIGTERM : SIGINT;
                Daemon daemon(dir,
                              {"--state-dir", (dir / "state").string(), "--port",
                               std::to_string(kPort + 10 * lane), "--no-bonjour", "--no-cups"},
                              "stop", {}, nullptr, server.fd());
                const auto deadline = std::chrono::steady_clock::now() + 60s;
                while (!stopSignalsBlocked(daemon.pid()) && std::chrono::steady_clock::now() < deadline &&
                       !daemon.exitStatus(0ms)) {
                    std::this_thread::sleep_for(1ms);
                }
                std::this_thread::sleep_for(moments[lane]);
                daemon.signal(signal);
                const std::optional<int> status = daemon.exitStatus(60s);
                if (status != 0) {
                    std::lock_guard guard(lock);
                    failures.push_back(std::string(signal == SIGTERM ? "SIGTERM" : "SIGINT") + " after " +
                                       std::to_string(moments[lane].count()) + " ms: status " +
                                       (status ? std::to_string(*status) : std::string("none (still running)")) +
                                       "\n" + daemon.output() + daemon.errors());
                }
            }
        });
    }
    for (std::thread& lane : lanes) lane.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kTimes * moments.size() << " stops:\n"
                                  << (failures.empty() ? "" : failures.front());
}

}  // namespace
}  // namespace tarnix
