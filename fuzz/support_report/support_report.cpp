// Fuzzes the reading of support reports, SupportReport::decode, with free-form details and with none: reports
// travel between the application and the maker's endpoint. A report that is read writes itself as text that reads
// back to the same report and writes the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "support_kit/support_report.h"

namespace {

template <class Details>
void roundTrip(std::string_view text) {
    using Report = tarnix::SupportReport<Details>;
    std::optional<Report> report;
    try {
        report = Report::decode(text);
    } catch (const tarnix::json::SyntaxError&) {
        return;
    } catch (const tarnix::json::DecodeError&) {
        return;
    }
    const std::string written = report->encoded();
    const auto again = Report::decode(written);
    if (!(again == *report) || again.encoded() != written) __builtin_trap();
    (void)report->problem();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<tarnix::NoDetails>(text);
    roundTrip<tarnix::json::Value>(text);
    return 0;
}
