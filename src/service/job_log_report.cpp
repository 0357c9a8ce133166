// The job-log report: reading the log whole and summarizing it.
#include "service/job_log_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "common/console.h"
#include "common/file_descriptor.h"
#include "common/time_format.h"
#include "common/utf8.h"
#include "printer/printer_attributes.h"
#include "printer/printer_configuration.h"

namespace tarnix::JobLogReport {

namespace {

using Group = std::vector<const JobLogEntry*>;
// Keys compare byte by byte, which for UTF-8 is code point order.
using Groups = std::map<std::string, Group>;

// Outside text inside a report line: one line, no terminal controls.
std::string safe(const std::string& text) { return console::escaped(text); }
std::string safe(const std::optional<std::string>& text) { return text ? console::escaped(*text) : std::string(); }

std::string reportTime(std::chrono::system_clock::time_point time) {
    return timefmt::formatUTC(time, "%Y-%m-%d %H:%M:%S +0000");
}

std::string clientKey(const JobLogEntry& entry) { return entry.userAgent.value_or("(no User-Agent)"); }

std::string formatKey(const JobLogEntry& entry) {
    return entry.declaredFormat.value_or("none") + " -> " + entry.detectedFormat.value_or("?");
}

std::string outcomeKey(const JobLogEntry& entry) { return entry.operation + " -> " + entry.status.value_or("?"); }

template <typename Key>
Groups groupBy(const Group& entries, Key key) {
    Groups groups;
    for (const JobLogEntry* entry : entries) groups[key(*entry)].push_back(entry);
    return groups;
}

// What a "document" line says happened to one document. A held document is logged when it is held, again when
// it is released or cancelled, and once more when it is saved; a reprint is logged when it is queued and again
// when it is saved; a combining printer logs the save of what it combined besides each document it took in.
// Only the saves of received documents (delivered to a folder or a destination, or forwarded to a printer) count
// as documents saved, so that every document counts once however many steps it went through.
enum class DocumentStep { saved, held, released, canceled, other };

DocumentStep documentStep(const JobLogEntry& entry) {
    // A document a combining printer kept counts as it is taken in: the line of the combined PDF's save names
    // neither the clients nor the formats of the documents in it.
    if (entry.operation == "combine") return DocumentStep::saved;
    // A document kept for someone who saves it later is counted when its save is logged.
    if (entry.status == "kept") return DocumentStep::other;
    if (entry.operation == "deliver" || entry.operation == "forward") return DocumentStep::saved;
    if (entry.operation == "hold") return DocumentStep::held;
    if (entry.operation == "release" && entry.status == "released") return DocumentStep::released;
    if (entry.operation == "cancel") return DocumentStep::canceled;
    return DocumentStep::other;
}

bool isError(const JobLogEntry& entry) {
    if (entry.event == "error") return true;
    return entry.event == "request" && !(entry.status && entry.status->starts_with("successful"));
}

// One line per format of one client's documents.
std::string formatLine(const std::string& format, const Group& documents) {
    std::optional<int64_t> smallest, largest;
    std::string samples;
    size_t sampled = 0;
    for (const JobLogEntry* document : documents) {
        if (document->bytes) {
            if (!smallest || *document->bytes < *smallest) smallest = document->bytes;
            if (!largest || *document->bytes > *largest) largest = document->bytes;
        }
        if (document->jobName && sampled < kSampleNames) {
            samples += (sampled == 0 ? "\"" : ", \"") + safe(*document->jobName) + "\"";
            ++sampled;
        }
    }
    std::string line = "    declared " + safe(format) + ": " + std::to_string(documents.size()) + " document(s)";
    if (smallest) line += ", " + std::to_string(*smallest) + "-" + std::to_string(*largest) + " bytes";
    return line + "; e.g. " + samples;
}

// The names a Get-Printer-Attributes answer of the service supplies: the description of a standard save-to-folder
// printer, and the names left out of "all" that are still answered when asked for by name.
std::set<std::string, std::less<>> suppliedNames() {
    const auto now = std::chrono::system_clock::now();
    const PrinterConfiguration reference("Tarnix Save to Folder", UUID::random(), "", "Tarnix Save to Folder",
                                         "ipp/print", 8631, {"application/pdf", "image/urf", "image/jpeg"},
                                         MediaSize::standard, MediaSize::letter.name, {0, 635}, 635, true, 300);
    PrinterContext context{.hostAndPort = "localhost",
                           .state = IPPPrinterState::idle,
                           .stateReasons = {"none"},
                           .queuedJobCount = 0,
                           .startTime = now,
                           .now = now,
                           .secure = false};
    std::set<std::string, std::less<>> names(PrinterAttributes::excludedFromAll().begin(),
                                             PrinterAttributes::excludedFromAll().end());
    for (const IPPAttribute& attribute : PrinterAttributes::defaults(reference, context)) names.insert(attribute.name);
    return names;
}

// Requested names of Get-Printer-Attributes that the service does not supply, in ascending order.
std::set<std::string> missingNames(const Group& requests) {
    static const std::set<std::string, std::less<>> kGroupNames{"all", "printer-description", "job-template",
                                                                "media-col-database"};
    std::set<std::string> missing;
    std::optional<std::set<std::string, std::less<>>> supplied;
    for (const JobLogEntry* request : requests) {
        if (request->operation != "Get-Printer-Attributes") continue;
        std::string_view requested;
        if (request->attributes) {
            if (auto found = request->attributes->find("requested-attributes"); found != request->attributes->end()) {
                requested = found->second;
            }
        }
        while (!requested.empty()) {
            const size_t comma = requested.find(',');
            const std::string_view piece = requested.substr(0, comma);
            requested = comma == std::string_view::npos ? std::string_view() : requested.substr(comma + 1);
            if (piece.empty() || kGroupNames.contains(piece)) continue;
            if (!supplied) supplied = suppliedNames();
            if (!supplied->contains(piece)) missing.emplace(piece);
        }
    }
    return missing;
}

}  // namespace

std::vector<JobLogEntry> load(const std::filesystem::path& file) {
    const auto failure = [&file](int error) {
        return std::filesystem::filesystem_error("cannot read the job log", file,
                                                 std::error_code(error, std::generic_category()));
    };
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw failure(errno);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failure(errno);
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }

