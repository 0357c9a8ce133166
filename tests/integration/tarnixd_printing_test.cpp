// The real tarnixd, started with its own home, state folder, settings and ports, printed to as people print to
// it: ipptool over ipp and ipps, CUPS's IPP Everywhere conformance file over both, and a private cupsd with an
// IPP Everywhere queue made from the running service. Also what a first start leaves behind, and a stop by
// SIGTERM while a follow-up action runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/ipptool_support.h"
#include "integration/private_cupsd.h"
#include "platform/process_runner.h"
#include "testkit/file_contents.h"
#include "testkit/tarnixd_process.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::PrivateCupsd;
using namespace testing_support::ipptool;
using test::Tarnixd;
using test::writeText;

// Every format the printers can take: IPP Everywhere asks for PWG raster, which the service offers on request.
const std::string kAllFormats = "application/pdf,image/urf,image/jpeg,image/pwg-raster";

// The names of the finished files in the folder: one still being written has a hidden name ending in ".partial"
// until it is moved to its own.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".partial")) names.insert(name);
    }
    return names;
}

// Waits until the folder holds `count` files (or 60 seconds pass) and returns their names.
std::set<std::string> waitForFiles(const fs::path& folder, size_t count) {
    for (int i = 0; i < 600 && namesIn(folder).size() < count; ++i) std::this_thread::sleep_for(100ms);
    return namesIn(folder);
}

std::string shell(const std::string& command) { return ProcessRunner().run("/bin/sh", {"-c", command}, 120).output; }

// Print-Job with a job name of the test's choosing.
void printNamed(const fs::path& work, const std::string& uri, const fs::path& file, const std::string& jobName) {
    const fs::path test = work / "print-named.test";
    if (!fs::exists(test)) {
        writeText(test, printJobTest("$jobname", "$user", "$filetype", "job-id"));
    }
    const CommandResult result =
        ProcessRunner().run(kIpptool, {"-T", "30", "-d", "jobname=" + jobName, "-f", file.string(), uri, test.string()}, 120);
    ASSERT_EQ(result.status, 0) << result.output;
}

