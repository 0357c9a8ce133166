// The status page in a real browser: headless Chromium loads it from a loopback HTTP server that serves a
// printer's respond(), and what it renders is read back from its DOM.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "integration/test_server.h"
#include "platform/process_runner.h"
#include "printer/virtual_printer_support.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing_support::ippRequest;
using testing_support::PrinterRig;
using testing_support::TestServer;

constexpr const char* kChromium = "/usr/bin/chromium";
// A browser run that takes longer than this is stuck; the runner then stops it.
constexpr double kBrowserTimeout = 120;

class TemporaryFolder : public test::TempDir {
public:
    TemporaryFolder() : TempDir("tarnix-browser") {}
};

CommandResult runChromium(const fs::path& profile, std::vector<std::string> more) {
    std::vector<std::string> arguments{"--headless",
                                       "--no-sandbox",
                                       "--disable-gpu",
                                       "--disable-quic",
                                       "--no-first-run",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--user-data-dir=" + profile.string()};
    for (auto& argument : more) arguments.push_back(std::move(argument));
    return ProcessRunner().run(kChromium, arguments, kBrowserTimeout);
}

TEST(StatusPageInABrowser, LoadsShowsTheNewestJobsAndEscapesNames) {
    ASSERT_TRUE(fs::exists(kChromium)) << "chromium is missing: install the packages of scripts/packages";
    PrinterRig rig;
    for (int i = 1; i <= 22; ++i) {
        std::string name = i == 22 ? "Q3 <b>bold</b> & \"quoted\" 'single'" : "Report " + std::to_string(i);
        rig.printer->newJob(ippRequest(IPPOperation::createJob,
                                       {IPPAttribute("job-name", IPPValue::name(name)),
                                        IPPAttribute("requesting-user-name", IPPValue::name("anna")),
                                        IPPAttribute("document-format", IPPValue::mimeMediaType("application/pdf"))}));
    }
    auto printer = rig.printer;
    TestServer server([printer](const HTTPRequest& request, const std::string& remote) {
        return printer->respond(request, remote);
    }, {});
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print";

    TemporaryFolder profile;
    CommandResult dump = runChromium(profile.path() / "profile", {"--dump-dom", url});
    ASSERT_EQ(dump.status, 0) << dump.output;
    const std::string& dom = dump.output;

    // The browser parsed the page as the service wrote it: title, heading, URI and a table of twenty rows.
    EXPECT_NE(dom.find("<title>Tarnix Save to Folder</title>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<h1>Tarnix Save to Folder</h1>"), std::string::npos);
    EXPECT_NE(dom.find("<code>ipp://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print</code>"),
              std::string::npos);
    size_t rows = 0;
    for (size_t at = dom.find("<tr><td>"); at != std::string::npos; at = dom.find("<tr><td>", at + 1)) ++rows;
    EXPECT_EQ(rows, 20u);
    // Newest first: job 22 leads, job 3 closes the list, jobs 1 and 2 are not shown.
    size_t newest = dom.find("<td>22</td>");
    size_t oldest = dom.find("<td>3</td>");
    ASSERT_NE(newest, std::string::npos);
    ASSERT_NE(oldest, std::string::npos);
    EXPECT_LT(newest, oldest);
    EXPECT_EQ(dom.find("<td>2</td>"), std::string::npos);
    EXPECT_EQ(dom.find("Report 2<"), std::string::npos);
    // The hostile name stayed text: the DOM has no <b> element, and serialising its text gives it back
    // escaped with the quotes kept.
    EXPECT_EQ(dom.find("<b>"), std::string::npos);
    EXPECT_NE(dom.find("<td>Q3 &lt;b&gt;bold&lt;/b&gt; &amp; \"quoted\" 'single'</td>"), std::string::npos) << dom;

    // A picture of it, kept where TARNIX_KEEP_SCREENSHOT says so a person can look.
    fs::path picture = profile.path() / "status-page.png";
    CommandResult shot = runChromium(profile.path() / "profile-2",
                                     {"--window-size=1000,900", "--hide-scrollbars",
                                      "--screenshot=" + picture.string(), url});
    ASSERT_EQ(shot.status, 0) << shot.output;
    ASSERT_TRUE(fs::exists(picture)) << shot.output;
    std::ifstream png(picture, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    if (const char* keep = std::getenv("TARNIX_KEEP_SCREENSHOT")) {
        fs::copy_file(picture, keep, fs::copy_options::overwrite_existing);
    }
}

}  // namespace
}  // namespace tarnix
