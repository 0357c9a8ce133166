// The control records' JSON forms, the summary of a job and the measuring of the kept documents' folder.
#include "control/control_records.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/text.h"
#include "common/time_format.h"
#include "json/json_time.h"
#include "printer/job.h"
#include "printer/virtual_printer.h"

namespace tarnix {

namespace {

namespace fs = std::filesystem;

// Turns the control records into JSON and back, and fills three of them from live sources: a job,
// a rejection note on disk and a folder walk. Each toJSON writes the keys that the fromJSON beside
// it asks for, so a key is renamed or added on both sides together. Members asked for with get are
// the ones toJSON writes every time; optional ones go through putOptional and getOptional or a
// presence test. Times travel as text, written by timefmt::iso8601 and read back by the two
// helpers here. Nothing is shared between calls.
std::chrono::system_clock::time_point readTime(const json::Reader& reader) {
    const auto time = json::parseTime(reader.string());
    // The dereference on the next line relies on fail() not returning, because `time` is empty
    // here.
    if (!time) reader.fail("is not a time of the form 2026-03-01T09:30:00Z");
    return *time;
}

// A missing key gives an absent time, but a key that is there with unreadable text fails in
// readTime: a malformed time is not passed off as an absent one.
std::optional<std::chrono::system_clock::time_point> readOptionalTime(const json::Reader& reader,
                                                                      std::string_view key) {
    const auto member = reader.optional(key);
    if (!member) return std::nullopt;
    return readTime(*member);
}

}  // namespace

// Hello.

json::Value ControlHello::toJSON() const {
    json::Value object = json::Value::object();
    object["protocolVersion"] = protocolVersion;
    object["serviceVersion"] = serviceVersion;
    json::putOptional(object, "serviceBuild", serviceBuild);
    object["system"] = system;
    object["user"] = user;
    object["canChangeSettings"] = canChangeSettings;
    json::putOptional(object, "unlockedBy", unlockedBy);
    object["settingsPath"] = settingsPath;
    object["port"] = port;
    return object;
}

// protocolVersion is stored as it came and compared with nothing, so whoever cares which version
// is speaking has to check it on the result.
ControlHello ControlHello::fromJSON(const json::Reader& reader) {
    ControlHello hello;
    hello.protocolVersion = reader.get<int64_t>("protocolVersion");
    hello.serviceVersion = reader.get<std::string>("serviceVersion");
    hello.serviceBuild = reader.getOptional<std::string>("serviceBuild");
    hello.system = reader.get<bool>("system");
    hello.user = reader.get<std::string>("user");
    hello.canChangeSettings = reader.get<bool>("canChangeSettings");
    hello.unlockedBy = reader.getOptional<std::string>("unlockedBy");
    hello.settingsPath = reader.get<std::string>("settingsPath");
    hello.port = reader.get<uint16_t>("port");
    return hello;
}

// Printers.

json::Value PrinterList::Shared::toJSON() const {
    return json::Value{{"queue", queue},
                       {"macName", macName},
                       {"advertisedName", advertisedName},
                       {"path", path},
                       {"makeAndModel", makeAndModel}};
}

PrinterList::Shared PrinterList::Shared::fromJSON(const json::Reader& reader) {
    // Designated initialisers must follow the order in which the header declares the members;
    // moving a member there means moving it here too. The same holds for the other records built
    // in this way.
    return Shared{.queue = reader.get<std::string>("queue"),
                  .macName = reader.get<std::string>("macName"),
                  .advertisedName = reader.get<std::string>("advertisedName"),
                  .path = reader.get<std::string>("path"),
                  .makeAndModel = reader.get<std::string>("makeAndModel")};
}

json::Value PrinterList::Skipped::toJSON() const {
    return json::Value{{"queue", queue}, {"macName", macName}, {"reason", reason}};
}

PrinterList::Skipped PrinterList::Skipped::fromJSON(const json::Reader& reader) {
    return Skipped{.queue = reader.get<std::string>("queue"),
                   .macName = reader.get<std::string>("macName"),
                   .reason = reader.get<std::string>("reason")};
}

json::Value PrinterList::Virtual::toJSON() const {
    json::Value object{{"name", name}, {"path", path}, {"description", description}};
    json::putOptional(object, "owner", owner);
    return object;
}

PrinterList::Virtual PrinterList::Virtual::fromJSON(const json::Reader& reader) {
    return Virtual{.name = reader.get<std::string>("name"),
                   .path = reader.get<std::string>("path"),
                   .owner = reader.getOptional<std::string>("owner"),
                   .description = reader.get<std::string>("description")};
}

json::Value certificateNoticeToJSON(const CertificateNotice& notice) {
    json::Value object{{"address", notice.address},
                       {"fingerprint", notice.fingerprint},
                       {"subject", notice.subject},
                       {"seenAt", timefmt::iso8601(notice.seenAt)}};
    json::putOptional(object, "replaces", notice.replaces);
    return object;
}

CertificateNotice certificateNoticeFromJSON(const json::Reader& reader) {
    // The time has no get of its own, so the member's reader is handed to readTime, and a
    // complaint about the text is raised on "seenAt" itself rather than on the whole notice.
    return CertificateNotice{.address = reader.get<std::string>("address"),
                             .fingerprint = reader.get<std::string>("fingerprint"),
                             .subject = reader.get<std::string>("subject"),
                             .replaces = reader.getOptional<std::string>("replaces"),
                             .seenAt = readTime(reader["seenAt"])};
}

// The three lists are written even when empty, since fromJSON asks for them with get. Note that
// virtualPrinters goes under the key "virtual".
json::Value PrinterList::toJSON() const {
    json::Value object = json::Value::object();
    object["shared"] = json::toValue(shared);
    object["skipped"] = json::toValue(skipped);
    object["virtual"] = json::toValue(virtualPrinters);
    json::putOptional(object, "cupsError", cupsError);
    // The test is on the optional, not on the length: an absent list writes no key, while a
    // present but empty one writes an empty array. The array is built by hand because a notice is
    // converted by a free function rather than a toJSON member.
    if (untrustedCertificates) {
        json::Value notices = json::Value::array();
        for (const auto& notice : *untrustedCertificates) notices.push_back(certificateNoticeToJSON(notice));
        object["untrustedCertificates"] = std::move(notices);
    }
    json::putOptional(object, "certificatesTrustedUntilRestart", certificatesTrustedUntilRestart);
    return object;
}

PrinterList PrinterList::fromJSON(const json::Reader& reader) {
    PrinterList list;
    list.shared = reader.get<std::vector<Shared>>("shared");
    list.skipped = reader.get<std::vector<Skipped>>("skipped");
    list.virtualPrinters = reader.get<std::vector<Virtual>>("virtual");
    list.cupsError = reader.getOptional<std::string>("cupsError");
    if (const auto notices = reader.optional("untrustedCertificates")) {
        // Done before the loop so that push_back has a vector to add to, and so that an empty
        // array comes back as a present, empty list, just as toJSON wrote it.
        list.untrustedCertificates.emplace();
        for (const auto& notice : notices->elements()) {
            list.untrustedCertificates->push_back(certificateNoticeFromJSON(notice));
        }
    }
    list.certificatesTrustedUntilRestart =
        reader.getOptional<std::map<std::string, std::string>>("certificatesTrustedUntilRestart");
    return list;
}

// Jobs.

JobSummary JobSummary::of(const Job& job, const VirtualPrinter& printer) {
    // Everything is copied into the summary, which can then be encoded after the printer's lock
    // has been let go.
    JobSummary summary;
    summary.id = job.id;
    summary.printer = printer.config().name;
    summary.printerPath = printer.config().resourcePath;
    summary.name = job.name;
    summary.user = job.userName;
    summary.state = std::string(job.state.keyword());
    summary.message = job.stateMessage;
    summary.createdAt = job.createdAt;
    summary.completedAt = job.completedAt;
    for (const auto& file : job.savedFiles) summary.files.push_back(file.string());
    // Set only when the list leaves names out. A job that saved 500 files and names 100 gets
    // fileCount 500; one that saved 3 and names 3 gets none, and the length of `files` is then the
    // count. The cast keeps the comparison between signed numbers.
    if (job.savedFilesInAll() > static_cast<int64_t>(job.savedFiles.size())) summary.fileCount = job.savedFilesInAll();
    summary.format = job.detectedFormat;
    return summary;
}

json::Value JobSummary::toJSON() const {
    json::Value object{{"id", id},
                       {"printer", printer},
                       {"printerPath", printerPath},
                       {"name", name},
                       {"user", user},
                       {"state", state},
                       {"message", message},
                       {"createdAt", timefmt::iso8601(createdAt)},
                       {"files", json::toValue(files)}};
    // Written by hand, as the time must become text before it is stored. A job without a
    // completion time gets no key, which readOptionalTime reads back as absent.
    if (completedAt) object["completedAt"] = timefmt::iso8601(*completedAt);
    json::putOptional(object, "format", format);
    json::putOptional(object, "fileCount", fileCount);
    return object;
}

JobSummary JobSummary::fromJSON(const json::Reader& reader) {
    JobSummary summary;
    summary.id = reader.get<int32_t>("id");
    summary.printer = reader.get<std::string>("printer");
    summary.printerPath = reader.get<std::string>("printerPath");
    summary.name = reader.get<std::string>("name");
    summary.user = reader.get<std::string>("user");
    summary.state = reader.get<std::string>("state");
    summary.message = reader.get<std::string>("message");
    summary.createdAt = readTime(reader["createdAt"]);
    summary.completedAt = readOptionalTime(reader, "completedAt");
    summary.files = reader.get<std::vector<std::string>>("files");
    summary.format = reader.getOptional<std::string>("format");
    summary.fileCount = reader.getOptional<int64_t>("fileCount");
    return summary;
}

// Settings.

fs::path SettingsSnapshot::rejectionURL(const fs::path& settingsFile) {
    fs::path note = settingsFile;
    // += adds the text to the last name without a separator, where /= would start a new path
    // component. The old extension stays: settings.json becomes settings.json.rejected-reason.
    note += ".rejected-reason";
    return note;
}

// A missing note, one that cannot be opened and one holding only blanks give the same absent
// result; callers cannot tell them apart.
std::optional<std::string> SettingsSnapshot::readRejection(const fs::path& settingsFile) {
    std::ifstream in(rejectionURL(settingsFile), std::ios::binary);
    if (!in) return std::nullopt;
    // A note is a sentence or two; more than this is not ours.
    constexpr std::streamsize kMaxNote = 64 * 1024;
    std::string text(static_cast<size_t>(kMaxNote), '\0');
    in.read(text.data(), kMaxNote);
    // A note shorter than the buffer makes read() set the stream's fail bit, so the stream's state
    // is not tested and gcount() tells what arrived. Without the resize, a 40-byte note would be
    // followed by 65,496 zero bytes. A longer file is cut at 65,536 bytes, not refused.
    text.resize(static_cast<size_t>(in.gcount()));
    std::string note(text::trimmed(text, text::kASCIIWhiteSpace));
    if (note.empty()) return std::nullopt;
    return note;
}

json::Value SettingsSnapshot::toJSON() const {
    json::Value object{{"settings", settings.toJSON()}, {"path", path}, {"fixedByCommandLine", json::toValue(fixedByCommandLine)}};
    json::putOptional(object, "rejected", rejected);
    return object;
}

SettingsSnapshot SettingsSnapshot::fromJSON(const json::Reader& reader) {
    SettingsSnapshot snapshot;
    snapshot.settings = reader.get<ServiceConfiguration>("settings");
    snapshot.path = reader.get<std::string>("path");
    snapshot.fixedByCommandLine = reader.get<std::vector<std::string>>("fixedByCommandLine");
    snapshot.rejected = reader.getOptional<std::string>("rejected");
    return snapshot;
}

// Kept documents.

ArchiveInfo ArchiveInfo::measure(const fs::path& folder, int64_t keepDays) {
    // The path and keepDays are filled in at once, so that the early return below still gives a
    // usable record with zero counts.
    ArchiveInfo info{.path = folder.string(), .bytes = 0, .files = 0, .keepDays = keepDays};
    std::error_code error;
    fs::recursive_directory_iterator entries(folder, fs::directory_options::skip_permission_denied, error);
    if (error) return info;
    // increment(error) is used because ++ reports a failure by throwing, and measuring has to
    // return whatever it managed to count.
    for (const fs::recursive_directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            // An entry that cannot be read is left out; the walk goes on with the next one when it can.
            error.clear();
            continue;
        }
        // Kept apart from `error`, so that trouble with one file is not mistaken for trouble with
        // the walk.
        std::error_code entryError;
        // symlink_status looks at the link itself. status would follow it, and a link to a file
        // would then add the size of its target, perhaps one outside the folder or one already
        // counted. Folders are passed over here too, but the walk still goes down into them.
        const fs::file_status status = entries->symlink_status(entryError);
        if (entryError || !fs::is_regular_file(status)) continue;
        const auto size = entries->file_size(entryError);
        // On failure file_size gives the largest unsigned value, which the cast would turn into
        // -1, so it must not be added. The file still counts below, as it was seen to be there.
        if (!entryError) info.bytes += static_cast<int64_t>(size);
        // With report.pdf of 1,000 bytes and report.json of 200, bytes is 1,200 and files is 1.
        // The comparison is case-sensitive, so notes.JSON counts as a document; so does a file
        // named just ".json", whose extension is empty to std::filesystem.
        if (entries->path().extension() != ".json") info.files += 1;
    }
    return info;
}

