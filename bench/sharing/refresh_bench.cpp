// Times the sharing manager's refreshes against a CUPS scheduler's queues while a client keeps asking the shared
// printers for their attributes over HTTP, as phones do, through the service's own listener and router.
//
//   refresh_bench CUPS_SOCKET WORK_FOLDER [ROUNDS] [COLD_SECONDS]
//
// Rounds: the first refresh (every queue new); ROUNDS refreshes with nothing changed, each after COLD_SECONDS
// so that the cached capabilities of the queues the client does not ask about have expired, as they have at
// the daemon's 30-second interval; ROUNDS refreshes after every queue's description was changed in CUPS. Prints one line per figure:
// "<name> <value>", times in milliseconds.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/ipp_client.h"
#include "cups/queue_sharing.h"
#include "integration/test_server.h"
#include "printer/job_log.h"
#include "printer/printer_router.h"

namespace {

using namespace tarnix;
using Clock = std::chrono::steady_clock;

// How many of the shared printers the client asks, in turn.
constexpr size_t kAskedPrinters = 10;

double milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

struct Asked {
    Clock::time_point start;
    Clock::time_point end;
    bool ok = false;
};

struct Window {
    std::string phase;
    Clock::time_point start;
    Clock::time_point end;
};

// Sends Get-Printer-Attributes to each path in turn, one connection per request, until told to stop.
class Asker {
public:
    Asker(uint16_t port, std::vector<std::string> paths) : port_(port), paths_(std::move(paths)) {}

