// What this computer is called and which names and addresses mean it: the computer name for instance names and
// the configuration profile, the host name for URLs and the certificate, and every name and address that points
// back at this service.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarnix {

struct HostNames {
    // The user-visible name of the computer.
    std::string computerName;
    // The host name used in URLs and in the service certificate; it always contains a ".".
    std::string host;
    // Lower-cased names and numeric addresses (IPv6 ones in brackets) that mean this computer.
    std::set<std::string> allNames;

    // The names as they are now. Never fails: without Avahi the local host name is the short host name +
    // ".local", and without /etc/machine-info the computer name is the short host name.
    static HostNames current();

    // The rules of current() over their sources: the host name the system reports, the computer name and the
    // local host name (without ".local") where known, and the interface addresses.
    static HostNames make(std::string_view system, const std::optional<std::string>& computerName,
                          const std::optional<std::string>& localHostName, std::set<std::string> addresses);

    // Every address of every interface, numeric and lower-cased, IPv6 ones without their scope and in brackets,
    // loopback and link-local ones included; empty when the interfaces cannot be listed.
    static std::set<std::string> interfaceAddresses();

    // PRETTY_HOSTNAME of an /etc/machine-info text (shell-style KEY=VALUE lines, values maybe quoted); absent when
    // missing or empty.
    static std::optional<std::string> prettyHostName(std::string_view machineInfo);

    // The host name avahi-daemon announces (without ".local"); absent without a system bus or daemon.
    static std::optional<std::string> avahiHostName();
};

}  // namespace tarnix
