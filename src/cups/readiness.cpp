// Readiness from printer attributes.
#include "cups/readiness.h"

namespace tarnix {

namespace {

const IPPValue* firstValue(const std::vector<IPPAttribute>& attributes, std::string_view name) {
    const IPPAttribute* attribute = firstAttribute(attributes, name);
    return attribute != nullptr ? attribute->value() : nullptr;
}

}  // namespace

QueueReadiness QueueReadiness::from(const std::vector<IPPAttribute>& attributes) {
    const IPPValue* accepting = firstValue(attributes, "printer-is-accepting-jobs");
    // Compares with false rather than negating, so a printer is turned away only on an explicit
    // false. A missing attribute skips the test.
    if (accepting != nullptr && accepting->boolValue() == false) return {false, "isn't accepting jobs", false};
    const IPPValue* state = firstValue(attributes, "printer-state");
    // 0 stands for a missing or mistyped printer-state: neither stopped (5) nor processing (4).
    const int32_t stateNumber = state != nullptr ? state->intValue().value_or(0) : 0;
    if (stateNumber == 5) return {false, "is paused", false};
    if (const IPPAttribute* reasons = firstAttribute(attributes, "printer-state-reasons")) {
        for (const auto& value : reasons->values) {
            const auto text = value.stringValue();
            // A prefix test, because IPP lets a reason keyword carry a severity suffix:
            // "offline-report" and "shutdown-error" count as well as the bare words. Every value
            // is looked at, since a printer can give several reasons at once.
            if (text && (text->starts_with("offline") || text->starts_with("shutdown"))) {
                return {false, "is offline", false};
            }
        }
    }
    // A state of 4 is still ready: the job waits its turn, and busy lets a caller prefer an idle
    // printer.
    return {true, std::nullopt, stateNumber == 4};
}

}  // namespace tarnix
