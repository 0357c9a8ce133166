// The shape every IPP answer of the service has, for the printers and for the router that answers when no printer
// is found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wire/ipp_codes.h"
#include "wire/ipp_message.h"

namespace tarnix {

// An answer to `request`: its version (2.0 when that is not 1.x or 2.x) and request-id, the status, an operation
// group with charset, language and the message when there is one, then `groups`.
IPPMessage ippAnswer(const IPPMessage& request, uint16_t status, const std::optional<std::string>& message,
                     std::vector<IPPAttributeGroup> groups = {});

inline IPPMessage ippAnswer(const IPPMessage& request, IPPStatus status, const std::optional<std::string>& message,
                            std::vector<IPPAttributeGroup> groups = {}) {
    return ippAnswer(request, status.rawValue(), message, std::move(groups));
}

}  // namespace tarnix
