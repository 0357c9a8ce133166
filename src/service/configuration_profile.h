// The configuration profile download (/profile.mobileconfig) on both listeners: every printer of the router as
// a fixed AirPrint printer at the name a phone can reach this service by.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "printer/printer_router.h"
#include "wire/http_message.h"

namespace tarnix {

struct ProfileFacts {
    // The remote-access public host, when the settings name one.
    std::optional<std::string> publicHost;
    // The VPN name found at start-up.
    std::optional<std::string> vpnName;
    // This computer's local host name, used when nothing better is known.
    std::string localHost;
    // The profile's name.
    std::string computerName;
    uint16_t plainPort = 0;
    // Present when IPPS runs: the phone is then told to use it.
    std::optional<uint16_t> ippsPort;
    std::shared_ptr<PrinterRouter> router;
};

// The host of a Host header without its port: "[v6]" keeps its brackets, else the first non-empty piece
// between ":". Absent when what is left is not a host name or address (letters, digits, "-" and ".", or an IPv6
// literal in brackets): the header is the client's and ends up in a file the phone installs.
std::optional<std::string> profileHeaderHost(std::string_view value);

// The profile answer for GET and HEAD (an empty body for HEAD). The host is the public host, else the VPN
// name, else the request's Host header when it names a host, else the local host name.
HTTPResponse configurationProfile(const HTTPRequest& request, const ProfileFacts& facts);

}  // namespace tarnix
