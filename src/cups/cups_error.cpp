// The texts of CUPS errors.
#include "cups/cups_error.h"

#include <cstdio>

namespace tarnix {

// Builds the two kinds of CUPS error and the text people read in them. status names the operation,
// the refusal and the printer's own words, and keeps the whole answer so that callers can branch
// on its code. missingFilters adds the install hint to a text and carries no answer.
CUPSError::CUPSError(Kind kind, std::string message, std::string operation, std::optional<IPPMessage> response)
    : Error(std::move(message)), kind_(kind), operation_(std::move(operation)), response_(std::move(response)) {}

CUPSError CUPSError::status(std::string operation, IPPMessage response) {
    std::string text = operation + " failed with ";
    if (auto known = IPPStatus::fromRaw(response.code)) {
        text += std::string(known->keyword());
    } else {
        // Six characters and the terminating null take 7 of the 8 bytes: a code of 1177 without a
        // known keyword reads 0x0499.
        char code[8];
        std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(response.code));
        text += code;
    }
    if (const auto* group = response.group(IPPGroupTag::operation)) {
        if (const auto* message = group->attribute("status-message")) {
            if (const auto* value = message->value()) {
                if (auto said = value->stringValue()) {
                    // The printer's own text, without the line feed or control characters some end it with.
                    while (!said->empty() && (static_cast<unsigned char>(said->back()) <= 0x20 || said->back() == 0x7F)) {
                        said->pop_back();
                    }
                    // A message of nothing but blanks is empty by now and adds no colon.
                    if (!said->empty()) text += ": " + *said;
                }
            }
        }
    }
    return CUPSError(Kind::status, std::move(text), std::move(operation), std::move(response));
}

CUPSError CUPSError::missingFilters(const std::string& text) {
    return CUPSError(Kind::missingFilters, text + " (" + kCUPSFiltersHint + ")", "", std::nullopt);
}

}  // namespace tarnix
