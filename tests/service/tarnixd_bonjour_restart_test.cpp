// The real tarnixd restarting in place under a private avahi-daemon: its Bonjour records go before the fresh
// start and come back under the same names, none left behind to collide with the new ones.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/avahi_ground.h"
#include "testkit/file_contents.h"
#include "testkit/tarnixd_process.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AvahiGround;

// What `avahi-browse -p` (without resolving) reported of one name so far: "+" when it appeared, "-" when it
// went, in order.
std::string eventsOf(const std::string& log, const std::string& name) {
    std::string events;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // "+;lo;IPv4;Office;_ipp._tcp;local"
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ';');) fields.push_back(field);
        if (fields.size() >= 4 && fields[3] == name && (fields[0] == "+" || fields[0] == "-")) events += fields[0];
    }
    return events;
}

TEST(TarnixdBonjourRestart, RecordsAreWithdrawnAndComeBackUnderTheSameNames) {
    AvahiGround ground;
    if (ground.problem()) GTEST_SKIP() << *ground.problem();
    const fs::path home = ground.dir() / "home";
    fs::create_directories(home);
    std::ofstream(home / "tarnix.json") << R"({"version": 1, "printers": [{"name": "Office", "folder": ")"
                                        << (home / "office").string() << R"("}, {"name": "Lab", "folder": ")"
                                        << (home / "lab").string() << R"("}]})";
    const fs::path log = ground.dir() / "tarnixd.log";
    // `ip netns exec` becomes tarnixd, so the signal reaches the service itself.
    test::Spawned daemon = ground.spawnInside(
        TARNIXD_PATH,
        {"--config", (home / "tarnix.json").string(), "--state-dir", (home / "state").string(), "--no-cups"}, home,
        log);
    const std::vector<std::string> both{"Lab", "Office"};
    for (const char* type : {"_ipp._tcp", "_ipps._tcp"}) {
        ASSERT_TRUE(AvahiGround::waitFor([&] { return ground.browseNames(type) == both; }, 15s))
            << type << "\n" << test::readText(log);
    }

    // Browsers that stay, as a phone's print dialog does, see every record go and return: one per type.
    const std::vector<std::string> types{"_ipp._tcp", "_ipps._tcp"};
    std::vector<test::Spawned> browsers;
    const auto browsed = [&](const std::string& type) { return ground.dir() / ("browse" + type + ".log"); };
    for (const std::string& type : types) {
        browsers.emplace_back(std::vector<std::string>{"ip", "netns", "exec", ground.netns(), "stdbuf", "-oL",
                                                       "avahi-browse", "-p", type},
                              browsed(type), std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", ground.busAddress()}});
    }
    const auto everyName = [&](const std::string& events) {
        return AvahiGround::waitFor(
            [&] {
                return std::all_of(types.begin(), types.end(), [&](const std::string& type) {
                    const std::string seen = test::readText(browsed(type));
                    return eventsOf(seen, "Lab") == events && eventsOf(seen, "Office") == events;
                });
            },
            20s);
    };
    const auto seen = [&] { return test::readText(browsed(types[0])) + test::readText(browsed(types[1])); };
    ASSERT_TRUE(everyName("+")) << seen();

    ::kill(daemon.pid(), SIGHUP);
    ASSERT_TRUE(everyName("+-+")) << seen() << "\n" << test::readText(log);
    const std::string output = test::readText(log);
    EXPECT_EQ(test::Tarnixd::occurrences(output, " Restarting to apply new settings\n"), 1u) << output;
    EXPECT_EQ(test::Tarnixd::occurrences(output, "Tarnix service, started "), 2u) << output;
    EXPECT_EQ(output.find(" is taken; advertising it as "), std::string::npos) << output;
    EXPECT_TRUE(daemon.running());
    for (const char* type : {"_ipp._tcp", "_ipps._tcp"}) EXPECT_EQ(ground.browseNames(type), both) << type;
}

}  // namespace
}  // namespace tarnix
