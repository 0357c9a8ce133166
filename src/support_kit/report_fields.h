// What the diagnostic and the support report have in common: the envelope's rules (trimmed note and contact,
// report ids as UUIDs, only user reports carrying logs) and the reading and writing of its dates and logs.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"

namespace tarnix {

// Log excerpts: a name and its lines.
using ReportLogs = std::map<std::string, std::vector<std::string>>;

namespace report {

// The kind of the reports the user sends; only they may carry logs, a note or a contact.
inline constexpr std::string_view kUserReport = "user-report";
inline constexpr std::string_view kOnlyUserReportsCarryLogs = "only user reports carry logs";
inline constexpr std::string_view kReportIDMustBeUUID = "reportID must be a UUID";

// `text` without Unicode white space and line breaks at either end; absent when nothing is left or it was absent.
std::optional<std::string> trimmed(const std::optional<std::string>& text);

// 32 hex digits in groups of 8-4-4-4-12 joined by "-", 36 characters in all, either case.
bool isUUID(std::string_view text);

// The first reason a report must not be sent: logs, note or contact on a report that is not the user's, then a
// report id that is not a UUID.
std::optional<std::string> problem(bool isUserReport, bool carriesUserContent, std::string_view reportID);

// "2026-03-01T12:00:00Z": UTC, whole seconds.
json::Value writeTime(std::chrono::system_clock::time_point time);
// An ISO 8601 date-time; invalidValue otherwise.
std::chrono::system_clock::time_point readTime(const json::Reader& reader);

}  // namespace report

}  // namespace tarnix
