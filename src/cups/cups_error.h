// The error of an IPP operation that CUPS (or a network printer) refused, and of a PDF refused for want of
// filters.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "wire/ipp_message.h"

namespace tarnix {

// What the service tells people when CUPS cannot print PDFs here.
inline constexpr const char* kCUPSFiltersHint =
    "CUPS on this computer has no filters to print PDFs with; install the cups package (sudo apt install cups)";

class CUPSError : public Error {
public:
    enum class Kind { status, missingFilters };

    // "<operation> failed with <status keyword or 0x%04X>", then ": " and the answer's status-message when it
    // has one (even an empty one).
    static CUPSError status(std::string operation, IPPMessage response);
    // The text, then " (" + the filters hint + ")".
    static CUPSError missingFilters(const std::string& text);

    Kind kind() const noexcept { return kind_; }
    // The operation and the whole answer, for `status`.
    const std::string& operation() const noexcept { return operation_; }
    const std::optional<IPPMessage>& response() const noexcept { return response_; }

private:
    CUPSError(Kind kind, std::string message, std::string operation, std::optional<IPPMessage> response);

    Kind kind_;
    std::string operation_;
    std::optional<IPPMessage> response_;
};

}  // namespace tarnix
