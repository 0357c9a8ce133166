// The computer's names from their sources, and the pretty name of /etc/machine-info.
#include "bonjour/host_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace tarnix {
namespace {

TEST(HostNames, FollowTheLocalHostNameAndFallBackToTheSystemName) {
    struct Case {
        std::string system;
        std::optional<std::string> computer;
        std::optional<std::string> local;
        std::string expectComputer;
        std::string expectHost;
        std::set<std::string> expectNames;
    } cases[] = {
        // Avahi's name wins for the host, the pretty name for the computer.
        {"studio.example.org", "Tolven's Studio", "Studio-2", "Tolven's Studio", "Studio-2.local",
         {"studio-2.local", "studio-2", "tolven's studio"}},
        // No local host name: the system's own name, which already has a dot.
        {"studio.example.org", std::nullopt, std::nullopt, "studio", "studio.example.org",
         {"studio.example.org", "studio"}},
        // A bare system name gets ".local".
        {"studio", std::nullopt, std::nullopt, "studio", "studio.local", {"studio", "studio.local"}},
        // "localhost" means nothing on the network: the computer name stands in.
        {"localhost", "Tolven's Studio", std::nullopt, "Tolven's Studio", "Tolven's Studio.local",
         {"tolven's studio", "tolven's studio.local"}},
        // A leading dot is no empty first label; empty names fall back.
        {".studio.lan", "", "", "studio", ".studio.lan", {".studio.lan", "studio"}},
    };
    for (const Case& c : cases) {
        const HostNames names = HostNames::make(c.system, c.computer, c.local, {"10.0.0.7", "[fe80::1]"});
        EXPECT_EQ(names.computerName, c.expectComputer) << c.system;
        EXPECT_EQ(names.host, c.expectHost) << c.system;
        std::set<std::string> expected = c.expectNames;
        expected.insert({"10.0.0.7", "[fe80::1]"});
        EXPECT_EQ(names.allNames, expected) << c.system;
        EXPECT_NE(names.host.find('.'), std::string::npos);
    }
}

TEST(HostNames, InterfaceAddressesAreNumericBracketedAndWithoutScope) {
    const std::set<std::string> addresses = HostNames::interfaceAddresses();
    EXPECT_TRUE(addresses.contains("127.0.0.1"));
    for (const std::string& address : addresses) {
        EXPECT_EQ(address.find('%'), std::string::npos) << address;
        if (address.find(':') != std::string::npos) {
            EXPECT_EQ(address.front(), '[') << address;
            EXPECT_EQ(address.back(), ']') << address;
        }
    }
    const HostNames current = HostNames::current();
    EXPECT_FALSE(current.computerName.empty());
    EXPECT_NE(current.host.find('.'), std::string::npos);
    EXPECT_TRUE(current.allNames.contains("127.0.0.1"));
}

TEST(HostNames, PrettyNameOfMachineInfo) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Tolven's Laptop\"\nDEPLOYMENT=production\n", "Tolven's Laptop"},
        {"PRETTY_HOSTNAME='Lab \"B\"'\n", "Lab \"B\""},
        {"PRETTY_HOSTNAME=\"a \\\"quoted\\\" name\"", "a \"quoted\" name"},
        {"PRETTY_HOSTNAME=Lab\\ One # the lab\n", "Lab One"},
        {"# PRETTY_HOSTNAME=Old\nICON_NAME=computer\n", std::nullopt},
        {"PRETTY_HOSTNAME=\n", std::nullopt},
        {"PRETTY_HOSTNAME=One\nPRETTY_HOSTNAME=Two\n", "Two"},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(HostNames::prettyHostName(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tarnix
