// The printer's HTML status page: the URI to print to, the newest jobs and the escaping of what clients named.
#include "printer/virtual_printer.h"

#include <gtest/gtest.h>

#include "virtual_printer_support.h"

namespace tarnix {
namespace {

using testing_support::ippRequest;
using testing_support::PrinterRig;

// Calls respond() directly, with no socket, and returns only the body, so an error answer shows up
// as text that doesn't match. The host ends up in the printer URI on the page, and secure turns
// its scheme from ipp into ipps.
std::string page(const std::shared_ptr<VirtualPrinter>& printer, const std::string& host = "printer.local:8631",
                 bool secure = false) {
    HTTPRequest request;
    request.method = "GET";
    request.target = "/ipp/print";
    request.headers = {{"host", host}};
    request.secure = secure;
    return stringOf(printer->respond(request, "10.0.0.9").body);
}

// Cuts the job rows out by plain text search. The heading row begins with "<tr><th" and is
// skipped, but the "No jobs yet." row begins with "<tr><td", so an empty table gives one row, not
// none.
std::vector<std::string> rows(const std::string& html) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = html.find("<tr><td", at)) != std::string::npos) {
        size_t end = html.find("</tr>", at);
        // The 5 is the length of "</tr>", which keeps the closing tag in the row.
        out.push_back(html.substr(at, end + 5 - at));
        // Searching on from the closing tag is enough to move past this row, since "</tr>" cannot
        // match the opening pattern.
        at = end;
    }
    return out;
}

// The style sheet labels cells by position for narrow screens, so reordering the table's columns
// means changing the nth-child rules as well as the headings.
TEST(StatusPage, WithoutJobsTheWholePageIsExact) {
    PrinterRig rig;
    EXPECT_EQ(page(rig.printer),
              "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
              "content=\"width=device-width, initial-scale=1\">\n<title>Tarnix Save to Folder</title>\n<style>"
              "body{font:15px -apple-system,system-ui,sans-serif;margin:24px;color:#1d1d1f;background:#fff}"
              "table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:6px 8px;border-bottom:1px "
              "solid #ddd}td:nth-child(2),td:nth-child(6){overflow-wrap:anywhere}code{font-size:13px;"
              "overflow-wrap:anywhere}@media (max-width:600px){body{margin:12px}table,tbody,tr,td{display:block}"
              "tr:first-child{display:none}tr{padding:6px 0;border-bottom:1px solid #ddd}td{padding:1px 0;border:0;"
              "overflow-wrap:anywhere}td:empty{display:none}td:nth-child(1)::before{content:\"Job \"}"
              "td:nth-child(2)::before{content:\"Name: \"}td:nth-child(3)::before{content:\"User: \"}"
              "td:nth-child(4)::before{content:\"Format: \"}td:nth-child(5)::before{content:\"State: \"}"
              "td:nth-child(6)::before{content:\"Saved as: \"}td::before{font-weight:600}"
              "td[colspan]::before{content:none}}@media (prefers-color-scheme:dark){body{color:#f5f5f7;"
              "background:#1c1c1e}td,th,tr{border-color:#3a3a3c}}</style>\n</head><body>\n<h1>Tarnix Save to Folder"
              "</h1>\n<p>Tarnix is running. Printer URI: <code>ipp://printer.local:8631/ipp/print</code></p>\n"
              "<h2>Recent jobs</h2>\n<table><tr><th>Job</th><th>Name</th><th>User</th><th>Format</th><th>State</th>"
              "<th>Saved as</th></tr>\n<tr><td colspan=\"6\">No jobs yet.</td></tr>\n</table></body></html>");
}

// The rig numbers jobs from 1, so 25 jobs leave numbers 25 down to 6 on the page.
TEST(StatusPage, ShowsTheTwentyNewestJobsNewestFirst) {
    PrinterRig rig;
    for (int i = 1; i <= 25; ++i) {
        rig.printer->newJob(ippRequest(IPPOperation::createJob,
                                       {IPPAttribute("job-name", IPPValue::name("job " + std::to_string(i)))}));
    }
    auto shown = rows(page(rig.printer));
    ASSERT_EQ(shown.size(), 20u);
    // A job created without a user name or format shows "anonymous" and an empty format cell.
    EXPECT_EQ(shown.front(), "<tr><td>25</td><td>job 25</td><td>anonymous</td><td></td><td>pending</td><td></td></tr>");
    // These 17 characters run just past the job number's closing tag, so a number such as 60 could
    // not pass for 6.
    EXPECT_EQ(shown.back().substr(0, 17), "<tr><td>6</td><td");
}

