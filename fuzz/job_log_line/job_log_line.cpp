// Fuzzes the reading of job-log lines, JobLogEntry::fromJSON: the log is read back to prune it, and its lines
// are whatever is in the file. An entry that is read writes itself back (json()) as one line that reads again
// to the same entry and writes the same line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "printer/job_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto entry = tarnix::JobLogEntry::fromJSON(line);
    if (!entry) return 0;

    const std::string written = entry->json();
    if (written.find('\n') != std::string::npos) __builtin_trap();
    const auto again = tarnix::JobLogEntry::fromJSON(written);
    if (!again) __builtin_trap();
    if (!(*again == *entry)) __builtin_trap();
    if (again->json() != written) __builtin_trap();
    return 0;
}
