// The address of a network printer that a CUPS queue's jobs go to directly: an "ipp://", "ipps://", "http://"
// or "https://" URL, read into host, port, resource path and whether the connection is encrypted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnix {

// An address that cannot be used; the message is the address followed by advice with an example.
class PrinterAddressError : public Error {
public:
    using Error::Error;
    bool operator==(const PrinterAddressError& other) const { return message() == other.message(); }
};

struct PrinterAddress {
    // Without the brackets of an IPv6 literal.
    std::string host;
    uint16_t port = 631;
    // From the first "/" after "://" to the end, a query included; "/ipp/print" when there is none.
    std::string path;
    // "ipps" or "https".
    bool secure = false;

    // Throws PrinterAddressError for any other scheme (letter case does not matter) or an empty host. A
    // missing port is 631 for ipp and ipps, 80 for http and 443 for https.
    static PrinterAddress parse(std::string_view address);

    bool operator==(const PrinterAddress&) const = default;
};

}  // namespace tarnix
