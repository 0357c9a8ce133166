// A CUPS queue the real tarnixd shares, as phones' browsers see it in a network namespace of the test's own with
// its own avahi-daemon: when the queue is paused in CUPS, the printer's TXT record says so after the next
// sharing refresh, updated in place rather than registered anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "integration/private_cupsd.h"
#include "testkit/avahi_ground.h"
#include "testkit/tarnixd_process.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AvahiGround;
using test::BrowsedService;
using testing_support::PrivateCupsd;

const fs::path kPPD = fs::path(TARNIX_SOURCE_DIR) / "tests/integration/ipp/pdf-and-raster.ppd";

bool has(const BrowsedService& service, const std::string& entry) {
    return std::find(service.txt.begin(), service.txt.end(), entry) != service.txt.end();
}

// The services of the type whose TXT record leads to the resource path.
std::vector<BrowsedService> withPath(const AvahiGround& ground, const std::string& type, const std::string& path) {
    std::vector<BrowsedService> found;
    for (auto& service : ground.browse(type)) {
        if (has(service, "rp=" + path)) found.push_back(std::move(service));
    }
    return found;
}

TEST(SharedPrinterBonjour, APausedQueueChangesTheTXTRecordInPlace) {
    AvahiGround ground;
    if (ground.problem()) GTEST_SKIP() << *ground.problem();
    PrivateCupsd cupsd(ground.dir() / "cups");
    ASSERT_TRUE(cupsd.started()) << cupsd.output();
    const auto added = cupsd.run("lpadmin", {"-p", "office", "-E", "-v", "file:///dev/null", "-P", kPPD.string()});
    ASSERT_EQ(added.status, 0) << added.output;

    const fs::path home = ground.dir() / "home";
    fs::create_directories(home);
    std::ofstream(home / "tarnix.json") << R"({"version": 1, "printers": []})";
    const fs::path log = ground.dir() / "tarnixd.log";
    test::Spawned daemon = ground.spawnInside(TARNIXD_PATH,
                                              {"--config", (home / "tarnix.json").string(), "--state-dir",
                                               (home / "state").string(), "--no-folder", "--cups-server",
                                               cupsd.socket(), "--refresh", "1"},
                                              home, log);

    const auto stateIs = [&](const std::string& state) {
        return AvahiGround::waitFor(
            [&] {
                for (const char* type : {"_ipp._tcp", "_ipps._tcp"}) {
                    const auto seen = withPath(ground, type, "printers/office");
                    if (seen.size() != 1 || !has(seen[0], "printer-state=" + state)) return false;
                }
                return true;
            },
            40s);
    };
    ASSERT_TRUE(stateIs("3")) << test::readText(log);

    // CUPS's answer is cached for a few seconds; a refresh after that carries the stopped state.
    const auto paused = cupsd.run("cupsdisable", {"office"});
    ASSERT_EQ(paused.status, 0) << paused.output;
    EXPECT_TRUE(stateIs("5")) << test::readText(log);

    // One registration of each record, confirmed by avahi-daemon once; the update is told as advertising.
    const std::string output = test::readText(log);
    for (const std::string type : {"_ipp._tcp", "_ipps._tcp"}) {
        EXPECT_EQ(test::Tarnixd::occurrences(output, " as " + type + ". in local."), 1u) << type << ":\n" << output;
        std::istringstream lines(output);
        bool told = false;
        for (std::string line; std::getline(lines, line);) {
            told = told || (line.starts_with("Bonjour: advertising ") && line.find(" " + type + " TXT ") != std::string::npos &&
                            line.find(" printer-state=5 ") != std::string::npos);
        }
        EXPECT_TRUE(told) << type << ":\n" << output;
    }
    EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace tarnix
