// The envelope rules of the reports.
#include "support_kit/report_fields.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/time_format.h"
#include "json/json_time.h"

namespace tarnix::report {

namespace {

// Unicode white space (which takes in the line and paragraph separators) and the line breaks U+000A to U+000D
// and U+0085.
bool isBlank(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85; }

}  // namespace

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text->data());
    const int32_t length = static_cast<int32_t>(text->size());
    // Front: skip blank characters.
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isBlank(c)) break;
        start = next;
    }
    // Back: step back over blank characters.
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !isBlank(c)) break;
        end = previous;
    }
    if (end <= start) return std::nullopt;
    return text->substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> problem(bool isUserReport, bool carriesUserContent, std::string_view reportID) {
    if (!isUserReport && carriesUserContent) return std::string(kOnlyUserReportsCarryLogs);
    if (!isUUID(reportID)) return std::string(kReportIDMustBeUUID);
    return std::nullopt;
}

json::Value writeTime(std::chrono::system_clock::time_point time) { return timefmt::iso8601(time); }

std::chrono::system_clock::time_point readTime(const json::Reader& reader) {
    const std::string text = reader.string();
    const auto time = json::parseTime(text);
    if (!time) reader.fail(json::write(json::Value(text)) + " is not an ISO 8601 date");
    return *time;
}

}  // namespace tarnix::report
