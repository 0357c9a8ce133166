// The real tarnixd in a network namespace of the test's own with its own avahi-daemon: phones' browsers and
// ippfind see every printer over IPP and IPPS, and nothing is left behind when the service is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bonjour/host_names.h"
#include "testkit/avahi_ground.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AvahiGround;

class TarnixdBonjourTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (ground_.problem()) GTEST_SKIP() << *ground_.problem();
    }

    fs::path home() const { return ground_.dir() / "home"; }

    // tarnixd with two printers (or the printers' JSON entries given), in the namespace, where its ports are its
    // own.
    void start(const std::vector<std::string>& extra = {}, const std::string& printers = "") {
        const fs::path home = this->home();
        fs::create_directories(home);
        std::ofstream settings(home / "tarnix.json");
        settings << R"({"version": 1, "printers": [)";
        if (printers.empty()) {
            settings << R"({"name": "Office", "folder": ")" << (home / "office").string() << R"("}, {"name": "Lab", )"
                     << R"("folder": ")" << (home / "lab").string() << R"("})";
        } else {
            settings << printers;
        }
        settings << "]}";
        settings.close();
        std::vector<std::string> command{"ip",       "netns",      "exec", ground_.netns(), TARNIXD_PATH,
                                         "--config", (home / "tarnix.json").string(),    "--state-dir",
                                         (home / "state").string(), "--no-cups"};
        command.insert(command.end(), extra.begin(), extra.end());
        daemon_ = test::Spawned(command, log(),
                                {{"HOME", home.string()},
                                 {"XDG_DATA_HOME", (home / "data").string()},
                                 {"XDG_STATE_HOME", (home / "logs").string()},
                                 {"DBUS_SYSTEM_BUS_ADDRESS", ground_.busAddress()}});
    }
    fs::path log() const { return ground_.dir() / "tarnixd.log"; }
    std::string output() const { return test::readText(log()); }

    bool browsesAs(const std::string& type, const std::vector<std::string>& names) {
        return AvahiGround::waitFor([&] { return ground_.browseNames(type) == names; }, 15s);
    }

    AvahiGround ground_;
    test::Spawned daemon_;
};

TEST_F(TarnixdBonjourTest, EveryPrinterIsFoundOverIPPAndIPPSAndGoneAfterSIGTERM) {
    start();
    const std::vector<std::string> both{"Lab", "Office"};
    ASSERT_TRUE(browsesAs("_ipp._tcp", both)) << output();
    EXPECT_TRUE(browsesAs("_ipps._tcp", both)) << output();
    for (const char* subtype : {"_universal._sub._ipp._tcp", "_print._sub._ipp._tcp", "_universal._sub._ipps._tcp",
                                "_print._sub._ipps._tcp"}) {
        EXPECT_TRUE(browsesAs(subtype, both)) << subtype;
    }
    for (const auto& service : ground_.browse("_ipps._tcp")) {
        EXPECT_EQ(service.port, 8632) << service.name;
        const auto& txt = service.txt;
        EXPECT_NE(std::find(txt.begin(), txt.end(), "TLS=1.2"), txt.end()) << service.name;
        EXPECT_NE(std::find(txt.begin(), txt.end(), service.name == "Office" ? "rp=ipp/print" : "rp=ipp/lab"),
                  txt.end())
            << service.name;
        EXPECT_NE(std::find_if(txt.begin(), txt.end(), [](const std::string& e) { return e.starts_with("UUID="); }),
                  txt.end());
    }
    for (const auto& service : ground_.browse("_ipp._tcp")) EXPECT_EQ(service.port, 8631) << service.name;

    // What CUPS's own discovery tool finds, with each printer's path from its TXT record.
    const std::string host = std::string(AvahiGround::kHostName) + ".local";
    for (const auto& [type, uris] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"_ipp._tcp,_universal", {"ipp://" + host + ":8631/ipp/print", "ipp://" + host + ":8631/ipp/lab"}},
             {"_ipps._tcp,_print", {"ipps://" + host + ":8632/ipp/print", "ipps://" + host + ":8632/ipp/lab"}}}) {
        std::string found;
        const bool all = AvahiGround::waitFor(
            [&] {
                found = ground_.inNetns("ippfind -T 2 " + type).output;
                return std::all_of(uris.begin(), uris.end(),
                                   [&](const std::string& uri) { return found.find(uri + "\n") != std::string::npos; });
            },
            15s);
        EXPECT_TRUE(all) << type << ":\n" << found;
    }
    const std::string text = output();
    EXPECT_NE(text.find("Bonjour: advertising \"Office\" _ipp._tcp TXT txtvers=1"), std::string::npos) << text;
    EXPECT_NE(text.find("Bonjour: advertising \"Lab\" _ipps._tcp TXT"), std::string::npos) << text;

    daemon_.stop();
    EXPECT_TRUE(browsesAs("_ipp._tcp", {}));
    EXPECT_TRUE(browsesAs("_ipps._tcp", {}));
}

