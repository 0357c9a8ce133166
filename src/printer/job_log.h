// The job log: one JSON line per IPP request answered and per document saved, forwarded, held, released,
// cancelled while held, reprinted, recovered or failed, appended by every printer of the process to one shared
// file (jobs.jsonl).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_list.h"

namespace tarnix {

// The facts of one HTTP request that log entries, spool records and held documents copy.
struct RequestContext {
    // As the client sent it in its Host header; the printer's fallback host and port when it sent none.
    std::string hostAndPort{};
    std::string remoteAddress{};
    std::optional<std::string> userAgent = std::nullopt;
    // The request came over IPPS.
    bool secure = false;
    // The user who gave the printing password; absent without one.
    std::optional<std::string> authenticatedUser = std::nullopt;

    bool operator==(const RequestContext&) const = default;
};

// One line of the job log. time, event and operation are always written; an absent optional is left out of
// the line, a present one is written even when empty.
struct JobLogEntry {
    std::chrono::system_clock::time_point time{};
    std::string event{};
    std::string operation{};
    std::optional<std::string> status = std::nullopt;
    std::optional<int32_t> jobID = std::nullopt;
    std::optional<std::string> jobName = std::nullopt;
    std::optional<std::string> userName = std::nullopt;
    std::optional<std::string> declaredFormat = std::nullopt;
    std::optional<std::string> detectedFormat = std::nullopt;
    std::optional<int64_t> bytes = std::nullopt;
    std::optional<std::string> savedTo = std::nullopt;
    std::optional<std::string> remoteAddress = std::nullopt;
    std::optional<std::string> userAgent = std::nullopt;
    // "<major>.<minor>"; request entries only.
    std::optional<std::string> ippVersion = std::nullopt;
    // The loggable request attributes; request entries only.
    std::optional<std::map<std::string, std::string>> attributes = std::nullopt;
    std::optional<std::string> message = std::nullopt;
    // The jobs of the documents a release saved together (a combined PDF), in their order; document entries of a
    // holding printer's release only.
    std::optional<std::vector<int32_t>> combinedJobs = std::nullopt;

    // How `savedTo` names the files of a save: every one, joined by ", ", up to kMostFilesNamed; beyond, their
    // count with the first and the last ("20000 files: /a/Scan - page 00001.png ... /a/Scan - page 20000.png"), so
    // that a line stays short whatever the save. Every file stays listed in the document's spool record, which
    // goes to the archive with it.
    static constexpr size_t kMostFilesNamed = 10;
    static std::string savedFiles(const FileList& files);

    // The JSON keys, which are the field names, in field order.
    static constexpr std::array<std::string_view, 17> codingKeys{
        "time",           "event",   "operation",     "status",    "jobID",     "jobName",
        "userName",       "declaredFormat", "detectedFormat", "bytes", "savedTo", "remoteAddress",
        "userAgent",      "ippVersion",     "attributes",     "message", "combinedJobs"};

    // The entry as one compact JSON object without a line feed: keys sorted, "/" not escaped, "time" as
    // ISO 8601 in UTC with whole seconds ("2026-03-01T09:30:00Z"). Text that is not UTF-8 is repaired
    // (U+FFFD), control characters are escaped, so the result is always one line of valid JSON.
    std::string json() const;

    // Reads a line written by json(): time, event and operation must be present and of their type, time in
    // the form json() writes (an offset instead of "Z" is accepted, a fraction is not) with a year from 1678
    // to 2261, which the clock holds; optional keys may be missing or null; unknown keys are ignored. Absent
    // for anything else.
    static std::optional<JobLogEntry> fromJSON(std::string_view line);

    bool operator==(const JobLogEntry&) const = default;
};

// Who may read the job log besides the service's own account. Every line names a job, the user who sent it and
// the address of the phone it came from, so nobody else may, and the system service's group at most.
struct JobLogAccess {
    // The system service: its group (the administrators it lets in) may read the log and enter its folder.
    bool groupReads = false;
    // The folder holding the log is the service's own (the standard logs folder, or one made for the log), so
    // its mode is the service's to set. A folder others share (/tmp, /var/log) that --log points into keeps its
    // mode; only the log in it is made private.
    bool ownFolder = false;

    // 0600, or 0640 for the group.
    mode_t fileMode() const { return groupReads ? 0640 : 0600; }
    // 0700, or 0750 for the group.
    mode_t folderMode() const { return groupReads ? 0750 : 0700; }
};

// The log file, shared by every printer of the process. Appending never fails for its writers: a line that
// cannot be written is dropped.
class JobLog final {
public:
    using Clock = std::chrono::system_clock;

    // A log without a location writes no file but still calls onEntry. The location's parent folder is
    // created when missing, with the folder mode of `access` (a failure there shows up, quietly, at the first
    // append). An existing log file of this account, and its folder when it is the service's own, lose the
    // rights `access` does not give, whatever an earlier version or the creation mask left them.
    explicit JobLog(std::optional<std::filesystem::path> url, JobLogAccess access = {});

    JobLog(const JobLog&) = delete;
    JobLog& operator=(const JobLog&) = delete;

    const std::optional<std::filesystem::path>& url() const { return url_; }

    // Called with every appended entry, first, on the writer's thread and without the lock, also when the
    // line cannot be written. Set once before the log is shared and not changed afterwards (it is read
    // without a lock); it may run on several threads at once.
    std::function<void(const JobLogEntry&)> onEntry;

    // Writes the entry as one line at the end of the file, creating the file when missing. The file is
    // opened for appending on every call and never truncated or replaced here: when it cannot be opened
    // (descriptors exhausted, an interrupted call, a missing folder) the line is dropped and this is said
    // once on standard error.
    void append(const JobLogEntry& entry);

    // Removes the entries older than `before` (an entry at exactly `before` stays) and returns how many; lines
    // that do not decode stay in their place. The file is replaced atomically, and only when something was
    // removed. 0 without a location or when the file cannot be read. Temporary files that an earlier prune left
    // when the service stopped part-way are removed first.
    int64_t prune(Clock::time_point before);

private:
    const std::optional<std::filesystem::path> url_;
    const JobLogAccess access_;
    // Guards every access to the file: the open-write-close of an append and the read-filter-replace of a
    // prune. A leaf lock: nothing else is taken while it is held.
    std::mutex mutex_;
    std::atomic<bool> reportedWriteFailure_{false};
};

}  // namespace tarnix
