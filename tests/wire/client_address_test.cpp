/*
 * Pins down how client addresses are parsed and compared. The first test checks the eight 16-bit
 * groups read from IPv6 text, the second whether two spellings name one client and which addresses
 * are loopback. Both run on literals and share no state.
 */
#include "wire/client_address.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(ClientAddress, ReadsIPv6GroupsAroundTheDoubleColon) {
    using Groups = std::array<uint16_t, 8>;
    EXPECT_EQ(ClientAddress::ipv6("1:2:3:4:5:6:7:8"), (Groups{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ClientAddress::ipv6("1:2:3:4:5:6:7::"), (Groups{1, 2, 3, 4, 5, 6, 7, 0}));
    EXPECT_EQ(ClientAddress::ipv6("64:ff9b::10.0.0.1"), (Groups{0x64, 0xff9b, 0, 0, 0, 0, 0x0a00, 0x0001}));
    EXPECT_EQ(ClientAddress::ipv6("::"), (Groups{}));
    EXPECT_FALSE(ClientAddress::ipv6("1:2:3:4:5:6:7"));
    // Eight groups leave nothing for "::" to stand for, so this is refused, while seven groups and
    // "::" above give one zero.
    EXPECT_FALSE(ClientAddress::ipv6("1:2:3:4:5:6:7:8::"));
    EXPECT_FALSE(ClientAddress::ipv6("1::2::3"));
    EXPECT_FALSE(ClientAddress::ipv6("1:::2"));
    EXPECT_FALSE(ClientAddress::ipv6("fe80"));
}

TEST(ClientAddress, TheSameClientIsTheSameWholeAddress) {
    struct Case {
        const char* one;
        const char* other;
        bool same;
    };
    // An IPv4-mapped address equals its plain IPv4 form: c0a8:11e is c0.a8.01.1e, or 192.168.1.30.
    // Brackets, letter case and the zone after "%" don't count. Text that is no address matches
    // nothing, not even itself.
    const Case cases[] = {
        {"192.168.1.30", "192.168.1.30", true},
        {"192.168.1.30", "::ffff:192.168.1.30", true},
        {"[::FFFF:192.168.1.30]", "::ffff:c0a8:11e", true},
        {"192.168.1.30", "192.168.1.31", false},
        {"fd77::a", "fd77::a", true},
        {"fd77::a", "FD77:0::0:A", true},
        {"fd77::a", "fd77::b", false},
        {"2001:db8:1:2::10", "2001:db8:1:2:a:b:c:d", false},
        {"fe80::a%eth0", "fe80::a%eth1", true},
        {"fe80::a%3", "[fe80::a]", true},
        {"fe80::a", "fe80::b", false},
        {"::ffff:10.0.0.1", "::10.0.0.1", false},
        {"10.0.0.1", "", false},
        {"", "", false},
        {"host.example", "host.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClientAddress::sameClient(c.one, c.other), c.same) << c.one << " / " << c.other;
        // Asked both ways round, since the answer must not depend on the order of the arguments.
        EXPECT_EQ(ClientAddress::sameClient(c.other, c.one), c.same) << c.other << " / " << c.one;
    }

    struct Loopback {
        const char* address;
        bool loopback;
    };
    const Loopback loopbacks[] = {{"127.0.0.1", true}, {"127.9.9.9", true},  {"::1", true},
                                  {"[::1]", true},     {"::ffff:127.0.0.1", true}, {"::ffff:7f00:1", true},
                                  {"::2", false},      {"10.0.0.1", false},  {"fe80::1", false}};
    for (const auto& c : loopbacks) {
        auto address = ClientAddress::identity(c.address);
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(address->isLoopback(), c.loopback) << c.address;
    }
}

}  // namespace
}  // namespace tarnix
