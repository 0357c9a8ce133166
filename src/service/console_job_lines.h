// The console lines of the job log: one line per request, saved document or error, as the log writes them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "printer/job_log.h"

namespace tarnix {

// The time of day with the local offset and no date: "14:03:22+02:00".
std::string consoleTime(std::chrono::system_clock::time_point time);

// The lines for one entry: none for a request entry when `quiet`, two for a document entry with a message.
// Text from the entry (job names, user agents, messages that quote a client) is escaped, line breaks
// included, so that no client can start a line of its own or send the terminal an escape sequence.
std::vector<std::string> consoleJobLines(const JobLogEntry& entry, bool quiet);

// The job log's onEntry hook: prints consoleJobLines with the console's --quiet setting.
void printJobLines(const JobLogEntry& entry);

}  // namespace tarnix
