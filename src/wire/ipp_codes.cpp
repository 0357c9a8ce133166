// The IPP code tables: the one name that is made rather than looked up.
#include "wire/ipp_codes.h"

#include <cstdio>

namespace tarnix {

std::string IPPOperation::describe(uint16_t code) {
    if (auto op = fromRaw(code)) return std::string(op->name());
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "operation-0x%04X", static_cast<unsigned>(code));
    return buffer;
}

}  // namespace tarnix
