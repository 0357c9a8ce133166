// Job-log lines and the file they are appended to.
#include "printer/job_log.h"
#include "common/file_descriptor.h"
#include "common/private_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/console.h"
#include "common/time_format.h"
#include "common/whole_files.h"
#include "json/json.h"
#include "json/json_time.h"
#include "printer/record_reading.h"
#include "printer/record_writing.h"

namespace tarnix {

namespace {

std::optional<std::map<std::string, std::string>> readAttributes(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    std::map<std::string, std::string> attributes;
    for (const auto& [key, item] : value.items()) {
        if (!item.is_string()) return std::nullopt;
        attributes[key] = item.get<std::string>();
    }
    return attributes;
}

std::optional<std::vector<int32_t>> readJobNumbers(const json::Value& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<int32_t> jobs;
    for (const auto& item : value) {
        const auto job = readJSONInteger<int32_t>(item);
        if (!job) return std::nullopt;
        jobs.push_back(*job);
    }
    return jobs;
}

// The name of replaceAtomically's temporary files beside `path`: "." + its name + "." and six characters that
// mkostemp chooses.
constexpr std::string_view kTemporaryEnding = "XXXXXX";

std::string temporaryPrefix(const std::filesystem::path& path) {
    // Built by appending: g++ 12 warns falsely (-Wrestrict) about "." + name at -O3.
    std::string prefix(".");
    prefix.append(path.filename().string());
    prefix.append(".");
    return prefix;
}

// Removes the temporary files a prune interrupted by a crash left beside `path`. Only a prune makes them, and
// prunes of this log never overlap, so none of them is in use.
void removeLeftoverTemporaries(const std::filesystem::path& path) {
    const std::string prefix = temporaryPrefix(path);
    std::error_code error;
    std::filesystem::directory_iterator entries(path.parent_path().empty() ? "." : path.parent_path(), error);
    if (error) return;
    for (auto entry = entries; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (error) break;
        std::string name = entry->path().filename().string();
        if (name.size() != prefix.size() + kTemporaryEnding.size() || !name.starts_with(prefix)) continue;
        bool mkostempEnding = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                          [](unsigned char c) { return std::isalnum(c) != 0; });
        std::error_code ignored;
        if (mkostempEnding) std::filesystem::remove(entry->path(), ignored);
    }
}

// Takes from the open entry `fd` every right that `allowed` does not give, when it belongs to this account and is
// a folder or a file of its own (never through a second name, which could be another's file).
void takeAwayRights(int fd, mode_t allowed) {
    struct stat info{};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) return;
    if (!S_ISDIR(info.st_mode) && !(S_ISREG(info.st_mode) && info.st_nlink == 1)) return;
    const mode_t current = info.st_mode & 07777;
    if ((current & ~allowed) != 0) (void)::fchmod(fd, current & allowed);
}

// Readers see the old or the new contents, never a part.
bool replaceAtomically(const std::filesystem::path& path, const std::string& contents, mode_t mode) {
    try {
        writeFileAtomically(path, contents, mode);
        return true;
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
}

}  // namespace

std::string JobLogEntry::savedFiles(const FileList& files) {
    if (files.size() > kMostFilesNamed) {
        return std::to_string(files.size()) + " files: " + files.front().string() + " ... " + files.back().string();
    }
    std::string named;
    for (const auto& file : files) {
        if (!named.empty()) named += ", ";
        named += file.string();
    }
    return named;
}

std::string JobLogEntry::json() const {
    // One compact line with sorted keys; the writer repairs text that is not UTF-8.
    json::Value object = json::Value::object();
    object["time"] = timefmt::iso8601(time);
    object["event"] = event;
    object["operation"] = operation;
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value) object[key] = *value;
    };
    put("status", status);
    if (jobID) object["jobID"] = *jobID;
    put("jobName", jobName);
    put("userName", userName);
    put("declaredFormat", declaredFormat);
    put("detectedFormat", detectedFormat);
    if (bytes) object["bytes"] = *bytes;
    put("savedTo", savedTo);
    put("remoteAddress", remoteAddress);
    put("userAgent", userAgent);
    put("ippVersion", ippVersion);
    if (attributes) {
        json::Value map = json::Value::object();
        for (const auto& [key, value] : *attributes) map[key] = value;
        object["attributes"] = std::move(map);
    }
    put("message", message);
    if (combinedJobs) {
        json::Value jobs = json::Value::array();
        for (int32_t job : *combinedJobs) jobs.push_back(job);
        object["combinedJobs"] = std::move(jobs);
    }
    return json::write(object);
}