// A first start without settings: the per-user state folder, the default printer at ipp/print saving into
// ~/Downloads/Tarnix under the standard pattern, IPPS on the next port with a certificate of its own, and ipptool
// printing over both.
TEST(TarnixdPrinting, TheDefaultPrinterSavesWhatIpptoolPrintsOverIppAndIpps) {
    ASSERT_TRUE(fs::exists(kIpptool)) << "ipptool is missing: install the packages of scripts/packages";
    Folder home("tarnix-daemon-print");
    ASSERT_NO_FATAL_FAILURE(makeDocuments(home.path() / "docs", {}));
    const uint16_t port = test::freePortPair();
    Tarnixd daemon(home, {"--port", std::to_string(port), "--no-bonjour", "--no-cups"});
    ASSERT_TRUE(daemon.waitForOutput("  Keeping:  ")) << daemon.output() << daemon.errors();

    const std::string banner = daemon.output();
    EXPECT_NE(banner.find("\n  IPPS:     [::]:" + std::to_string(port + 1) + "\n"), std::string::npos) << banner;
    EXPECT_NE(banner.find("\n  Printer:  Tarnix Save to Folder: saves to " + (home / "Downloads/Tarnix").string() + "\n"),
              std::string::npos)
        << banner;
    const fs::path state = home / "data/tarnix";
    const std::string uuid = test::readText(state / "printer-uuid-Tarnix Save to Folder.txt");
    ASSERT_EQ(uuid.size(), 37u);
    std::string lower = uuid.substr(0, 36);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The IPP address by name, then (where this computer has one) by number, then the UUID; the IPPS address
    // on the line after it.
    EXPECT_NE(banner.find(":" + std::to_string(port) + "/ipp/print"), std::string::npos) << banner;
    const bool byNameOnly = banner.find("/ipp/print, UUID " + lower + "\n") != std::string::npos;
    const bool byNumberToo = banner.find("/ipp/print), UUID " + lower + "\n") != std::string::npos;
    EXPECT_TRUE(byNameOnly || byNumberToo) << banner;
    EXPECT_NE(banner.find("UUID " + lower + "\n            ipps://"), std::string::npos) << banner;
    EXPECT_NE(banner.find(":" + std::to_string(port + 1) + "/ipp/print"), std::string::npos) << banner;
    EXPECT_TRUE(fs::exists(state / "tls/certificate.pem"));

    const std::string plain = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print";
    const std::string secure = "ipps://localhost:" + std::to_string(port + 1) + "/ipp/print";
    ASSERT_NO_FATAL_FAILURE(printNamed(home.path(), plain, home / "docs/document-a4.pdf", "Minutes.pdf"));
    ASSERT_NO_FATAL_FAILURE(printNamed(home.path(), secure, home / "docs/color.jpg", "IMG_0001.JPG"));
    const fs::path saved = home / "Downloads/Tarnix";
    const std::set<std::string> names = waitForFiles(saved, 2);
    ASSERT_EQ(names.size(), 2u) << daemon.output();
    // "{date} {time} {job}": the job name without its extension, in the format the document came in.
    const std::regex pdf(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d Minutes\.pdf)");
    const std::regex jpeg(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d IMG_0001\.jpg)");
    const std::string first = *names.begin(), second = *names.rbegin();
    const std::string& pdfName = std::regex_match(first, pdf) ? first : second;
    const std::string& jpegName = pdfName == first ? second : first;
    EXPECT_TRUE(std::regex_match(pdfName, pdf)) << pdfName;
    EXPECT_TRUE(std::regex_match(jpegName, jpeg)) << jpegName;
    EXPECT_EQ(shell("cmp '" + (home / "docs/color.jpg").string() + "' '" + (saved / jpegName).string() +
                    "' && echo same"),
              "same");

    // The job log has the requests, and the console a line per job.
    EXPECT_NE(test::readText(home / "logs/tarnix/jobs.jsonl").find("Print-Job"), std::string::npos);
    EXPECT_TRUE(daemon.waitForOutput(" saved job ")) << daemon.output();

    // The configuration profile names the printer at the IPPS port; a Host header that is no host name is not
    // taken into it.
    const std::string profile = shell("curl -s -H 'Host: <evil>&x:1' http://127.0.0.1:" + std::to_string(port) +
                                      "/profile.mobileconfig");
    EXPECT_NE(profile.find("<string>ipp/print</string>"), std::string::npos) << profile;
    EXPECT_NE(profile.find("<integer>" + std::to_string(port + 1) + "</integer>"), std::string::npos) << profile;
    EXPECT_EQ(profile.find("evil"), std::string::npos) << profile;

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.exitStatus(), 0);
}

