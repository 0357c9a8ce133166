// The map from URL paths to printers. Every comparison of a request path with a printer's resource path goes
// through `normalize`, so that both sides are in one canonical form.
#pragma once

#include <string>
#include <string_view>

namespace tarnix {

class PrinterRouter final {
public:
    // A request target or path in the form resource paths are stored in: query and fragment cut off,
    // percent escapes decoded (left as they are when they are not valid escapes of UTF-8 text), every "/"
    // trimmed from both ends. "/Photo%20Booth/?x=1" gives "Photo Booth". Never fails.
    static std::string normalize(std::string_view target);
};

}  // namespace tarnix
