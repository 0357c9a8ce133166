// The HTML page a browser gets at a printer's address: its name, the URI to print to and its newest jobs.
// Static on purpose: no scripts, images, links, forms or refresh.
#include "printer/virtual_printer.h"

#include "printer/html_escape.h"

namespace tarnix {

namespace {

// On a phone (a viewport of 600 px or less) each job is a block of labelled lines instead of a table row, so that
// its state and the file it was saved as show without scrolling sideways; the labels come from the style sheet,
// by column, so the rows stay as they are. Names and file names a client chose may be one long word: they break
// anywhere rather than push the page wider.
constexpr std::string_view kStatusPageStyle =
    "body{font:15px -apple-system,system-ui,sans-serif;margin:24px;color:#1d1d1f;background:#fff}"
    "table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:6px 8px;border-bottom:1px solid #ddd}"
    "td:nth-child(2),td:nth-child(6){overflow-wrap:anywhere}code{font-size:13px;overflow-wrap:anywhere}"
    "@media (max-width:600px){body{margin:12px}table,tbody,tr,td{display:block}tr:first-child{display:none}"
    "tr{padding:6px 0;border-bottom:1px solid #ddd}td{padding:1px 0;border:0;overflow-wrap:anywhere}"
    "td:empty{display:none}td:nth-child(1)::before{content:\"Job \"}td:nth-child(2)::before{content:\"Name: \"}"
    "td:nth-child(3)::before{content:\"User: \"}td:nth-child(4)::before{content:\"Format: \"}"
    "td:nth-child(5)::before{content:\"State: \"}td:nth-child(6)::before{content:\"Saved as: \"}"
    "td::before{font-weight:600}td[colspan]::before{content:none}}"
    "@media (prefers-color-scheme:dark){body{color:#f5f5f7;background:#1c1c1e}td,th,tr{border-color:#3a3a3c}}";

// Job and printer names come from clients and settings: every one is escaped before it reaches the page.
// Quotes stay as they are, since nothing is ever put inside an attribute value.
std::string escaped(std::string_view text) { return htmlEscaped(text, HTMLQuotes::kept); }

}  // namespace

std::string VirtualPrinter::statusPage(const RequestContext& context) const {
    std::string printerURI =
        std::string(context.secure ? "ipps" : "ipp") + "://" + context.hostAndPort + "/" + config_.resourcePath;

    std::vector<std::string> rows;
    {
        std::lock_guard guard(lock_);
        size_t walked = 0;
        for (auto it = jobOrder_.rbegin(); it != jobOrder_.rend() && walked < kStatusPageJobs; ++it, ++walked) {
            auto found = jobs_.find(*it);
            if (found == jobs_.end()) continue;
            const Job& job = *found->second;
            std::string format = job.detectedFormat.value_or(job.declaredFormat.value_or(""));
            std::string saved;
            if (job.savedFilesInAll() > static_cast<int64_t>(job.savedFiles.size())) {
                // Of a long save only the first files and the latest are kept.
                saved = std::to_string(job.savedFilesInAll()) + " files: " + job.savedFiles.front().filename().string() +
                        " ... " + job.savedFiles.back().filename().string();
            } else {
                for (const auto& file : job.savedFiles) {
                    if (!saved.empty()) saved += ", ";
                    saved += file.filename().string();
                }
            }
            rows.push_back("<tr><td>" + std::to_string(job.id) + "</td><td>" + escaped(job.name) + "</td><td>" +
                           escaped(job.userName) + "</td><td>" + escaped(format) + "</td><td>" +
                           std::string(job.state.keyword()) + "</td><td>" + escaped(saved) + "</td></tr>");
        }
    }
    std::string table;
    for (const auto& row : rows) {
        if (!table.empty()) table += "\n";
        table += row;
    }
    if (rows.empty()) table = "<tr><td colspan=\"6\">No jobs yet.</td></tr>";

    std::string name = escaped(config_.name);
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width, initial-scale=1\">\n<title>" +
           name +
           "</title>\n<style>" + std::string(kStatusPageStyle) + "</style>\n</head><body>\n<h1>" +
           name + "</h1>\n<p>Tarnix is running. Printer URI: <code>" + escaped(printerURI) +
           "</code></p>\n<h2>Recent jobs</h2>\n<table><tr><th>Job</th><th>Name</th><th>User</th><th>Format</th>"
           "<th>State</th><th>Saved as</th></tr>\n" +
           table + "\n</table></body></html>";
}

}  // namespace tarnix