json::Value ArchiveInfo::toJSON() const {
    return json::Value{{"path", path}, {"bytes", bytes}, {"files", files}, {"keepDays", keepDays}};
}

// Takes the figures as they were sent; the path is not looked at on the reading side.
ArchiveInfo ArchiveInfo::fromJSON(const json::Reader& reader) {
    return ArchiveInfo{.path = reader.get<std::string>("path"),
                       .bytes = reader.get<int64_t>("bytes"),
                       .files = reader.get<int64_t>("files"),
                       .keepDays = reader.get<int64_t>("keepDays")};
}

// Remote access.

json::Value RemoteAccessInfo::toJSON() const {
    json::Value object{{"reach", std::string(reach.text())},
                       {"passwordSet", passwordSet},
                       {"maxDocumentMB", maxDocumentMB},
                       {"requestsPerMinute", requestsPerMinute},
                       {"vpnAddresses", json::toValue(vpnAddresses)},
                       {"profileURLs", json::toValue(profileURLs)}};
    json::putOptional(object, "ippsPort", ippsPort);
    json::putOptional(object, "fingerprint", fingerprint);
    json::putOptional(object, "tailscaleName", tailscaleName);
    json::putOptional(object, "publicHost", publicHost);
    return object;
}

RemoteAccessInfo RemoteAccessInfo::fromJSON(const json::Reader& reader) {
    RemoteAccessInfo info;
    // The member's reader is kept so that a wrong word is reported on "reach" itself.
    const json::Reader reachReader = reader["reach"];
    const auto reach = AccessPolicy::Reach::fromText(reachReader.string());
    // As in readTime, the dereference below relies on fail() not returning. The words listed in
    // the message have to be kept in step with those fromText accepts.
    if (!reach) reachReader.fail("is not one of lan, lanAndVPN, anywhere");
    info.reach = *reach;
    info.ippsPort = reader.getOptional<uint16_t>("ippsPort");
    info.fingerprint = reader.getOptional<std::string>("fingerprint");
    info.passwordSet = reader.get<bool>("passwordSet");
    info.maxDocumentMB = reader.get<int64_t>("maxDocumentMB");
    info.requestsPerMinute = reader.get<int64_t>("requestsPerMinute");
    info.vpnAddresses = reader.get<std::vector<std::string>>("vpnAddresses");
    info.tailscaleName = reader.getOptional<std::string>("tailscaleName");
    info.publicHost = reader.getOptional<std::string>("publicHost");
    // Asked for with get, like vpnAddresses: having no entries is sent as an empty array, not by
    // leaving the key out.
    info.profileURLs = reader.get<std::vector<std::string>>("profileURLs");
    return info;
}

}  // namespace tarnix
