// The console lines of the job log.
#include "service/console_job_lines.h"

#include <algorithm>

#include "common/console.h"
#include "common/time_format.h"

namespace tarnix {

namespace {

std::string safe(const std::optional<std::string>& text, std::string_view absent = "") {
    return text ? console::escaped(*text) : std::string(absent);
}

std::string documentVerb(const JobLogEntry& entry) {
    // Handed to someone who saves it later (an owner's login agent, perhaps not running yet): not saved yet.
    if (entry.status == "kept") return "kept";
    if (entry.operation == "hold") return "held";
    if (entry.operation == "release") return entry.status == "released" ? "released" : "saved";
    if (entry.operation == "forward") return "sent";
    if (entry.operation == "reprint") return "queued again";
    if (entry.operation == "cancel") return "canceled";
    return "saved";
}

}  // namespace

std::string consoleTime(std::chrono::system_clock::time_point time) {
    return timefmt::formatLocalWithOffset(time, "%H:%M:%S");
}

std::vector<std::string> consoleJobLines(const JobLogEntry& entry, bool quiet) {
    const std::string time = consoleTime(entry.time);
    const std::string operation = console::escaped(entry.operation);
    if (entry.event == "document") {
        std::string line = time + " " + documentVerb(entry) + " ";
        if (entry.combinedJobs && !entry.combinedJobs->empty()) {
            // A release of what a printer held: the documents by their jobs, each job named once.
            std::vector<int32_t> jobs;
            for (int32_t job : *entry.combinedJobs) {
                if (std::find(jobs.begin(), jobs.end(), job) == jobs.end()) jobs.push_back(job);
            }
            const size_t count = entry.combinedJobs->size();
            line += count == 1 ? "1 held document" : std::to_string(count) + " combined documents";
            line += jobs.size() == 1 ? " (job " : " (jobs ";
            for (size_t i = 0; i < jobs.size(); ++i) line += (i == 0 ? "" : ", ") + std::to_string(jobs[i]);
            line += ")";
        } else {
            line += "job " + std::to_string(entry.jobID.value_or(0)) + " (" + safe(entry.detectedFormat, "?") + ", " +
                    std::to_string(entry.bytes.value_or(0)) + " bytes, declared " + safe(entry.declaredFormat, "none") +
                    ")";
        }
        if (entry.savedTo && !entry.savedTo->empty()) line += " to " + console::escaped(*entry.savedTo);
        std::vector<std::string> lines{std::move(line)};
        if (entry.message) lines.push_back(time + "   " + console::escaped(*entry.message));
        return lines;
    }
    if (entry.event == "error") return {time + " ERROR " + operation + ": " + safe(entry.message)};
    if (quiet) return {};
    std::string line = time + " " + safe(entry.remoteAddress) + " " + operation + " -> " + safe(entry.status);
    if (entry.jobID) line += " job " + std::to_string(*entry.jobID);
    if (entry.declaredFormat) line += " format " + console::escaped(*entry.declaredFormat);
    if (entry.bytes) line += " " + std::to_string(*entry.bytes) + " bytes";
    if (entry.userAgent) line += " [" + console::escaped(*entry.userAgent) + "]";
    return {std::move(line)};
}

void printJobLines(const JobLogEntry& entry) {
    for (const std::string& line : consoleJobLines(entry, console::settings().quiet)) console::line(line);
}

}  // namespace tarnix
