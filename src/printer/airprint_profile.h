// The configuration profile that adds every printer as a fixed AirPrint printer on a phone that cannot find
// them by Bonjour (over a VPN, or where multicast DNS does not reach): an XML property list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace tarnix::AirPrintProfile {

// The content type the profile is served with.
inline constexpr std::string_view contentType = "application/x-apple-aspen-config";

// The product's reverse-DNS identifier prefix, fixed for every build; the profile's identifiers start with it.
inline constexpr std::string_view identifierPrefix = "org.tarnix";

// One printer as the phone is to reach it.
struct Entry {
    // As the configuration holds it, without a leading "/".
    std::string resourcePath{};
    uint16_t port = 0;
    // The phone must use IPPS.
    bool forceTLS = false;

    bool operator==(const Entry&) const = default;
};

// The profile as an XML property list (version 1.0, keys of each dictionary in ascending order) in UTF-8: one
// AirPrint payload listing the entries in their order at `host`, named after the computer's `name`. Its
// identifiers and UUIDs depend only on the host in lower case, so a newer download replaces the installed
// profile. The same arguments give the same bytes. Text that XML cannot carry (control characters other than
// tab and line breaks, bytes that are not UTF-8) is dropped or replaced so the document always parses.
Bytes make(std::string_view host, const std::vector<Entry>& printers, std::string_view name);

}  // namespace tarnix::AirPrintProfile
