// The name of a client device from its address: a multicast DNS PTR query first, since phones answer those on
// the local network and have no entry in any DNS server, then the ordinary reverse lookup.
#pragma once

#include <optional>
#include <string>

namespace tarnix {

namespace MulticastReverseLookup {

// The multicast query waits this long for an answer.
constexpr double kQuerySeconds = 1.5;

// The PTR name of the address asked for over multicast DNS through avahi-daemon; blocks for at most about
// `seconds`. Absent for text that is no address, without a system bus or daemon, or when nothing answered.
std::optional<std::string> name(const std::string& address, double seconds);

}  // namespace MulticastReverseLookup

// The device-name lookup of the service (the hook of DeviceNames): the multicast query, then reverse DNS.
std::optional<std::string> deviceNameLookup(const std::string& address);

}  // namespace tarnix
