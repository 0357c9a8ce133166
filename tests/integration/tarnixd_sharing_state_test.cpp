// The real tarnixd with CUPS sharing on, in a network namespace of the test's own: whether a private cupsd answers is
// told by status.json and the control channel's status as the scheduler stops and comes back, and certificates
// trusted just once are kept through a restart, in place and under a service manager; the banner says what sharing
// will do, and nothing of it without sharing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/ipptool_support.h"
#include "integration/private_cupsd.h"
#include "platform/process_runner.h"
#include "service/service_status.h"
#include "testkit/file_contents.h"
#include "testkit/network_namespace.h"
#include "testkit/tarnixd_process.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Tarnixd;
using testing_support::PrivateCupsd;
using testing_support::ipptool::Folder;

const fs::path kPPD = fs::path(TARNIX_SOURCE_DIR) / "tests/integration/ipp/pdf-and-raster.ppd";

std::optional<ServiceStatus> readStatus(const fs::path& file) {
    try {
        return ServiceStatus::read(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The paths of the shared printers a record lists.
std::vector<std::string> sharedPaths(const ServiceStatus& status) {
    std::vector<std::string> paths;
    for (const auto& printer : status.printers) {
        if (printer.kind == "shared") paths.push_back(printer.path);
    }
    return paths;
}

class TarnixdSharingState : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of tarnixd's own needs root";
        ASSERT_TRUE(fs::exists("/usr/sbin/cupsd")) << "cupsd is missing: install the packages of scripts/packages";
        ASSERT_TRUE(network_.ready()) << "cannot make a network namespace";
    }

    // tarnixd sharing the queues of the scheduler at `cupsServer`, refreshing every second, in a network
    // namespace with nothing but loopback: its listeners bind every address. The control socket and CUPS's
    // socket are files, reached from any namespace. `more` follows those arguments.
    std::unique_ptr<Tarnixd> start(const std::string& cupsServer, const std::string& tag,
                                   std::map<std::string, std::string> environment = {},
                                   const std::vector<std::string>& more = {}) {
        environment["TARNIX_TEST_MAINTENANCE"] = "0.2,86400";
        std::vector<std::string> arguments{"--state-dir", state_.string(), "--port",
                                           std::to_string(test::freePortPair()), "--no-bonjour", "--cups-server",
                                           cupsServer, "--refresh", "1"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return std::make_unique<Tarnixd>(dir_, arguments, tag, environment, nullptr, network_.fd());
    }

    // `tarnixd control ...` against this test's service: its exit status and what it printed.
    CommandResult control(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "control");
        arguments.push_back("--state-dir");
        arguments.push_back(state_.string());
        return ProcessRunner().run(TARNIXD_PATH, arguments, 60);
    }

    fs::path statusFile() const { return state_ / "status.json"; }
    // Waits until status.json says `reachable`; the record then.
    std::optional<ServiceStatus> statusOnceReachable(Tarnixd& daemon, bool reachable) const {
        std::optional<ServiceStatus> status;
        daemon.waitFor([&] {
            status = readStatus(statusFile());
            return status && status->cupsReachable == reachable;
        });
        return status && status->cupsReachable == reachable ? status : std::nullopt;
    }

    test::NetworkNamespace network_;
    Folder dir_{"tarnix-sharing-state"};
    fs::path state_ = dir_ / "state";
};

TEST_F(TarnixdSharingState, StatusTellsWhetherCUPSAnsweredTheLastRefresh) {
    const fs::path cupsFolder = dir_ / "cups";
    auto cupsd = std::make_optional<PrivateCupsd>(cupsFolder);
    ASSERT_TRUE(cupsd->started()) << cupsd->output();
    const CommandResult added = cupsd->run("lpadmin", {"-p", "office", "-E", "-v", "file:///dev/null", "-P", kPPD.string()});
    ASSERT_EQ(added.status, 0) << added.output;
    auto daemon = start(cupsd->socket(), "run");

    // Reachable: no error, and the queue shared beside the default printer.
    auto status = statusOnceReachable(*daemon, true);
    ASSERT_TRUE(status) << daemon->output() << daemon->errors();
    EXPECT_FALSE(status->cupsError);
    ASSERT_TRUE(daemon->waitFor([&] {
        status = readStatus(statusFile());
        return status && sharedPaths(*status) == std::vector<std::string>{"printers/office"};
    })) << daemon->output();
    // The queue's UUID is kept in a file of its own, apart from any virtual printer's.
    EXPECT_TRUE(fs::exists(state_ / "printer-uuid-queue-office.txt"));
    CommandResult asked = control({"status"});
    ASSERT_EQ(asked.status, 0) << asked.output;
    EXPECT_NE(asked.output.find("\"cupsReachable\" : true"), std::string::npos) << asked.output;
    EXPECT_EQ(asked.output.find("\"cupsError\""), std::string::npos) << asked.output;

    // The scheduler stops: the next refresh records why, the shared printer stays as it was, and the console
    // says so once however many refreshes fail alike.
    cupsd.reset();
    status = statusOnceReachable(*daemon, false);
    ASSERT_TRUE(status) << daemon->output();
    ASSERT_TRUE(status->cupsError);
    const std::string error = *status->cupsError;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(sharedPaths(*status), std::vector<std::string>{"printers/office"});
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(readStatus(statusFile())->cupsError, error) << "the same failure again";
    asked = control({"status"});
    ASSERT_EQ(asked.status, 0) << asked.output;
    EXPECT_NE(asked.output.find("\"cupsReachable\" : false"), std::string::npos) << asked.output;
    EXPECT_NE(asked.output.find("\"cupsError\" : \"" + error + "\""), std::string::npos) << asked.output;
    EXPECT_EQ(Tarnixd::occurrences(daemon->output(), "CUPS: cannot list printers (" + error + "); will keep trying\n"),
              1u)
        << daemon->output();
    const std::string summary = readStatus(statusFile())->summary(std::chrono::system_clock::now(),
                                                                  ServiceStatus::Health::running());
    EXPECT_NE(summary.find("\nCUPS: not reachable (" + error + ").\n"), std::string::npos) << summary;

    // Back again, on the same socket with the same queue.
    cupsd.emplace(cupsFolder);
    ASSERT_TRUE(cupsd->started()) << cupsd->output();
    status = statusOnceReachable(*daemon, true);
    ASSERT_TRUE(status) << daemon->output();
    EXPECT_FALSE(status->cupsError);
    EXPECT_TRUE(daemon->waitForOutput("CUPS: reachable again\n", 5s)) << daemon->output();
    EXPECT_EQ(daemon->errors(), "");
}

// Trusted just once, a printer's certificate stays trusted after a restart for new settings: handed over in
// trusted-until-restart.json (owner only) and taken over by the next start, which removes the file.
TEST_F(TarnixdSharingState, CertificatesTrustedJustOnceAreKeptThroughRestarts) {
    // Sharing is on; whether CUPS answers does not matter to the trust.
    const std::string noCUPS = (dir_ / "no-cupsd.sock").string();
    const fs::path handover = state_ / "trusted-until-restart.json";
    const std::map<std::string, std::string> trusted{
        {"laser.example:631", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"},
        {"[fd00::7]:8443", "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"}};
    // The fingerprints as the service keeps them: upper-case pairs joined by ":".
    const auto canonical = [](std::string hex) {
        std::string out;
        for (size_t i = 0; i < hex.size(); i += 2) {
            if (!out.empty()) out += ":";
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
        }
        return out;
    };
    const auto listsBoth = [&](const std::string& tag) {
        const CommandResult listed = control({"printers"});
        EXPECT_EQ(listed.status, 0) << tag << ": " << listed.output;
        const size_t at = listed.output.find("\"certificatesTrustedUntilRestart\"");
        EXPECT_NE(at, std::string::npos) << tag << ": " << listed.output;
        if (at == std::string::npos) return;
        for (const auto& [address, hex] : trusted) {
            EXPECT_NE(listed.output.find("\"" + address + "\" : \"" + canonical(hex) + "\"", at), std::string::npos)
                << tag << ": " << listed.output;
        }
    };
    const std::string keptLine =
        "  Trusted:  2 certificate(s) trusted just this once, kept through the restart to apply settings\n";

    // Under a service manager the restart is an exit; the file waits for the next start.
    {
        auto managed = start(noCUPS, "managed", {{"INVOCATION_ID", "0c6e1d0a5b2f4e3c8d9a7b6c5d4e3f21"}});
        ASSERT_TRUE(managed->waitForOutput("  Control:  ")) << managed->output() << managed->errors();
        for (const auto& [address, hex] : trusted) {
            const CommandResult done = control({"trustCertificate", "--address", address, "--fingerprint", hex});
            ASSERT_EQ(done.status, 0) << done.output;
        }
        listsBoth("before the restart");
        managed->signal(SIGHUP);
        ASSERT_EQ(managed->exitStatus(), 0) << managed->output() << managed->errors();
        EXPECT_EQ(managed->output().find(keptLine), std::string::npos) << "nothing was handed over to it";
    }
    struct stat info {};
    ASSERT_EQ(::stat(handover.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string handed = test::readText(handover);
    for (const auto& [address, hex] : trusted) {
        EXPECT_NE(handed.find("\"" + address + "\":\"" + canonical(hex) + "\""), std::string::npos) << handed;
    }

    // The next start takes it over, and hands it over again on its own restart in place.
    auto daemon = start(noCUPS, "run");
    ASSERT_TRUE(daemon->waitForOutput("  Control:  ")) << daemon->output() << daemon->errors();
    EXPECT_NE(daemon->output().find(keptLine), std::string::npos) << daemon->output();
    EXPECT_FALSE(fs::exists(handover));
    listsBoth("after a start");
    daemon->signal(SIGHUP);
    ASSERT_TRUE(daemon->waitFor([&] { return Tarnixd::occurrences(daemon->output(), "  Control:  ") == 2; }))
        << daemon->output() << daemon->errors();
    EXPECT_FALSE(daemon->exitStatus(0ms)) << "restarted in place";
    EXPECT_EQ(Tarnixd::occurrences(daemon->output(), keptLine), 2u) << daemon->output();
    EXPECT_FALSE(fs::exists(handover));
    listsBoth("after a restart in place");
    EXPECT_EQ(daemon->errors(), "");
}

// The banner lines of sharing come in order, after the keeping line and before the control line, with the
// settings' entries as written. Without sharing none of them is printed, a trust hand-over file is left for a
// later start with sharing, and the control socket opens all the same.
TEST_F(TarnixdSharingState, BannerSaysWhatSharingWillDoOnlyWhenSharing) {
    auto cupsd = std::make_optional<PrivateCupsd>(dir_ / "cups");
    ASSERT_TRUE(cupsd->started()) << cupsd->output();
    fs::create_directories(state_);
    std::ofstream(state_ / "tarnix.json") << R"({
      "fallbacks": {"Office Laser": "Backup Laser"},
      "trustedCertificates": {"printer.local:631": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
      "direct": {"Zebra": "  ipp://127.0.0.1:9/ipp/print", "office laser": "ipp://127.0.0.1:9/ipp/print"}
    })";
    const std::string sharingLines =
        "\n  Direct:   jobs for Zebra go straight to   ipp://127.0.0.1:9/ipp/print, not through CUPS\n"
        "  Direct:   jobs for office laser go straight to ipp://127.0.0.1:9/ipp/print, not through CUPS\n"
        "  Trusted:  the certificate of printer.local:631 (SHA-256 "
        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff)\n"
        "  Backup:   jobs for Office Laser go to Backup Laser when Office Laser is paused, offline, or refuses them\n"
        "  Sharing this computer's printers from CUPS at " + cupsd->socket() + ", checking every 1 seconds\n";
    {
        auto daemon = start(cupsd->socket(), "sharing");
        ASSERT_TRUE(daemon->waitForOutput("  Control:  ")) << daemon->output() << daemon->errors();
        const std::string output = daemon->output();
        const size_t at = output.find(sharingLines);
        ASSERT_NE(at, std::string::npos) << output;
        EXPECT_LT(output.find("\n  Keeping:  "), at) << output;
        EXPECT_GT(output.find("\n  Control:  "), at) << output;
    }

    const fs::path handover = state_ / "trusted-until-restart.json";
    const std::string handed = R"({"savedAt":"2026-01-01T00:00:00Z","certificates":{}})";
    std::ofstream(handover) << handed;
    auto daemon = start(cupsd->socket(), "no-cups", {}, {"--no-cups"});
    ASSERT_TRUE(daemon->waitForOutput("  Control:  ")) << daemon->output() << daemon->errors();
    const std::string output = daemon->output();
    for (const char* label : {"  Direct:", "  Trusted:", "  Backup:", "  Sharing this computer's printers"}) {
        EXPECT_EQ(output.find(label), std::string::npos) << label << "\n" << output;
    }
    EXPECT_EQ(output.find("  Control:  not available"), std::string::npos) << output;
    EXPECT_EQ(control({"status"}).status, 0);
    EXPECT_EQ(test::readText(handover), handed);
    EXPECT_EQ(daemon->errors(), "");
}

}  // namespace
}  // namespace tarnix
