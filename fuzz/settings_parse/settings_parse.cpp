// Fuzzes the settings parser, ServiceConfiguration::parse: the settings file is written by hand and by the
// companion application, and sent over the control channel. Any bytes give settings or a Problem, nothing
// else; settings that parse write themselves out as text that parses again to the same settings, and write
// the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/service_configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tarnix::ServiceConfiguration settings;
    try {
        settings = tarnix::ServiceConfiguration::parse(text);
    } catch (const tarnix::ServiceConfiguration::Problem& problem) {
        if (problem.message().empty()) __builtin_trap();
        return 0;
    }

    const std::string written = settings.fileText();
    const auto again = tarnix::ServiceConfiguration::parse(written);
    if (!(again == settings)) __builtin_trap();
    if (again.fileText() != written) __builtin_trap();
    if (!tarnix::ServiceConfiguration::changedSettings(settings, again).empty()) __builtin_trap();
    (void)tarnix::VirtualPrinterSpec::resourcePaths(settings.printers.value_or(std::vector<tarnix::VirtualPrinterSpec>{}));
    return 0;
}
