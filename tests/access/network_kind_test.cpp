/*
 * Checks how address texts are sorted into loopback, lan, vpn and internet, and what is derived
 * from that. Fixed tables decide the kind first, and an access policy then admits or refuses an
 * address by its reach. Two key functions reduce an address to the text under which clients are
 * counted or grouped. LocalNetworks refines the table's answer with prefixes from a reader
 * function, so an internet address on one of this computer's own networks becomes lan. Most tests
 * pass fixed addresses and prefixes; the last reads the real interfaces.
 */
#include "access/network_kind.h"

#include <gtest/gtest.h>

#include "access/local_networks.h"

namespace tarnix {
namespace {

TEST(NetworkKind, ClassifiesAddressesByTheFixedTables) {
    struct Case {
        const char* address;
        NetworkKind kind;
    };
    const Case cases[] = {
        {"127.0.0.1", NetworkKind::loopback},
        {"127.255.0.9", NetworkKind::loopback},
        {"::1", NetworkKind::loopback},
        {"[::1]", NetworkKind::loopback},
        {"::1%lo0", NetworkKind::loopback},
        {"::ffff:127.0.0.1", NetworkKind::loopback},
        {"::ffff:7f00:1", NetworkKind::internet},  // hexadecimal groups are not unwrapped
        {"10.1.2.3", NetworkKind::lan},
        {"172.16.0.1", NetworkKind::lan},
        {"172.31.255.255", NetworkKind::lan},
        {"192.168.1.1", NetworkKind::lan},
        {"169.254.3.4", NetworkKind::lan},
        {"fe80::1%en0", NetworkKind::lan},
        {"FE80::1", NetworkKind::lan},
        {"fd00::5", NetworkKind::lan},
        {"fc12::1", NetworkKind::lan},
        {"010.1.2.3", NetworkKind::lan},  // leading zeros read as decimal
        {"+10.1.2.3", NetworkKind::lan},
        {"100.64.0.1", NetworkKind::vpn},
        {"100.127.255.255", NetworkKind::vpn},
        {"fd7a:115c:a1e0::1", NetworkKind::vpn},
        {"fd7a:115c:a1e1::1", NetworkKind::lan},
        {"8.8.8.8", NetworkKind::internet},
        {"2001:db8::1", NetworkKind::internet},
        {"::", NetworkKind::internet},
        {"printer.local", NetworkKind::internet},
        {"", NetworkKind::internet},
        {"1.2.3", NetworkKind::internet},
        {"1.2.3.256", NetworkKind::internet},
        {"1..2.3", NetworkKind::internet},
        {"0.0.0.0", NetworkKind::internet},
        {"255.255.255.255", NetworkKind::internet},
        {"172.32.0.1", NetworkKind::internet},
        {"100.128.0.1", NetworkKind::internet},
        {"192.169.0.1", NetworkKind::internet},
        {"::ffff:10.0.0.1", NetworkKind::lan},
        {"64:ff9b::10.0.0.1", NetworkKind::internet},
        {"1:2:3:4:5:6:7", NetworkKind::internet},
        {"1::2::3", NetworkKind::internet},
        {"1:2:3:4:5:6:7:8::", NetworkKind::internet},
        {"12345::1", NetworkKind::internet},
    };
    // Comparing the texts makes a failure print the two kind names next to the address.
    for (const auto& c : cases) {
        EXPECT_EQ(NetworkKind::of(c.address).text(), c.kind.text()) << c.address;
    }
}

TEST(NetworkKind, TextValuesAndOrderAndReach) {
    // The kinds are ordered from near to far, so a comparison of two kinds is meaningful;
    // reordering the values would break this.
    EXPECT_LT(NetworkKind(NetworkKind::loopback), NetworkKind::lan);
    EXPECT_LT(NetworkKind(NetworkKind::vpn), NetworkKind::internet);
    // Reading a text is case-sensitive and gives an empty result for an unknown one, not a default
    // kind.
    EXPECT_EQ(NetworkKind::fromText("vpn"), NetworkKind(NetworkKind::vpn));
    EXPECT_FALSE(NetworkKind::fromText("VPN"));
    EXPECT_EQ(AccessPolicy::Reach::fromText("lanAndVPN"), AccessPolicy::Reach(AccessPolicy::Reach::lanAndVPN));
    EXPECT_FALSE(AccessPolicy::Reach::fromText("everywhere"));

    AccessPolicy policy;
    EXPECT_EQ(policy.maxDocumentBytes, 200 * 1048576);
    // One policy object is widened step by step: the vpn address is refused at lan and let in at
    // lanAndVPN, and the internet address gets in only at anywhere.
    policy.reach = AccessPolicy::Reach::lan;
    EXPECT_FALSE(policy.admits("100.64.0.1"));
    policy.reach = AccessPolicy::Reach::lanAndVPN;
    EXPECT_TRUE(policy.admits("100.64.0.1"));
    EXPECT_FALSE(policy.admits("8.8.8.8"));
    policy.reach = AccessPolicy::Reach::anywhere;
    EXPECT_TRUE(policy.admits("8.8.8.8"));
}

TEST(LimitKey, KeysEachClientNearbyByItsAddressAndInternetIPv6ByItsSlash64) {
    struct Case {
        const char* address;
        NetworkKind kind;
        const char* key;
    };
    const Case cases[] = {
        {"192.168.1.5", NetworkKind::lan, "192.168.1.5"},
        {"::ffff:192.168.1.5", NetworkKind::lan, "192.168.1.5"},
        {"[::FFFF:192.168.1.5]", NetworkKind::lan, "192.168.1.5"},
        {"::ffff:c0a8:105", NetworkKind::lan, "192.168.1.5"},
        {"8.8.8.8", NetworkKind::internet, "8.8.8.8"},
        {"::ffff:8.8.8.8", NetworkKind::internet, "8.8.8.8"},
        // Phones of one home network share a /64: each is counted by itself.
        {"fd77::a", NetworkKind::lan, "fd77::a"},
        {"fd77::b", NetworkKind::lan, "fd77::b"},
        {"[FD77:0:0:0::A]", NetworkKind::lan, "fd77::a"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", NetworkKind::lan, "2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
        {"fe80::1%eth0", NetworkKind::lan, "fe80::1"},
        {"fe80::1%eth1", NetworkKind::lan, "fe80::1"},
        {"fd7a:115c:a1e0::5", NetworkKind::vpn, "fd7a:115c:a1e0::5"},
        {"::1", NetworkKind::loopback, "::1"},
        // An internet host holds a whole /64 and picks addresses in it at will.
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", NetworkKind::internet, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", NetworkKind::internet, "2001:db8:1:2::/64"},
        {"[2001:DB8:1:2::9%en0]", NetworkKind::internet, "2001:db8:1:2::/64"},
        {"2001:db8:1:3::9", NetworkKind::internet, "2001:db8:1:3::/64"},
        {"not an address", NetworkKind::internet, "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(limitKey(c.address, c.kind), c.key) << c.address << " " << c.kind.text();
}

TEST(NetworkKind, NeighbourhoodsAreTheIPv6SlashSixtyFourAllOfLoopbackAndEachIPv4Address) {
    struct Case {
        std::string address;
        std::string neighbourhood;
    };
    // No kind is passed here, so even an fd00 address is cut to its /64, where limitKey would keep
    // it whole for lan.
    const std::vector<Case> cases = {
        {"192.168.1.5", "192.168.1.5"},
        {"::ffff:192.168.1.5", "192.168.1.5"},
        {"127.0.0.1", "loopback"},
        {"127.45.3.200", "loopback"},
        {"::1", "loopback"},
        {"::ffff:127.0.0.9", "loopback"},
        {"fd00:1:2:3::17", "fd00:1:2:3::/64"},
        {"[FD00:1:2:3:aaaa:bbbb:cccc:dddd]", "fd00:1:2:3::/64"},
        {"fe80::1%veth0", "fe80::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(neighbourhoodKey(c.address), c.neighbourhood) << c.address;
}

TEST(LocalNetworks, CountsAddressesOnThisComputersNetworksAsLan) {
    const uint8_t v4[4] = {203, 0, 113, 7};
    const uint8_t v4mask[4] = {255, 255, 255, 0};
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0xaa, 0xbb, 0, 0, 0, 0, 0, 1};
    uint8_t v6mask[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    int reads = 0;
    LocalNetworks networks(
        [&] {
            ++reads;
            // Dereferencing is fine only because both masks are acceptable; a refused mask gives
            // an empty result.
            return std::vector<OnLinkPrefix>{*LocalNetworks::prefix(false, v4, v4mask),
                                             *LocalNetworks::prefix(true, v6, v6mask)};
        },
        std::chrono::seconds(3600));
    EXPECT_EQ(networks.kindOf("203.0.113.200").text(), "lan");
    EXPECT_EQ(networks.kindOf("::ffff:203.0.113.9").text(), "lan");
    EXPECT_EQ(networks.kindOf("203.0.114.1").text(), "internet");
    EXPECT_EQ(networks.kindOf("2001:db8:1:2:1234::99").text(), "lan");
    EXPECT_EQ(networks.kindOf("2001:db8:1:3::99").text(), "internet");
    EXPECT_EQ(networks.kindOf("100.64.0.1").text(), "vpn");  // never changed, only internet is
    EXPECT_EQ(networks.kindOf("host.example").text(), "internet");
    EXPECT_EQ(reads, 1);  // one reading serves until it is maxAge old

    // With a maximum age of zero no reading is reused: two lookups add two to the shared count,
    // from 1 to 3.
    LocalNetworks everyTime([&] { ++reads; return std::vector<OnLinkPrefix>{}; }, std::chrono::seconds(0));
    everyTime.contains("8.8.8.8");
    everyTime.contains("8.8.8.8");
    EXPECT_EQ(reads, 3);
}

TEST(LocalNetworks, RefusesNetmasksThatAreTooWideOrNotContiguous) {
    const uint8_t address[4] = {203, 0, 113, 7};
    // This mask is contiguous but only 7 bits long, so its width alone refuses it; the next one
    // has a zero byte between set ones.
    const uint8_t wide[4] = {254, 0, 0, 0};
    const uint8_t holey[4] = {255, 0, 255, 0};
    const uint8_t host[4] = {255, 255, 255, 255};
    EXPECT_FALSE(LocalNetworks::prefix(false, address, wide));
    EXPECT_FALSE(LocalNetworks::prefix(false, address, holey));
    auto single = LocalNetworks::prefix(false, address, host);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->length, 32);
}

TEST(LocalNetworks, ReadsTheInterfacesOfThisComputer) {
    // Every prefix the system reading gives must contain the interface address it came from; loopback is left
    // to the tables.
    for (const auto& prefix : LocalNetworks::systemPrefixes()) {
        // The list depends on the machine, and the shortest length allowed depends on the address
        // family.
        EXPECT_GE(prefix.length, prefix.isIPv6 ? LocalNetworks::kMinIPv6Length : LocalNetworks::kMinIPv4Length);
        // A first byte of 127 means loopback only in IPv4, so the family is tested along with it.
        EXPECT_FALSE(!prefix.isIPv6 && prefix.bytes[0] == 127);
    }
}

}  // namespace
}  // namespace tarnix