TEST(StatusPage, RowsShowStoredStateFormatAndSavedFileNames) {
    PrinterRig rig;
    auto held = rig.printer->newJob(ippRequest(
        IPPOperation::createJob, {IPPAttribute("job-name", IPPValue::name("a<b>&c \"quoted\" 'single'")),
                                  IPPAttribute("requesting-user-name", IPPValue::name("<anna>")),
                                  IPPAttribute("document-format", IPPValue::mimeMediaType("application/pdf"))}));
    // Set straight on the job, with no document sent, to show that the page reads the stored
    // state.
    held->state = IPPJobState::pendingHeld;
    auto saved = rig.printer->newJob(ippRequest(IPPOperation::createJob));
    // This job declared no format, so the cell is filled from the detected one; the held job's
    // cell shows what its client declared.
    saved->detectedFormat = "image/jpeg";
    // Only the file names may reach the page; the expected row has no folder.
    saved->savedFiles = {"/Users/x/Print/a.pdf", "/Users/x/Print/b.pdf"};
    rig.printer->finish(saved, IPPJobState::completed);
    // A long save is named by its count, its first file and its latest.
    auto pages = rig.printer->newJob(ippRequest(IPPOperation::createJob));
    std::vector<std::filesystem::path> files;
    for (int n = 1; n <= 500; ++n) files.push_back("/Users/x/Print/p" + std::to_string(n) + ".png");
    pages->addSavedFiles(files);
    rig.printer->finish(pages, IPPJobState::completed);

    auto shown = rows(page(rig.printer, "10.0.0.5:8632", true));
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0],
              "<tr><td>3</td><td>Untitled</td><td>anonymous</td><td></td><td>completed</td>"
              "<td>500 files: p1.png ... p500.png</td></tr>");
    // Drops the row just checked, so job 2 is now at index 0 and job 1 at index 1.
    shown.erase(shown.begin());
    EXPECT_EQ(shown[0],
              "<tr><td>2</td><td>Untitled</td><td>anonymous</td><td>image/jpeg</td><td>completed</td>"
              "<td>a.pdf, b.pdf</td></tr>");
    // Only &, < and > are replaced. Quotes stay as they are, because the name is element text,
    // where they have no special meaning.
    EXPECT_EQ(shown[1],
              "<tr><td>1</td><td>a&lt;b&gt;&amp;c \"quoted\" 'single'</td><td>&lt;anna&gt;</td>"
              "<td>application/pdf</td><td>pending-held</td><td></td></tr>");
    // Host and port come from the request's Host header, here 8632.
    EXPECT_NE(page(rig.printer, "10.0.0.5:8632", true).find("<code>ipps://10.0.0.5:8632/ipp/print</code>"),
              std::string::npos);
}

TEST(StatusPage, ThePrinterNameIsEscapedInTitleAndHeading) {
    PrinterRig rig;
    auto config = testing_support::referencePrinter();
    config.name = "Tom & Jerry <Office>";
    // Built by hand because the rig's own printer always takes the reference configuration. It
    // shares the rig's destination and log, but not its clock.
    auto printer = std::make_shared<VirtualPrinter>(config, rig.destination, rig.log.log(),
                                                    VirtualPrinter::Options{});
    std::string html = page(printer, "h:1\"<x>");
    // The exact text also catches double escaping: replacing & after < would give "&amp;lt;".
    EXPECT_NE(html.find("<title>Tom &amp; Jerry &lt;Office&gt;</title>"), std::string::npos);
    EXPECT_NE(html.find("<h1>Tom &amp; Jerry &lt;Office&gt;</h1>"), std::string::npos);
    // The Host header comes from the client too.
    EXPECT_NE(html.find("<code>ipp://h:1\"&lt;x&gt;/ipp/print</code>"), std::string::npos);
}

}  // namespace
}  // namespace tarnix
