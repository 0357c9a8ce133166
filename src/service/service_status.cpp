// The status record, its file and its summary.
#include "service/service_status.h"

#include <signal.h>

#include <cerrno>

#include "common/time_format.h"
#include "common/whole_files.h"
#include "json/json.h"
#include "json/json_time.h"

namespace tarnix {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The summary's time form: local time, ASCII digits whatever the locale.
std::string shown(ServiceStatus::TimePoint time) { return timefmt::formatLocal(time, "%Y-%m-%d %H:%M:%S"); }

// The dereference on the last line is sound only because fail() does not come back: a text that
// parseTime refuses must end the decoding there. Both required and optional dates of a record pass
// through here, so they share one accepted form and one error.
ServiceStatus::TimePoint readTime(const json::Reader& reader) {
    const auto time = json::parseTime(reader.string());
    if (!time) reader.fail("not an ISO 8601 date");
    return *time;
}

// Its four keys are the ones readHeldJob asks for, and all four are written for every job. A key
// renamed or dropped on one side alone would make the service's own file unreadable.
json::Value heldJobValue(const HeldJob& job) {
    json::Value object = json::Value::object();
    object["id"] = job.id;
    object["name"] = job.name;
    object["user"] = job.user;
    object["receivedAt"] = timefmt::iso8601(job.receivedAt);
    return object;
}

// Every field is required, so one incomplete entry fails the decoding of the whole record instead
// of yielding a half-filled job.
HeldJob readHeldJob(const json::Reader& reader) {
    HeldJob job;
    job.id = reader.get<int32_t>("id");
    job.name = reader.get<std::string>("name");
    job.user = reader.get<std::string>("user");
    job.receivedAt = readTime(reader["receivedAt"]);
    return job;
}

// Milliseconds since the epoch, floored: a record's dates may lie anywhere the clock can hold, and the
// difference of two such counts stays far inside 64 bits.
int64_t milliseconds(ServiceStatus::TimePoint time) {
    // Floor rounds towards the past on both sides of the epoch, where a plain cast would round
    // towards zero: half a millisecond before the epoch gives -1, not 0.
    return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

// Adds a bare "s" for every count but one, so 0 gives "0 jobs" and 1 gives "1 job". It suits only
// words with a regular plural.
std::string plural(int64_t count, const std::string& word) { return std::to_string(count) + " " + word + (count == 1 ? "" : "s"); }

}  // namespace

// Fields read with get must be present, while those read with getOptional may be missing and then
// stay unset. A new field added as required would make files written before it unreadable.
ServiceStatus::Printer ServiceStatus::Printer::fromJSON(const json::Reader& reader) {
    Printer printer;
    printer.name = reader.get<std::string>("name");
    printer.path = reader.get<std::string>("path");
    printer.kind = reader.get<std::string>("kind");
    printer.activeJobs = reader.get<int64_t>("activeJobs");
    printer.pendingDocuments = reader.get<int64_t>("pendingDocuments");
    printer.held = reader.getOptional<int64_t>("held");
    printer.heldJobs = reader.getOptional<int64_t>("heldJobs");
    if (const auto list = reader.optional("heldJobList")) {
        // The list is created before the loop so that an empty array becomes an empty list and not
        // an absent one. The two compare as different, and toJSON writes them differently.
        printer.heldJobList.emplace();
        for (const json::Reader& element : list->elements()) printer.heldJobList->push_back(readHeldJob(element));
    }
    printer.deliveryProblem = reader.getOptional<std::string>("deliveryProblem");
    return printer;
}

// The counterpart of fromJSON: a key added or renamed here needs the same change there.
json::Value ServiceStatus::Printer::toJSON() const {
    json::Value object = json::Value::object();
    object["name"] = name;
    object["path"] = path;
    object["kind"] = kind;
    object["activeJobs"] = activeJobs;
    object["pendingDocuments"] = pendingDocuments;
    json::putOptional(object, "held", held);
    json::putOptional(object, "heldJobs", heldJobs);
    // Tests for presence, not for content: a list that is there but empty is still written, as an
    // empty array.
    if (heldJobList) {
        json::Value list = json::Value::array();
        for (const HeldJob& job : *heldJobList) list.push_back(heldJobValue(job));
        object["heldJobList"] = std::move(list);
    }
    json::putOptional(object, "deliveryProblem", deliveryProblem);
    return object;
}

// The version is stored as found and not compared with kVersion, so what decides whether a record
// is accepted is whether its required keys can be read.
ServiceStatus ServiceStatus::fromJSON(const json::Reader& reader) {
    ServiceStatus status;
    status.version = reader.get<int>("version");
    status.pid = reader.get<int32_t>("pid");
    status.startedAt = readTime(reader["startedAt"]);
    status.updatedAt = readTime(reader["updatedAt"]);
    status.port = reader.get<uint16_t>("port");
    status.system = reader.get<bool>("system");
    status.printers = reader.get<std::vector<Printer>>("printers");
    status.cupsReachable = reader.getOptional<bool>("cupsReachable");
    status.cupsError = reader.getOptional<std::string>("cupsError");
    // A service that has seen no job leaves this key out, so a missing key means "no job yet" and
    // is no error. A date that is present must still parse.
    if (const auto last = reader.optional("lastJobAt")) status.lastJobAt = readTime(*last);
    status.outboxWaiting = reader.get<std::map<std::string, int64_t>>("outboxWaiting");
    status.openFiles = reader.getOptional<int64_t>("openFiles");
    status.openFilesLimit = reader.getOptional<int64_t>("openFilesLimit");
    return status;
}

json::Value ServiceStatus::toJSON() const {
    json::Value object = json::Value::object();
    object["version"] = version;
    object["pid"] = pid;
    object["startedAt"] = timefmt::iso8601(startedAt);
    object["updatedAt"] = timefmt::iso8601(updatedAt);
    object["port"] = port;
    object["system"] = system;
    object["printers"] = json::toValue(printers);
    json::putOptional(object, "cupsReachable", cupsReachable);
    json::putOptional(object, "cupsError", cupsError);
    // Left out when unset, since a default time point would read back as a real job at the epoch.
    if (lastJobAt) object["lastJobAt"] = timefmt::iso8601(*lastJobAt);
    object["outboxWaiting"] = json::toValue(outboxWaiting);
    json::putOptional(object, "openFiles", openFiles);
    json::putOptional(object, "openFilesLimit", openFilesLimit);
    return object;
}

// The text carries no final line feed of its own; write() adds it.
std::string ServiceStatus::encoded() const { return json::write(toJSON(), json::kFileStyle); }

ServiceStatus ServiceStatus::decode(std::string_view text) {
    // The parsed document is kept in a named local so that it outlives the reader that walks it.
    const json::Value document = json::parseDocument(text);
    return fromJSON(json::Reader(document));
}

void ServiceStatus::write(const fs::path& file) const {
    // Encoded before anything is touched: a record that cannot be written leaves no trace. The mode is 0644 on
    // purpose, whatever the creation mask (027 for the system service): other accounts' status commands read it.
    writeFileAtomically(file, encoded() + "\n", 0644);
}

ServiceStatus ServiceStatus::read(const fs::path& file) {
    // A status file is a few kilobytes even with hundreds of printers; anything far larger is not one.
    constexpr size_t kMaxBytes = 16 * 1024 * 1024;
    const Bytes bytes = readWholeFile(file, kMaxBytes);
    // The view borrows the buffer without copying it, which holds because bytes lives until
    // decode() has returned.
    return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool ServiceStatus::isAlive(int32_t pid) {
    // kill(0, ...) and kill(-n, ...) would signal whole process groups.
    if (pid <= 0) return false;
    // errno is looked at only after kill has failed, as a successful call leaves an old value in
    // it. ESRCH, no such process, falls through to false. A process that has ended but has not
    // been waited for by its parent still counts as existing.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The liveness test is passed in, so the verdict can be worked out without a real process; isAlive
// has the matching signature. The function must not be empty, because calling an empty
// std::function throws.
ServiceStatus::Health ServiceStatus::health(TimePoint now, const std::function<bool(int32_t)>& processAlive) const {
    if (!processAlive(pid)) return Health::notRunning();
    const int64_t age = milliseconds(now) - milliseconds(updatedAt);
    // The comparison is in milliseconds and the report in whole seconds: an age of 90000 ms is
    // still running, while 90001 ms is stale and reported as 90 seconds. An updatedAt later than
    // now gives a negative age and counts as running.
    if (age > staleAfter * 1000) return Health::stale(age / 1000);
    return Health::running();
}

// The age printed for a stale record is the one inside health, so the caller should pass the
// result of health() for this same record.
std::string ServiceStatus::summary(TimePoint /*now*/, Health health) const {
    std::string text;
    auto line = [&text](const std::string& part) { text += part + "\n"; };
    switch (health.kind) {
        case Health::Kind::running:
            line("Tarnix is running (pid " + std::to_string(pid) + ", " + (system ? "system service" : "user session") +
                 ", port " + std::to_string(port) + ").");
            break;
        case Health::Kind::notRunning:
            line("Tarnix is not running (last pid " + std::to_string(pid) + ", last report " + shown(updatedAt) + ").");
            break;
        case Health::Kind::stale:
            line("Tarnix (pid " + std::to_string(pid) + ") has not reported for " + std::to_string(health.seconds) +
                 " seconds; it may be stuck.");
            break;
    }
    line("Up since " + shown(startedAt) + ".");
    // Three outcomes: no line at all when the value is absent, otherwise reachable or not. The
    // error text is used only in the last case, with a stand-by wording when none was recorded.
    if (cupsReachable) {
        line(*cupsReachable ? std::string("CUPS: reachable.")
                            : "CUPS: not reachable (" + cupsError.value_or("unknown error") + ").");
    }
    for (const Printer& printer : printers) {
        // Both known words take seven characters, as "shared " does.
        const bool named = printer.kind == "virtual" || printer.kind == "retired";
        // The extra blank in "shared " lines the printer names up in one column. Any kind other
        // than the two known words is also shown as shared.
        std::string entry = "  " + (named ? printer.kind : std::string("shared ")) + " " + printer.name;
        // The parts are appended in a fixed order, giving for example "  virtual Files, 2 active
        // jobs; disk full (kept to print again)". An idle printer without a problem is just its
        // kind and name.
        if (printer.activeJobs > 0) entry += ", " + plural(printer.activeJobs, "active job");
        // Its failed documents are kept; this says why they failed and that they can be printed again.
        if (printer.deliveryProblem) entry += "; " + *printer.deliveryProblem + " (kept to print again)";
        line(entry);
    }
    // std::map keeps the accounts in ascending byte order.
    for (const auto& [account, count] : outboxWaiting) {
        // An account whose count is zero may stay in the map; it gets no line.
        if (count > 0) line(plural(count, "job") + " waiting for " + account + " to log in.");
    }
    if (lastJobAt) line("Last job: " + shown(*lastJobAt) + ".");
    if (openFiles) {
        std::string entry = "Open files: " + std::to_string(*openFiles);
        if (openFilesLimit) entry += " of " + std::to_string(*openFilesLimit);
        entry += ".";
        // In 128 bits, so that no recorded figure can overflow the comparison.
        if (openFilesLimit && static_cast<__int128>(*openFiles) * 5 >= static_cast<__int128>(*openFilesLimit) * 4) {
            // Reached from four fifths of the limit on, worked out without fractions: with a limit
            // of 256, 204 files give 1020 against 1024 and add nothing, while 205 give 1025 and
            // add the warning.
            entry += " Near the limit: printing may start failing.";
        }
        line(entry);
    }
    return text;
}

}  // namespace tarnix
