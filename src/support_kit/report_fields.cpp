// The envelope rules of the reports.
#include "support_kit/report_fields.h"

#include "common/time_format.h"
#include "common/white_space.h"
#include "json/json_time.h"

namespace tarnix::report {

// Supplies the rules SupportReport leans on: its constructor trims note and contact here, its
// problem() asks here whether it may be sent, and its JSON code converts createdAt here.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string kept = whitespace::trimmed(*text);
    if (kept.empty()) return std::nullopt;
    return kept;
}

bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // With the length fixed at 36, the hyphens fall after 8, 12, 16 and 20 digits: 8,
        // 8+1+4=13, 18, 23. Version and variant digits are not checked.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// ReportClient::send hands this text on as the message of a refusal with status 0.
std::optional<std::string> problem(bool isUserReport, bool carriesUserContent, std::string_view reportID) {
    if (!isUserReport && carriesUserContent) return std::string(kOnlyUserReportsCarryLogs);
    if (!isUUID(reportID)) return std::string(kReportIDMustBeUUID);
    return std::nullopt;
}

json::Value writeTime(std::chrono::system_clock::time_point time) { return timefmt::iso8601(time); }

std::chrono::system_clock::time_point readTime(const json::Reader& reader) {
    const std::string text = reader.string();
    const auto time = json::parseTime(text);
    // fail() must not return, since the next line dereferences the optional.
    if (!time) reader.fail(json::write(json::Value(text)) + " is not an ISO 8601 date");
    return *time;
}

}  // namespace tarnix::report
