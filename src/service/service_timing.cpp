// Reading the test overrides of the background threads' intervals.
#include "service/service_timing.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace tarnix {

namespace {

// Comma-separated positive seconds, exactly `count` of them; absent otherwise.
std::optional<std::vector<double>> figures(const std::map<std::string, std::string>& environment, const char* name,
                                           size_t count) {
    // An unset variable and a malformed one give the same empty result, so callers keep their
    // defaults in both cases.
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    std::vector<double> values;
    const std::string& text = found->second;
    size_t start = 0;
    // The "<=" allows one more round when the text ends in a comma, so "5," yields an empty last
    // item and is refused, as is an empty text.
    while (start <= text.size()) {
        const size_t end = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, end - start);
        char* rest = nullptr;
        // strtod stops at the first character it cannot use, so "5s" leaves rest on the "s" and is
        // refused. It also accepts "inf" and "nan", hence the finite test below. An empty item
        // needs its own test, since rest would then point at the terminator.
        const double value = std::strtod(item.c_str(), &rest);
        // A year is far more than any interval of ours; more would only overflow the sleeps.
        if (item.empty() || *rest != '\0' || !std::isfinite(value) || value <= 0 || value > 366.0 * 86400) {
            return std::nullopt;
        }
        values.push_back(value);
        start = end + 1;
    }
    // All or nothing: "10,20,30" where two are wanted changes neither value.
    if (values.size() != count) return std::nullopt;
    return values;
}

std::chrono::milliseconds milliseconds(double seconds) {
    // Rounds to the nearest millisecond, so 0.25 becomes 250. The bound in figures keeps the
    // product far inside 64 bits.
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
}

}  // namespace

// Each variable is judged on its own, and a refused one leaves its defaults standing without an
// error.
ServiceTiming ServiceTiming::fromEnvironment(const std::map<std::string, std::string>& environment) {
    ServiceTiming timing;
    if (const auto maintenance = figures(environment, "TARNIX_TEST_MAINTENANCE", 2)) {
        timing.statusInterval = (*maintenance)[0];
        timing.pruneInterval = (*maintenance)[1];
    }
    if (const auto vpn = figures(environment, "TARNIX_TEST_VPN", 4)) {
        // The order of the figures is part of the format: every, slowAfter, maxInterval, timeout.
        timing.vpn = {.every = (*vpn)[0], .slowAfter = (*vpn)[1], .maxInterval = (*vpn)[2], .timeout = (*vpn)[3]};
    }
    if (const auto pace = figures(environment, "TARNIX_TEST_BODY_PACE", 3)) {
        // Only the first two figures are seconds. The third is a byte rate that loses its
        // fraction, and it too is held to the upper bound in figures, 31622400.
        timing.bodyPace = {.grace = milliseconds((*pace)[0]),
                           .window = milliseconds((*pace)[1]),
                           .bytesPerSecond = static_cast<int64_t>((*pace)[2])};
    }
    // figures wants an exact count, so the one-figure form is tried before the two-figure form.
    auto connections = figures(environment, "TARNIX_TEST_CONNECTIONS", 1);
    if (!connections) connections = figures(environment, "TARNIX_TEST_CONNECTIONS", 2);
    if (connections) {
        // A fraction such as 0.5 passes figures but is cut to 0 by the cast; the floor of 1
        // catches that.
        timing.connectionsInAll = std::max<int64_t>(1, static_cast<int64_t>((*connections)[0]));
        if (connections->size() == 2) {
            timing.connectionsPerClient = std::max<int64_t>(1, static_cast<int64_t>((*connections)[1]));
        }
    }
    if (const auto found = environment.find("TARNIX_TEST_DIE_IN_DELIVERY");
        found != environment.end() && !found->second.empty()) {
        timing.dieInDeliveryOf = found->second;
    }
    if (const auto found = environment.find("TARNIX_TEST_HOLD_SAVE"); found != environment.end()) {
        const std::string& text = found->second;
        const size_t comma = text.find(',');
        char* rest = nullptr;
        // Splits at the first comma only, so "2,a,b" gives the count 2 and the text "a,b". Without
        // a comma the whole text lands here and the test below refuses it.
        const std::string count = text.substr(0, std::min(comma, text.size()));
        const long long files = std::strtoll(count.c_str(), &rest, 10);
        if (comma != std::string::npos && comma + 1 < text.size() && !count.empty() && *rest == '\0' && files >= 0) {
            timing.holdSave = HeldSave{files, text.substr(comma + 1)};
        }
    }
    // Memory in MiB and processor seconds, and optionally the wall-clock seconds.
    auto limits = figures(environment, "TARNIX_TEST_PAGE_LIMITS", 3);
    if (!limits) limits = figures(environment, "TARNIX_TEST_PAGE_LIMITS", 2);
    if (limits) {
        // The multiplication happens before the cast, so half a MiB gives 524288 bytes and not 0.
        // With two figures the third limit is 0.
        timing.pageLimits = WorkerProcess::Limits{static_cast<uint64_t>((*limits)[0] * 1024 * 1024),
                                                  std::max(1, static_cast<int>((*limits)[1])),
                                                  limits->size() == 3 ? std::max(1, static_cast<int>((*limits)[2])) : 0};
    }
    return timing;
}

ServiceTiming ServiceTiming::fromEnvironment() {
    std::map<std::string, std::string> environment;
    for (const char* name :
         {"TARNIX_TEST_MAINTENANCE", "TARNIX_TEST_VPN", "TARNIX_TEST_BODY_PACE", "TARNIX_TEST_CONNECTIONS",
          "TARNIX_TEST_DIE_IN_DELIVERY", "TARNIX_TEST_HOLD_SAVE",
          "TARNIX_TEST_PAGE_LIMITS"}) {
        // Only names in this list reach the other overload, so a new variable must be added here
        // as well as read there. Unset ones are skipped, because a null pointer cannot become a
        // string.
        if (const char* value = std::getenv(name)) environment[name] = value;
    }
    return fromEnvironment(environment);
}

}  // namespace tarnix