// A name another service holds is advertised with this computer's name by the default name format, and after
// avahi-daemon restarts every record is back within ten seconds.
TEST_F(TarnixdBonjourTest, ATakenNameIsRenamedAndEveryRecordReturnsAfterADaemonRestart) {
    ASSERT_TRUE(ground_.publish({"-s", "Lab", "_ipp._tcp", "1234"}));
    start();
    const std::string lab = "Lab via " + HostNames::current().computerName;
    const std::vector<std::string> plain{"Lab", lab, "Office"};
    ASSERT_TRUE(browsesAs("_ipp._tcp", plain)) << output();
    ASSERT_TRUE(browsesAs("_ipps._tcp", {"Lab", "Office"})) << output();
    EXPECT_NE(output().find("Bonjour: \"Lab\" is taken; advertising it as \"" + lab + "\""), std::string::npos)
        << output();

    ground_.stopAvahi();
    ASSERT_TRUE(ground_.startAvahi());
    const auto restarted = std::chrono::steady_clock::now();
    // avahi-publish does not come back by itself, so the plain "Lab" is free again.
    EXPECT_TRUE(AvahiGround::waitFor([&] { return ground_.browseNames("_ipps._tcp") == std::vector<std::string>{"Lab", "Office"}; },
                                     10s))
        << output();
    EXPECT_TRUE(AvahiGround::waitFor(
        [&] { return ground_.browseNames("_ipp._tcp") == std::vector<std::string>{"Lab", "Office"}; }, 10s))
        << output();
    EXPECT_LT(std::chrono::steady_clock::now() - restarted, 12s);
    EXPECT_NE(output().find("Bonjour: registered \"Office\" again"), std::string::npos) << output();
}

// A printer whose path holds an escape is advertised with the path decoded, as clients build the printer's
// URI from it: ippfind finds it at the path as configured, over IPP and IPPS, and prints to it there.
TEST_F(TarnixdBonjourTest, APrinterAtAnEscapedPathIsFoundAndPrintedToOverIPPAndIPPS) {
    const fs::path saved = home() / "scans";
    start({}, R"({"name": "Scan Box", "path": "ipp/scan%20box", "folder": ")" + saved.string() + R"("})");
    ASSERT_TRUE(browsesAs("_ipps._tcp", {"Scan Box"})) << output();
    for (const auto& service : ground_.browse("_ipp._tcp")) {
        EXPECT_NE(std::find(service.txt.begin(), service.txt.end(), "rp=ipp/scan box"), service.txt.end())
            << ::testing::PrintToString(service.txt);
    }
    const std::string host = std::string(AvahiGround::kHostName) + ".local";
    const fs::path document = fs::path(TARNIX_FIXTURES) / "printer" / "page.pdf";
    size_t printed = 0;
    for (const auto& [type, uri] : std::vector<std::pair<std::string, std::string>>{
             {"_ipp._tcp", "ipp://" + host + ":8631/ipp/scan%20box"},
             {"_ipps._tcp", "ipps://" + host + ":8632/ipp/scan%20box"}}) {
        std::string found;
        EXPECT_TRUE(AvahiGround::waitFor(
            [&] { return (found = ground_.inNetns("ippfind -T 2 " + type).output).find(uri + "\n") != std::string::npos; },
            15s))
            << type << ":\n" << found;
        // Printed to at the path ippfind built from the record; by address, as .local names do not resolve in
        // the namespace.
        std::string byAddress = uri;
        byAddress.replace(byAddress.find(host), host.size(), "127.0.0.1");
        const std::string run = ground_.inNetns("ipptool -T 20 -tf " + document.string() + " '" + byAddress +
                                                "' /usr/share/cups/ipptool/print-job.test")
                                    .output;
        EXPECT_NE(run.find("[PASS]"), std::string::npos) << type << ":\n" << run;
        EXPECT_EQ(run.find("No printer at"), std::string::npos) << run;
        ++printed;
        std::vector<fs::path> files;
        EXPECT_TRUE(AvahiGround::waitFor(
            [&] {
                files.clear();
                std::error_code error;
                for (const auto& entry : fs::directory_iterator(saved, error)) files.push_back(entry.path());
                return files.size() >= printed;
            },
            20s))
            << type << "\n" << output();
    }
}

TEST_F(TarnixdBonjourTest, NoBonjourAdvertisesNothing) {
    start({"--no-bonjour"});
    ASSERT_TRUE(AvahiGround::waitFor([&] { return output().find("  Bonjour:  off") != std::string::npos; }, 15s))
        << output();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(ground_.browseNames("_ipp._tcp").empty());
    EXPECT_TRUE(ground_.browseNames("_ipps._tcp").empty());
    EXPECT_EQ(output().find("Bonjour: advertising"), std::string::npos);
}

}  // namespace
}  // namespace tarnix
