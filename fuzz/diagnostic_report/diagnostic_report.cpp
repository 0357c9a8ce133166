// Fuzzes the reading of diagnostic reports, DiagnosticReport::decode: reports travel between the application and
// the maker's endpoint. A report that is read writes itself as text that reads back to the same report and writes
// the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "support_kit/diagnostic_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<tarnix::DiagnosticReport> report;
    try {
        report = tarnix::DiagnosticReport::decode(text);
    } catch (const tarnix::json::SyntaxError&) {
        return 0;
    } catch (const tarnix::json::DecodeError&) {
        return 0;
    }

    const std::string written = report->encoded();
    const auto again = tarnix::DiagnosticReport::decode(written);
    if (!(again == *report) || again.encoded() != written) __builtin_trap();
    (void)report->problem();
    return 0;
}
