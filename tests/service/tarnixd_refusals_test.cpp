// The real tarnixd, full, beside a crowd that stalls its IPPS handshakes, in network namespaces of the test's own:
// the service in one, the crowd and the phones in another joined to it by a veth pair (the LAN, its addresses
// aliases of one end), and a phone on a network of its own through a second pair. Phones with room print; phones
// refused for room read a 503 after their handshake, or the end of the stream, never a reset.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_descriptor.h"
#include "testkit/file_contents.h"
#include "testkit/ipp_requests.h"
#include "testkit/network_namespace.h"
#include "testkit/sample_pdf.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kServer = "10.77.0.1";
// A phone at an address of the crowd's LAN that holds nothing.
constexpr const char* kLanPhone = "10.77.0.3";
// A phone whose address holds all the connections a client may (a device of its stalls them).
constexpr const char* kHeldPhone = "10.77.0.4";
// A phone on a network of its own, and the service's address there.
constexpr const char* kFarServer = "10.78.0.1";
constexpr const char* kFarPhone = "10.78.0.5";
constexpr uint16_t kPort = 8631;  // inside the test's own namespace no one else listens
constexpr uint16_t kIPPSPort = kPort + 1;

// The crowd: 8 addresses of the LAN with 40 connections each.
constexpr int kCrowdAddresses = 8;
constexpr int kPerAddress = 40;
// The service's totals, shortened so that the crowd fills it: connections in all, and of one client.
constexpr int kConnections = 32;
constexpr int kConnectionsPerClient = 4;
std::string crowdAddress(int index) { return "10.77.0." + std::to_string(10 + index); }

// A crowd inside a namespace, run by one thread of its own: from each of its addresses it keeps `perAddress` IPPS
// connections open, each having sent the first five bytes of a ClientHello (a record header) and nothing more, and
// opens again at once (on its next round, every 100 ms) every one the service closes.
class StallingCrowd {
public:
    StallingCrowd(const test::NetworkNamespace& ns, const std::vector<std::string>& addresses, int perAddress)
        : connections_(makeConnections(addresses, perAddress)), rounds_(ns, 100ms, [this] { round(); }) {}

    void stop() { rounds_.stop(); }
    // Connections opened so far, and of them those the service has ended.
    int64_t opened() const { return opened_.load(); }
    int64_t ended() const { return ended_.load(); }

private:
    struct Connection {
        std::string from;
        FileDescriptor fd;
    };

    static std::vector<Connection> makeConnections(const std::vector<std::string>& addresses, int perAddress) {
        std::vector<Connection> connections;
        for (const std::string& address : addresses) {
            for (int i = 0; i < perAddress; ++i) connections.push_back(Connection{.from = address, .fd = {}});
        }
        return connections;
    }

    void open(Connection& connection) {
        FileDescriptor fd(test::connectHere(kServer, kIPPSPort, connection.from));
        if (!fd) return;
        static const char header[] = {0x16, 0x03, 0x01, 0x02, 0x00};
        (void)::send(fd.get(), header, sizeof header, MSG_NOSIGNAL);
        connection.fd = std::move(fd);
        ++opened_;
    }

    void round() {
        for (Connection& connection : connections_) {
            if (!connection.fd) {
                open(connection);
                continue;
            }
            char byte;
            const ssize_t n = ::recv(connection.fd.get(), &byte, 1, MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ++ended_;
                connection.fd = FileDescriptor();
            }
        }
    }

    std::vector<Connection> connections_;
    std::atomic<int64_t> opened_{0};
    std::atomic<int64_t> ended_{0};
    // Last: its thread uses everything above.
    test::RoundsIn rounds_;
};

// What a phone's Print-Job came to.
enum class Outcome { printed, refused, closed, reset, other };

const char* nameOf(Outcome outcome) {
    constexpr const char* names[] = {"printed", "answered 503", "closed", "reset", "something else"};
    return names[static_cast<int>(outcome)];
}

std::ostream& operator<<(std::ostream& out, Outcome outcome) { return out << nameOf(outcome); }

class TarnixdRefusals : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> lan{kLanPhone, kHeldPhone};
        for (int i = 0; i < kCrowdAddresses; ++i) lan.push_back(crowdAddress(i));
        if (::geteuid() != 0 || !server_.ready() || !lan_.ready() || !test::joinWithVeth(server_, kServer, lan_, lan) ||
            !test::joinWithVeth(server_, kFarServer, lan_, {kFarPhone})) {
            GTEST_SKIP() << "network namespaces need root and iproute2";
        }
        test::allowOpenFiles();
        test::writeText(dir_ / "state/tarnix.json",
                        "{\"version\": 1, \"shareMacPrinters\": false, \"remoteAccess\": {\"ipps\": true},\n"
                        " \"printers\": [{\"name\": \"Refusals\", \"folder\": \"" +
                            saved().string() + "\"}]}\n");
    }

    fs::path saved() const { return dir_ / "saved"; }

    size_t savedFiles() const {
        std::error_code error;
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(saved(), error)) {
            if (!entry.path().filename().string().starts_with(".")) ++count;
        }
        return count;
    }

    // A Print-Job posted with curl from `from` in the LAN's namespace, to the service at `server` over IPPS or
    // plain IPP; `name` names the job and the files of the post.
    Outcome print(const std::string& from, const std::string& server, bool secure, const std::string& name) {
        const std::string url = std::string(secure ? "https://" : "http://") + server + ":" +
                                std::to_string(secure ? kIPPSPort : kPort) + "/ipp/print";
        const IPPMessage request = test::ippRequest(0x0002, "ipp://" + server + "/ipp/print", "phone",
                                                    test::pdfJobAttributes(name));
        const test::IPPAnswer answer = test::postWithCurl(
            lan_, dir_, url, test::ippBody(request, test::samplePDF({test::SamplePage{}})),
            {"-k", "--interface", from}, name + ".");
        if (answer.http == 200 && answer.ipp() == 0) return Outcome::printed;
        if (answer.http == 503) return Outcome::refused;
        std::lock_guard guard(lock_);
        said_.push_back(name + ": HTTP " + std::to_string(answer.http) + " " + answer.output);
        if (answer.http != 0) return Outcome::other;
        // curl names a reset where it met one, sending or receiving, in the handshake or after it.
        const bool reset = answer.output.find("reset") != std::string::npos ||
                           answer.output.find("Broken pipe") != std::string::npos;
        return reset ? Outcome::reset : Outcome::closed;
    }

    test::TempDir dir_{"tarnix-refusals"};
    test::NetworkNamespace server_;
    test::NetworkNamespace lan_;
    std::mutex lock_;  // guards said_
    // What curl said of each Print-Job that was not answered 200 or 503.
    std::vector<std::string> said_;
};

