// Slugs, the host and port of URIs, and network printer addresses.
#include "settings/sharing_names.h"

#include <gtest/gtest.h>

#include <string>

#include "settings/printer_address.h"

namespace tarnix {
namespace {

TEST(SharingNamesTest, Slugs) {
    struct Case {
        std::string text;
        std::string slug;
    };
    const Case cases[] = {
        {"ipp/front-desk", "ipp_front-desk"}, {"Laser Jet_4.0", "Laser_Jet_4.0"}, {"", "printer"},
        {"B\xC3\xBCro", "B_ro"},              {"e\xCC\x81", "e_"},                 {"\xF0\x9F\x96\xA8", "_"},
        {".", "printer"},                     {"..", "printer"},                   {"...", "printer"},
        {"..a", "..a"},                       {"/..", "_.."},                      {"a\xFF" "b", "a_b"},
    };
    for (const auto& c : cases) EXPECT_EQ(sharing::slug(c.text), c.slug) << c.text;
}

TEST(SharingNamesTest, HostAndPortOfURIs) {
    struct Case {
        std::string uri;
        std::optional<sharing::HostAndPort> expected;
    };
    const Case cases[] = {
        {"printer.local:631", std::nullopt},
        {"ipp://printer.local/ipp/print", sharing::HostAndPort{"printer.local", 631}},
        {"ipps://printer.local", sharing::HostAndPort{"printer.local", 443}},
        {"https://p:8443/x?y", sharing::HostAndPort{"p", 8443}},
        {"http://p", sharing::HostAndPort{"p", 80}},
        {"HTTP://p", sharing::HostAndPort{"p", 631}},
        {"ipps://[fe80::1]", sharing::HostAndPort{"[fe80::1]", 443}},
        {"ipps://[fe80::1]:8632/ipp", sharing::HostAndPort{"[fe80::1]", 8632}},
        {"ipp://[fe80::1", sharing::HostAndPort{"[fe80::1", 631}},
        {"ipp://user:pw@host@p:99", sharing::HostAndPort{"p", 99}},
        {"ipp://p:99999", sharing::HostAndPort{"p", 631}},
        {"ipp://p:abc", sharing::HostAndPort{"p", 631}},
        {"ipp://p:", sharing::HostAndPort{"p", 631}},
        {"ipp://:631", sharing::HostAndPort{"", 631}},
        {"ipp://?q", sharing::HostAndPort{"", 631}},
    };
    for (const auto& c : cases) EXPECT_EQ(sharing::hostAndPort(c.uri), c.expected) << c.uri;
}

TEST(PrinterAddressTest, AddressesThatCanBeUsed) {
    struct Case {
        std::string address;
        PrinterAddress parsed;
    };
    const Case cases[] = {
        {"ipp://printer.local", {"printer.local", 631, "/ipp/print", false}},
        {"IPPS://printer.local/ipp/print", {"printer.local", 631, "/ipp/print", true}},
        {"ipps://printer.local:443/x", {"printer.local", 443, "/x", true}},
        {"https://printer.local", {"printer.local", 443, "/ipp/print", true}},
        {"HTTP://printer.local", {"printer.local", 80, "/ipp/print", false}},
        {"ipp://[fe80::1]:8631/a?b", {"fe80::1", 8631, "/a?b", false}},
        {"ipps://[fe80::1]/", {"fe80::1", 631, "/", true}},
    };
    for (const auto& c : cases) EXPECT_EQ(PrinterAddress::parse(c.address), c.parsed) << c.address;
}

TEST(PrinterAddressTest, OtherAddressesAreRefusedWithAdvice) {
    for (const std::string address : {"lpd://printer.local", "printer.local", "ipp://", "ipp:///ipp/print", "ipp://@"}) {
        try {
            PrinterAddress::parse(address);
            ADD_FAILURE() << address;
        } catch (const PrinterAddressError& e) {
            EXPECT_EQ(e.message(), address + ": use the printer's address, like ipp://printer.local/ipp/print");
        }
    }
}

// Credentials in a printer's address would go out in every request and show wherever the address is shown: such
// addresses are refused, and the refusal itself leaves them out.
TEST(PrinterAddressTest, UserInformationIsRefusedWithoutShowingIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"ipps://user:secret@printer.local/ipp/print", "ipps://printer.local/ipp/print"},
        {"ipp://user@[fe80::1]:8631", "ipp://[fe80::1]:8631"},
        {"http://a@b:secret@printer.local?x", "http://printer.local?x"},
        {"ipp://user:secret@", "ipp://"},
    };
    for (const auto& [address, shown] : cases) {
        try {
            PrinterAddress::parse(address);
            ADD_FAILURE() << address;
        } catch (const PrinterAddressError& e) {
            EXPECT_EQ(e.message(), shown + ": leave the user name and password out of the printer's address, like "
                                           "ipp://printer.local/ipp/print");
            EXPECT_EQ(e.message().find("secret"), std::string::npos);
        }
    }
    // An "@" in the path is no user information.
    EXPECT_EQ(PrinterAddress::parse("ipps://printer.local/a@b").path, "/a@b");
}

}  // namespace
}  // namespace tarnix
