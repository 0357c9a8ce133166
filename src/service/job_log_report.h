// The plain-text summary of the job log for --report: which devices send which formats, which operations end
// how, which job attributes each client sets, which printer attributes clients ask for that are not supplied,
// and the latest errors.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "printer/job_log.h"

namespace tarnix::JobLogReport {

// The number of job names shown as examples per client and format, and of errors listed at the end.
inline constexpr size_t kSampleNames = 5;
inline constexpr size_t kListedErrors = 20;

// The entries of the log at `file` in file order. Empty lines are dropped; a line that does not decode as an
// entry is skipped without a word, and so is a line that is not UTF-8 (a line torn by a crash or a full disk
// must not make the whole log unreadable). Throws std::filesystem::filesystem_error when the file cannot be
// read.
std::vector<JobLogEntry> load(const std::filesystem::path& file);

// The report over `entries`, every line ended by "\n". Text that came from clients (names, formats, user
// agents, attribute values, messages) is escaped as the console escapes it, since the report is read in a
// terminal. Never fails.
std::string summarize(const std::vector<JobLogEntry>& entries);

}  // namespace tarnix::JobLogReport