// The service full (its totals shortened to 32 connections, 4 of one client), and 8 addresses of the LAN keeping 40
// IPPS connections each, every one stalling its handshake after five bytes and opened again at once when the
// service ends it: the crowd holds its slots, and its other connections are refused for room, far more than
// refusals may run or wait at once. Rounds of phones print all the while: phones with room (over IPPS from another
// network and from an address of the crowd's LAN, over plain IPP from another network) print every time; phones
// refused for room (over IPPS from an address whose 4 connections stall too, and from one of the crowd's) read a
// 503 or the end of the stream (or print, when a slot came free), never a reset; and every printed document is
// saved once, no other.
TEST_F(TarnixdRefusals, PhonesRefusedBesideAStallingCrowdReadA503OrACleanCloseAndPhonesWithRoomPrint) {
    test::Tarnixd daemon(dir_,
                         {"--state-dir", (dir_ / "state").string(), "--port", std::to_string(kPort), "--no-bonjour",
                          "--no-cups"},
                         "run", {{"TARNIX_TEST_CONNECTIONS", std::to_string(kConnections) + "," + std::to_string(kConnectionsPerClient)}}, nullptr, server_.fd());
    ASSERT_TRUE(daemon.waitForOutput("  Bonjour:  off\n")) << daemon.output() << daemon.errors();

    std::vector<std::string> addresses;
    for (int i = 0; i < kCrowdAddresses; ++i) addresses.push_back(crowdAddress(i));
    StallingCrowd crowd(lan_, addresses, kPerAddress);
    StallingCrowd held(lan_, {kHeldPhone}, kConnectionsPerClient);
    // Every connection of the crowd opened, and the refusals under way: many ended at once, and opened again.
    ASSERT_TRUE(daemon.waitFor(
        [&] { return crowd.opened() >= kCrowdAddresses * kPerAddress && crowd.ended() >= 200; }, 60s))
        << crowd.opened() << " " << crowd.ended();

    struct Phone {
        std::string who;
        std::string from;
        std::string server;
        bool secure;
        bool hasRoom;
    };
    const std::vector<Phone> phones{
        {"far-ipps", kFarPhone, kFarServer, true, true},
        {"lan-ipps", kLanPhone, kServer, true, true},
        {"far-plain", kFarPhone, kFarServer, false, true},
        {"held-ipps", kHeldPhone, kServer, true, false},
        {"crowd-ipps", crowdAddress(0), kServer, true, false},
    };
    std::map<Outcome, int> refusedPhones;
    size_t printed = 0;
    int rounds = 0;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<Outcome> outcomes(phones.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < phones.size(); ++i) {
            threads.emplace_back([&, i] {
                outcomes[i] = print(phones[i].from, phones[i].server, phones[i].secure,
                                    phones[i].who + "-" + std::to_string(rounds));
            });
        }
        for (auto& thread : threads) thread.join();
        for (size_t i = 0; i < phones.size(); ++i) {
            if (outcomes[i] == Outcome::printed) ++printed;
            if (phones[i].hasRoom) {
                EXPECT_EQ(outcomes[i], Outcome::printed) << phones[i].who << " in round " << rounds;
            } else {
                ++refusedPhones[outcomes[i]];
                EXPECT_NE(outcomes[i], Outcome::reset) << phones[i].who << " in round " << rounds;
                EXPECT_NE(outcomes[i], Outcome::other) << phones[i].who << " in round " << rounds;
            }
        }
        ++rounds;
    }
    std::cout << "[ figures  ] " << rounds << " rounds; the phones refused for room:";
    for (const auto& [outcome, count] : refusedPhones) std::cout << " " << nameOf(outcome) << " " << count;
    std::cout << "; the crowd opened " << crowd.opened() << " connections, " << crowd.ended()
              << " of them ended by the service\n";
    crowd.stop();
    held.stop();
    if (HasFailure()) {
        for (const std::string& line : said_) std::cerr << line << "\n";
    }
    EXPECT_GE(rounds, 2);
    // The phone whose address is held is refused for room but by the few times its connections are ended, and
    // takes the turn of one of the crowd's stalled handshakes: some 503s were read.
    EXPECT_GE(refusedPhones[Outcome::refused], 1);
    EXPECT_TRUE(daemon.waitFor([&] { return savedFiles() == printed; }, 60s))
        << savedFiles() << " saved of " << printed << " printed\n"
        << daemon.output();
}

}  // namespace
}  // namespace tarnix