// A printer entry of the settings with its own pattern, printed to by CUPS: lpadmin -m everywhere asks the
// service for its description, and lp prints a PDF and a JPEG through the queue it made.
TEST(TarnixdPrinting, APrivateCupsdMakesAnEverywhereQueueAndPrintsAPdfAndAJpeg) {
    ASSERT_TRUE(fs::exists("/usr/sbin/cupsd")) << "cupsd is missing: install the packages of scripts/packages";
    Folder home("tarnix-daemon-cups");
    ASSERT_NO_FATAL_FAILURE(makeDocuments(home.path() / "docs", {}));
    const fs::path saved = home / "Saved";
    writeText(home / "state/tarnix.json",
              R"({"version": 1, "printers": [{"name": "Front Desk", "folder": "~/Saved", "fileName": "{job}"}]})");
    const uint16_t port = test::freePortPair();
    Tarnixd daemon(home, {"--state-dir", (home / "state").string(), "--port", std::to_string(port), "--no-bonjour",
                          "--no-cups", "--formats", kAllFormats});
    ASSERT_TRUE(daemon.waitForOutput("  Keeping:  ")) << daemon.output() << daemon.errors();

    PrivateCupsd cups(home / "cups");
    ASSERT_TRUE(cups.started()) << cups.output();
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print";
    const CommandResult added = cups.run("lpadmin", {"-p", "desk", "-E", "-v", uri, "-m", "everywhere"});
    ASSERT_EQ(added.status, 0) << added.output;
    // lpadmin answers before the queue's description is read; without it the queue has no PPD.
    const fs::path ppd = home / "cups/ppd/desk.ppd";
    for (int i = 0; i < 200 && !fs::exists(ppd); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(ppd)) << cups.errorLog();

    for (const auto& [file, title] : std::vector<std::pair<std::string, std::string>>{
             {"document-a4.pdf", "Letter to Ann"}, {"color.jpg", "Photo of Bo"}}) {
        const CommandResult queued = cups.run("lp", {"-d", "desk", "-o", "media=A4", "-t", title, (home / "docs" / file).string()});
        ASSERT_EQ(queued.status, 0) << queued.output;
    }
    const std::set<std::string> expected{"Letter to Ann.pdf", "Photo of Bo.jpg"};
    for (int i = 0; i < 600 && namesIn(saved) != expected; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(namesIn(saved), expected) << cups.errorLog() << daemon.output();
    EXPECT_EQ(shell("qpdf --check '" + (saved / "Letter to Ann.pdf").string() + "' >/dev/null && echo ok"), "ok");
    EXPECT_EQ(shell("file -b --mime-type '" + (saved / "Photo of Bo.jpg").string() + "'"), "image/jpeg");
}

// What a run leaves in a spool folder comes back at the next start; when the printer moved to another path,
// its old folder is named and kept rather than removed.
TEST(TarnixdPrinting, HeldDocumentsComeBackAndAMovedPrintersFolderIsKept) {
    ASSERT_TRUE(fs::exists(kIpptool)) << "ipptool is missing: install the packages of scripts/packages";
    Folder home("tarnix-daemon-spool");
    ASSERT_NO_FATAL_FAILURE(makeDocuments(home.path() / "docs", {}));
    const fs::path state = home / "state";
    const fs::path settings = state / "tarnix.json";
    writeText(settings, R"({"version": 1, "printers": [{"name": "Desk", "hold": true, "folder": "~/Saved"}]})");
    const std::vector<std::string> arguments{"--state-dir", state.string(), "--port",
                                             std::to_string(test::freePortPair()), "--no-bonjour", "--no-cups"};
    {
        Tarnixd daemon(home, arguments, "first");
        ASSERT_TRUE(daemon.waitForOutput("  Keeping:  ")) << daemon.output() << daemon.errors();
        ASSERT_NO_FATAL_FAILURE(printNamed(home.path(), "ipp://127.0.0.1:" + arguments[3] + "/ipp/print",
                                           home / "docs/document-a4.pdf", "Held"));
        daemon.signal(SIGTERM);
        ASSERT_EQ(daemon.exitStatus(), 0);
    }
    // Held, so nothing was saved; the document waits in the printer's spool folder with its record.
    EXPECT_TRUE(namesIn(home / "Saved").empty());
    const fs::path spool = state / "spool/ipp_print";
    ASSERT_EQ(namesIn(spool).size(), 2u) << spool;
    {
        // It comes back held again: the banner's spool line counts only documents being delivered, so it has
        // none to announce.
        Tarnixd daemon(home, arguments, "second");
        ASSERT_TRUE(daemon.waitForOutput("  Bonjour:  off\n")) << daemon.output() << daemon.errors();
        EXPECT_EQ(daemon.output().find("  Spool:    "), std::string::npos) << daemon.output();
        daemon.signal(SIGTERM);
        ASSERT_EQ(daemon.exitStatus(), 0);
    }
    EXPECT_TRUE(namesIn(home / "Saved").empty());

    writeText(settings,
              R"({"version": 1, "printers": [{"name": "Desk", "hold": true, "folder": "~/Saved", "path": "desk"}]})");
    Tarnixd daemon(home, arguments, "third");
    ASSERT_TRUE(daemon.waitForOutput("  Keeping:  ")) << daemon.output() << daemon.errors();
    EXPECT_NE(daemon.output().find("Note: 1 document(s) waiting to be delivered by a printer that was removed are "
                                   "kept in " + spool.string() + "\n"),
              std::string::npos)
        << daemon.output();
    EXPECT_EQ(namesIn(spool).size(), 2u);
}

struct EverywhereRun {
    std::string scheme;
};

class TarnixdEverywhere : public ::testing::TestWithParam<EverywhereRun> {};

// CUPS's IPP Everywhere file, run against the daemon over plain IPP and over IPPS: only the known gaps of the
// description fail, and the documents it prints arrive in the folder.
TEST_P(TarnixdEverywhere, PassesAllButTheKnownGaps) {
    ASSERT_TRUE(fs::exists(kIpptool)) << "ipptool is missing: install the packages of scripts/packages";
    Folder home("tarnix-daemon-everywhere");
    ASSERT_NO_FATAL_FAILURE(makeDocuments(home.path(), {"ipp-everywhere.test"}));
    const uint16_t port = test::freePortPair();
    Tarnixd daemon(home, {"--state-dir", (home / "state").string(), "--port", std::to_string(port), "--no-bonjour",
                          "--no-cups", "--quiet", "--keep-days", "0", "--formats", kAllFormats});
    ASSERT_TRUE(daemon.waitForOutput("  Keeping:  ")) << daemon.output() << daemon.errors();
    const bool secure = GetParam().scheme == "ipps";
    const std::string uri = GetParam().scheme + "://" + (secure ? "localhost" : "127.0.0.1") + ":" +
                            std::to_string(secure ? port + 1 : port) + "/ipp/print";
    ASSERT_NO_FATAL_FAILURE(runSuite(home.path(), uri, "ipp-everywhere.test", "2.0", {kEverywhereDescription}, 17,
                                     "ipp-everywhere.test over " + GetParam().scheme));
    EXPECT_GE(waitForFiles(home / "Downloads/Tarnix", 10).size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, TarnixdEverywhere,
                         ::testing::Values(EverywhereRun{"ipp"}, EverywhereRun{"ipps"}),
                         [](const ::testing::TestParamInfo<EverywhereRun>& info) { return info.param.scheme; });

// SIGTERM while a follow-up action runs: the service ends within a second with status 0 and the action's process
// goes with it. The action is the default application, which xdg-open finds through $BROWSER here.
TEST(TarnixdPrinting, SIGTERMEndsTheServiceAndTheActionsItStarted) {
    if (!fs::exists("/usr/bin/xdg-open")) GTEST_SKIP() << "no xdg-open";
    Folder home("tarnix-daemon-term");
    ASSERT_NO_FATAL_FAILURE(makeDocuments(home.path() / "docs", {}));
    const fs::path pidFile = home / "action.pid";
    const fs::path action = home / "viewer.sh";
    writeText(action, "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nexec sleep 60\n");
    fs::permissions(action, fs::perms::owner_all);
    writeText(home / "state/tarnix.json",
              R"({"version": 1, "printers": [{"name": "Viewer", "openWith": "default"}]})");
    const uint16_t port = test::freePortPair();
    Tarnixd daemon(home,
                   {"--state-dir", (home / "state").string(), "--port", std::to_string(port), "--no-bonjour", "--no-cups"},
                   "run", {{"BROWSER", action.string()}, {"DISPLAY", ""}, {"XDG_CURRENT_DESKTOP", ""}});
    ASSERT_TRUE(daemon.waitForOutput("  Keeping:  ")) << daemon.output() << daemon.errors();
    ASSERT_NO_FATAL_FAILURE(printNamed(home.path(), "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print",
                                       home / "docs/document-a4.pdf", "Open me"));
    for (int i = 0; i < 300 && test::readText(pidFile).empty(); ++i) std::this_thread::sleep_for(50ms);
    const std::string pidText = test::readText(pidFile);
    ASSERT_FALSE(pidText.empty()) << daemon.output();
    const fs::path proc = fs::path("/proc") / pidText.substr(0, pidText.find('\n'));
    ASSERT_TRUE(fs::exists(proc));

    const auto sent = std::chrono::steady_clock::now();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.exitStatus(2s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    // Gone, or a zombie waiting for a reaper that is not ours.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        const std::string stat = test::readText(proc / "stat");
        const size_t close = stat.rfind(')');
        gone = stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << proc;
}

}  // namespace
}  // namespace tarnix