    void start() {
        thread_ = std::thread([this] {
            const IPPClient client(IPPEndpoint::tcp("127.0.0.1", port_), 10);
            for (size_t turn = 0; !stop_.load(); ++turn) {
                const std::string& path = paths_[turn % paths_.size()];
                const IPPMessage request = IPPClient::request(
                    IPPOperation(IPPOperation::getPrinterAttributes).rawValue(),
                    "ipp://127.0.0.1:" + std::to_string(port_) + "/" + path, "bench");
                Asked asked{.start = Clock::now(), .end = {}, .ok = false};
                try {
                    const IPPMessage answer = client.send(request, "/" + path);
                    asked.ok = answer.code == IPPStatus(IPPStatus::successfulOK).rawValue();
                } catch (const std::exception&) {
                    asked.ok = false;
                }
                asked.end = Clock::now();
                std::lock_guard guard(lock_);
                asked_.push_back(asked);
            }
        });
    }
    std::vector<Asked> finish() {
        stop_ = true;
        thread_.join();
        std::lock_guard guard(lock_);
        return asked_;
    }

private:
    const uint16_t port_;
    const std::vector<std::string> paths_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;  // guards asked_
    std::vector<Asked> asked_;
};

// Gives every queue a new description in CUPS (CUPS-Add-Modify-Printer), so that each shared printer changes.
void describeAnew(const CUPSClient& cups, const std::vector<CUPSQueue>& queues, int round) {
    for (const CUPSQueue& queue : queues) {
        IPPMessage request = IPPClient::request(0x4003, CUPSClient::printerURI(queue.name), "root");
        request.groups.push_back(IPPAttributeGroup(
            IPPGroupTag::printer,
            {IPPAttribute("printer-info", IPPValue::text(queue.name + " round " + std::to_string(round)))}));
        const IPPMessage answer = cups.send(request, "/admin/");
        if (answer.code >= 0x0400) {
            std::cerr << "refresh_bench: CUPS refused to change " << queue.name << "\n";
            std::exit(1);
        }
    }
}

void line(const std::string& name, double value) { std::printf("%s %.1f\n", name.c_str(), value); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: refresh_bench CUPS_SOCKET WORK_FOLDER [ROUNDS] [COLD_SECONDS]\n";
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const int coldSeconds = argc > 4 ? std::max(0, std::atoi(argv[4])) : 11;
    const std::filesystem::path work = argv[2];

    const CUPSClient cups(IPPEndpoint::unixSocket(argv[1]), "root");
    const std::vector<CUPSQueue> queues = cups.queues();
    auto router = std::make_shared<PrinterRouter>();
    testing_support::TestServer server(
        [router](const HTTPRequest& request, const std::string& remote) { return router->respond(request, remote); },
        {});

    // Bonjour is left out: the hooks only count, so the figures are the manager's and CUPS's own.
    std::atomic<int> advertised{0};
    QueueSharing::Hooks hooks{
        .uuid = [](const CUPSQueue& queue) {
            UUID uuid;
            for (size_t i = 0; i < queue.name.size(); ++i) uuid.bytes[i % 16] ^= static_cast<uint8_t>(queue.name[i]);
            return uuid;
        },
        .advertise = [&advertised](const BonjourRecord&, const std::string&) { ++advertised; },
        .withdraw = [](const std::string&) {}};
    SharingPlan::Rules rules("Bench Mac", {}, server.port(), {}, {}, {}, SharingPlan::defaultNameFormat, {});
    auto sharing = std::make_shared<QueueSharing>(cups, router, rules, std::make_shared<JobLog>(std::nullopt),
                                                  "127.0.0.1:" + std::to_string(server.port()), std::move(hooks),
                                                  QueueSharing::Settings{.spoolRoot = work / "spool"});

    std::vector<Window> windows;
    auto timed = [&](const std::string& phase) {
        Window window{.phase = phase, .start = Clock::now(), .end = {}};
        const QueueSharing::Changes changes = sharing->refresh();
        window.end = Clock::now();
        windows.push_back(window);
        return changes;
    };

    const QueueSharing::Changes first = timed("first");
    // The client asks only a few printers, so that the other queues' cached capabilities expire between
    // refreshes as they do in the daemon; any of the few is rebuilt when every queue changes.
    std::vector<std::string> paths;
    for (const auto& [key, printer] : sharing->printers()) {
        if (paths.size() < kAskedPrinters) paths.push_back(printer->config().resourcePath);
    }
    if (first.added.size() != queues.size() || paths.empty()) {
        std::cerr << "refresh_bench: " << first.added.size() << " of " << queues.size() << " queues shared\n";
        return 1;
    }

    Asker asker(server.port(), paths);
    asker.start();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(std::chrono::seconds(coldSeconds));
        if (!timed("unchanged").isEmpty()) {
            std::cerr << "refresh_bench: a refresh without changes in CUPS changed something\n";
            return 1;
        }
    }
    for (int round = 0; round < rounds; ++round) {
        describeAnew(cups, queues, round);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const QueueSharing::Changes changes = timed("changed");
        if (changes.replaced.size() != queues.size()) {
            std::cerr << "refresh_bench: " << changes.replaced.size() << " of " << queues.size() << " replaced\n";
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<Asked> asked = asker.finish();
    server.stop();

    line("queues", static_cast<double>(queues.size()));
    for (const std::string phase : {"first", "unchanged", "changed"}) {
        std::vector<double> times;
        for (const Window& window : windows) {
            if (window.phase == phase) times.push_back(milliseconds(window.end - window.start));
        }
        std::sort(times.begin(), times.end());
        line(phase + "_median_ms", times[times.size() / 2]);
        line(phase + "_worst_ms", times.back());

        // Requests that were waiting at any moment of one of this phase's refreshes.
        double longest = 0;
        int during = 0;
        int failed = 0;
        for (const Asked& one : asked) {
            const bool overlaps = std::any_of(windows.begin(), windows.end(), [&](const Window& window) {
                return window.phase == phase && one.start < window.end && one.end > window.start;
            });
            if (!overlaps) continue;
            ++during;
            if (!one.ok) ++failed;
            longest = std::max(longest, milliseconds(one.end - one.start));
        }
        line(phase + "_requests", during);
        line(phase + "_longest_request_ms", longest);
        line(phase + "_failed_requests", failed);
    }
    double quiet = 0;
    int quietCount = 0;
    for (const Asked& one : asked) {
        const bool overlaps = std::any_of(windows.begin(), windows.end(), [&](const Window& window) {
            return one.start < window.end && one.end > window.start;
        });
        if (overlaps) continue;
        ++quietCount;
        quiet = std::max(quiet, milliseconds(one.end - one.start));
    }
    line("quiet_requests", quietCount);
    line("quiet_longest_request_ms", quiet);
    sharing->stop();
    return 0;
}