    std::vector<JobLogEntry> entries;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || decodeUTF8Lossy(line) != line) continue;
        if (auto entry = JobLogEntry::fromJSON(line)) entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string summarize(const std::vector<JobLogEntry>& entries) {
    Group documents, requests, errors;
    size_t held = 0, released = 0, canceled = 0;
    for (const JobLogEntry& entry : entries) {
        if (entry.event == "document") {
            const DocumentStep step = documentStep(entry);
            if (step == DocumentStep::saved) documents.push_back(&entry);
            held += step == DocumentStep::held;
            released += step == DocumentStep::released;
            canceled += step == DocumentStep::canceled;
        }
        if (entry.event == "request") requests.push_back(&entry);
        if (isError(entry)) errors.push_back(&entry);
    }

    std::vector<std::string> lines{"Tarnix job log summary"};
    if (!entries.empty()) {
        lines.push_back("From " + reportTime(entries.front().time) + " to " + reportTime(entries.back().time) + ": " +
                        std::to_string(requests.size()) + " requests, " + std::to_string(documents.size()) +
                        " documents saved, " + std::to_string(errors.size()) + " errors.");
    }
    if (held + released + canceled > 0) {
        lines.push_back("Held for release: " + std::to_string(held) + " documents held, " + std::to_string(released) +
                        " released, " + std::to_string(canceled) + " canceled.");
    }

    lines.push_back("");
    lines.push_back("Documents by client and format:");
    if (documents.empty()) lines.push_back("  (none yet)");
    for (const auto& [client, ofClient] : groupBy(documents, clientKey)) {
        lines.push_back("  " + safe(client));
        for (const auto& [format, ofFormat] : groupBy(ofClient, formatKey)) {
            lines.push_back(formatLine(format, ofFormat));
        }
    }

    lines.push_back("");
    lines.push_back("Operations seen:");
    for (const auto& [outcome, ofOutcome] : groupBy(requests, outcomeKey)) {
        lines.push_back("  " + safe(outcome) + ": " + std::to_string(ofOutcome.size()));
    }

    lines.push_back("");
    lines.push_back("Job attributes each client sent (latest job):");
    Group jobRequests;
    for (const JobLogEntry* request : requests) {
        if (request->operation == "Print-Job" || request->operation == "Create-Job") jobRequests.push_back(request);
    }
    if (jobRequests.empty()) lines.push_back("  (none yet)");
    for (const auto& [client, ofClient] : groupBy(jobRequests, clientKey)) {
        lines.push_back("  " + safe(client));
        // A map: its names come in ascending order.
        if (const auto& attributes = ofClient.back()->attributes) {
            for (const auto& [name, value] : *attributes) lines.push_back("    " + safe(name) + " = " + safe(value));
        }
    }

    if (const std::set<std::string> missing = missingNames(requests); !missing.empty()) {
        lines.push_back("");
        lines.push_back("Printer attributes clients asked for that Tarnix does not supply:");
        std::string joined;
        for (const std::string& name : missing) joined += (joined.empty() ? "" : ", ") + safe(name);
        lines.push_back("  " + joined);
    }

    if (!errors.empty()) {
        lines.push_back("");
        lines.push_back("Errors:");
        const size_t first = errors.size() > kListedErrors ? errors.size() - kListedErrors : 0;
        for (size_t i = first; i < errors.size(); ++i) {
            const JobLogEntry& error = *errors[i];
            lines.push_back("  " + reportTime(error.time) + " " + safe(error.operation) + " " + safe(error.status) +
                            " " + safe(error.message) + " [" + safe(error.userAgent) + "]");
        }
    }

    std::string report;
    for (const std::string& line : lines) report += line + "\n";
    return report;
}

}  // namespace tarnix::JobLogReport
