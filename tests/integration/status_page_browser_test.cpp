// The status page in a real browser: headless Chromium loads it from a loopback HTTP server that serves a
// printer's respond(), and what it renders is read back from its DOM.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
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

// The page served at /measure: the status page in a frame `width` pixels wide (a phone's viewport, which a
// headless window cannot be made that narrow), and what the browser laid out there: the viewport's width, the
// page's, how many cells reach past the viewport's right edge, how many cells with text have no size (hidden),
// and whether the header row shows.
std::string measuringPage(int width) {
    return "<!doctype html><html><body style=\"margin:0\"><iframe id=\"f\" src=\"/ipp/print\" style=\"width:" +
           std::to_string(width) +
           "px;height:844px;border:0\"></iframe><script>"
           "document.getElementById('f').onload = function () {"
           "  var d = this.contentDocument, w = d.documentElement.clientWidth, outside = 0, unseen = 0;"
           "  d.querySelectorAll('td').forEach(function (c) {"
           "    var r = c.getBoundingClientRect();"
           "    if (r.right > w + 0.5) outside++;"
           "    if (c.textContent !== '' && (r.width === 0 || r.height === 0)) unseen++;"
           "  });"
           "  var header = d.querySelector('th').getBoundingClientRect().height > 0;"
           "  document.body.insertAdjacentHTML('beforeend', '<pre id=\"m\">viewport ' + w + ' page ' +"
           "    d.documentElement.scrollWidth + ' outside ' + outside + ' unseen ' + unseen + ' header ' + header +"
           "    '</pre>');"
           "};</script></body></html>";
}

// On a phone's 390 px the job table neither runs off the right edge nor hides a column: each job's state and
// the files it was saved as show, however long the names a client chose. At 1280 px it is a table with its header.
TEST(StatusPageInABrowser, FitsAPhonesWidthWithEveryColumnShown) {
    ASSERT_TRUE(fs::exists(kChromium)) << "chromium is missing: install the packages of scripts/packages";
    PrinterRig rig;
    for (int i = 1; i <= 6; ++i) {
        auto job = rig.printer->newJob(ippRequest(
            IPPOperation::createJob,
            {IPPAttribute("job-name", IPPValue::name("Quarterly report for the board of directors " + std::to_string(i))),
             IPPAttribute("requesting-user-name", IPPValue::name("anna")),
             IPPAttribute("document-format", IPPValue::mimeMediaType("application/pdf"))}));
        job->detectedFormat = "application/pdf";
        job->savedFiles = {"/home/anna/Downloads/Tarnix/2026-03-01 14.03.22 Quarterly-report-for-the-board-" +
                               std::to_string(i) + "-without-any-blank-in-its-long-name.pdf",
                           "/home/anna/Downloads/Tarnix/second.pdf"};
        rig.printer->finish(job, IPPJobState::completed);
    }
    auto printer = rig.printer;
    TestServer server([printer](const HTTPRequest& request, const std::string& remote) {
        const std::string path = request.path();
        if (path.starts_with("/measure-")) {
            const std::string page = measuringPage(std::stoi(path.substr(std::string("/measure-").size())));
            return HTTPResponse(200, "OK", "text/html; charset=utf-8", Bytes(page.begin(), page.end()));
        }
        return printer->respond(request, remote);
    }, {});
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    TemporaryFolder profile;
    const struct {
        int width;
        const char* says;
    } cases[] = {
        {390, " outside 0 unseen 0 header false"},
        {1280, " outside 0 unseen 0 header true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        CommandResult dump = runChromium(profile.path() / ("profile-" + std::to_string(c.width)),
                                         {"--window-size=1400,1000", "--virtual-time-budget=10000", "--dump-dom",
                                          base + "/measure-" + std::to_string(c.width)});
        ASSERT_EQ(dump.status, 0) << dump.output;
        // The script's own text holds the marker too: the measurement is the last one.
        const std::string marker = "<pre id=\"m\">";
        const size_t at = dump.output.rfind(marker + "viewport ");
        ASSERT_NE(at, std::string::npos) << dump.output;
        const size_t from = at + marker.size();
        const std::string measured = dump.output.substr(from, dump.output.find("</pre>", from) - from);
        int viewport = 0;
        int page = 0;
        ASSERT_EQ(std::sscanf(measured.c_str(), "viewport %d page %d", &viewport, &page), 2) << measured;
        EXPECT_GT(viewport, c.width - 30) << measured;
        EXPECT_LE(page, viewport) << measured;
        EXPECT_NE(measured.find(c.says), std::string::npos) << measured;
    }
}

}  // namespace
}  // namespace tarnix
