// The name of the device that printed, in the file name the real tarnixd saves under: a phone on the local
// network answers for its own address over multicast DNS; without Avahi the reverse-DNS name stands in, in time
// for the job, and the service neither crashes nor hangs. The client prints from another network namespace, so
// the service sees it at a non-loopback address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "testkit/avahi_ground.h"
#include "testkit/network_namespace.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AvahiGround;

// The service's address on the link to the client, and the client's.
constexpr const char* kServiceAddress = "10.78.0.1";
constexpr const char* kClientAddress = "10.78.0.2";
const fs::path kDocument = fs::path(TARNIX_FIXTURES) / "printer" / "page.pdf";

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

enum class Avahi { running, stopped, noBus };

struct Case {
    const char* what;
    Avahi avahi;
    const char* savedAs;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class TarnixdDeviceNames : public ::testing::TestWithParam<Case> {};

TEST_P(TarnixdDeviceNames, TheClientsNameIsInTheFileName) {
    const Case& c = GetParam();
    AvahiGround ground;
    if (ground.problem()) GTEST_SKIP() << *ground.problem();
    // The client: another computer on the same small network, without Avahi of its own.
    test::NetworkNamespace client;
    ASSERT_TRUE(client.ready()) << "cannot make a network namespace";
    ASSERT_TRUE(test::joinWithVeth(ground.netns(), kServiceAddress, client.name(), {kClientAddress}));
    // The client's reverse-DNS name, which the multicast answer, when there is one, takes precedence over.
    ground.setHosts("127.0.0.1 localhost\n" + std::string(kClientAddress) + " desk.lan\n");
    ASSERT_TRUE(ground.publish({"-a", "phone.local", kClientAddress}));
    if (c.avahi == Avahi::stopped) ground.stopAvahi();

    const fs::path home = ground.dir() / "home";
    const fs::path folder = home / "office";
    fs::create_directories(home);
    std::ofstream(home / "tarnix.json") << R"({"version": 1, "printers": [{"name": "Office", "folder": ")"
                                        << folder.string() << R"(", "fileName": "{device}"}]})";
    const std::string bus =
        c.avahi == Avahi::noBus ? "unix:path=" + (ground.dir() / "no-bus").string() : ground.busAddress();
    const fs::path log = ground.dir() / "tarnixd.log";
    test::Spawned daemon = ground.spawnInside(
        TARNIXD_PATH,
        {"--config", (home / "tarnix.json").string(), "--state-dir", (home / "state").string(), "--no-cups"}, home,
        log, bus);
    ASSERT_TRUE(AvahiGround::waitFor([&] { return test::readText(log).find("  Listening on ") != std::string::npos; },
                                     60s))
        << test::readText(log);

    const std::string print = "ipptool -T 20 -t -f " + kDocument.string() + " -d filetype=application/pdf ipp://" +
                              kServiceAddress + ":8631/ipp/print /usr/share/cups/ipptool/print-job.test";
    const test::ToolResult first = client.exec(print);
    ASSERT_EQ(first.status, 0) << first.output << test::readText(log);
    EXPECT_TRUE(AvahiGround::waitFor([&] { return namesIn(folder).contains(c.savedAs); }, 30s))
        << c.what << ": " << ::testing::PrintToString(namesIn(folder)) << "\n" << test::readText(log);

    // Still serving, and the name is remembered for the next job from the same address.
    const test::ToolResult second = client.exec(print);
    EXPECT_EQ(second.status, 0) << second.output;
    const std::string again = fs::path(c.savedAs).stem().string() + " (2).pdf";
    EXPECT_TRUE(AvahiGround::waitFor([&] { return namesIn(folder).contains(again); }, 30s))
        << ::testing::PrintToString(namesIn(folder));
    EXPECT_TRUE(daemon.running()) << test::readText(log);
    // Without Avahi the printer cannot be found by browsing, which the service says, and prints on regardless.
    EXPECT_EQ(test::readText(log).find("Bonjour: could not advertise the IPP record of \"Office\"") != std::string::npos,
              c.avahi != Avahi::running)
        << test::readText(log);
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, TarnixdDeviceNames,
    ::testing::Values(Case{"a phone the local network knows by its published address", Avahi::running, "phone.pdf"},
                      Case{"no avahi-daemon on the bus", Avahi::stopped, "desk.pdf"},
                      Case{"no system bus at all", Avahi::noBus, "desk.pdf"}),
    [](const ::testing::TestParamInfo<Case>& info) {
        switch (info.param.avahi) {
            case Avahi::running: return std::string("PublishedOnTheNetwork");
            case Avahi::stopped: return std::string("WithoutAvahiDaemon");
            case Avahi::noBus: return std::string("WithoutSystemBus");
        }
        return std::string();
    });

}  // namespace
}  // namespace tarnix