std::optional<JobLogEntry> JobLogEntry::fromJSON(std::string_view line) {
    auto parsed = parseRecordObject(line);
    if (!parsed) return std::nullopt;
    const json::Value& object = *parsed;
    std::string time, event, operation;
    if (!readRequired(object, "time", time, readJSONString) || !readRequired(object, "event", event, readJSONString) ||
        !readRequired(object, "operation", operation, readJSONString)) {
        return std::nullopt;
    }
    auto instant = json::parseTime(time);
    if (!instant) return std::nullopt;

    JobLogEntry entry{.time = *instant, .event = std::move(event), .operation = std::move(operation)};
    bool ok = readOptional(object, "status", entry.status, readJSONString) &&
              readOptional(object, "jobID", entry.jobID, readJSONInteger<int32_t>) &&
              readOptional(object, "jobName", entry.jobName, readJSONString) &&
              readOptional(object, "userName", entry.userName, readJSONString) &&
              readOptional(object, "declaredFormat", entry.declaredFormat, readJSONString) &&
              readOptional(object, "detectedFormat", entry.detectedFormat, readJSONString) &&
              readOptional(object, "bytes", entry.bytes, readJSONInteger<int64_t>) &&
              readOptional(object, "savedTo", entry.savedTo, readJSONString) &&
              readOptional(object, "remoteAddress", entry.remoteAddress, readJSONString) &&
              readOptional(object, "userAgent", entry.userAgent, readJSONString) &&
              readOptional(object, "ippVersion", entry.ippVersion, readJSONString) &&
              readOptional(object, "attributes", entry.attributes, readAttributes) &&
              readOptional(object, "message", entry.message, readJSONString) &&
              readOptional(object, "combinedJobs", entry.combinedJobs, readJobNumbers);
    if (!ok) return std::nullopt;
    return entry;
}

JobLog::JobLog(std::optional<std::filesystem::path> url, JobLogAccess access)
    : url_(std::move(url)), access_(access) {
    if (!url_) return;
    if (url_->has_parent_path()) {
        std::error_code ignored;
        createFolders(url_->parent_path(), access_.folderMode(), ignored);
        if (access_.ownFolder) {
            FileDescriptor folder(
                ::open(url_->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (folder) takeAwayRights(folder.get(), access_.folderMode());
        }
    }
    // O_NONBLOCK: a FIFO put in the log's place must not hold up the start.
    FileDescriptor file(::open(url_->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file) takeAwayRights(file.get(), access_.fileMode());
}

void JobLog::append(const JobLogEntry& entry) {
    if (onEntry) onEntry(entry);
    if (!url_) return;
    std::string line;
    try {
        line = entry.json();
    } catch (const std::exception&) {
        return;
    }
    line.push_back('\n');

    std::lock_guard lock(mutex_);
    // Opened for appending on every call: never truncate or replace the history because an open failed.
    FileDescriptor file(::open(url_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, access_.fileMode()));
    if (!file) {
        int error = errno;
        if (!reportedWriteFailure_.exchange(true)) {
            std::string notice = "tarnixd: cannot open the job log " + url_->string() + ": " +
                                 std::generic_category().message(error) + "; entries that cannot be written "
                                 "are dropped";
            console::error(notice);
        }
        return;
    }
    writeRecord(file.get(), line);
}

int64_t JobLog::prune(Clock::time_point before) {
    if (!url_) return 0;
    std::lock_guard lock(mutex_);
    removeLeftoverTemporaries(*url_);
    mode_t mode = access_.fileMode();
    auto contents = readRecordFile(*url_, &mode);
    if (!contents) return 0;
    // The new file never gives more than the log's own mode, whatever the old one had.
    mode &= access_.fileMode();

    int64_t removed = 0;
    std::string kept;
    kept.reserve(contents->size());
    size_t start = 0;
    while (start < contents->size()) {
        size_t end = contents->find('\n', start);
        if (end == std::string::npos) end = contents->size();
        std::string_view line(contents->data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        auto entry = JobLogEntry::fromJSON(line);
        if (entry && entry->time < before) {
            ++removed;
            continue;
        }
        kept.append(line);
        kept.push_back('\n');
    }
    if (removed > 0) replaceAtomically(*url_, kept, mode);
    return removed;
}

}  // namespace tarnix
