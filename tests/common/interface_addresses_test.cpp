// The interface list as plain values: what is kept of each getifaddrs entry, and this computer's loopback.
#include "common/interface_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <deque>

namespace tarnix {
namespace {

// A getifaddrs list built by hand: entries point into storage that lives as long as the list.
class FakeList {
public:
    // Appends one entry and links it from the one before; the last keeps the null ifa_next that
    // ends the list. AF_UNSPEC stands for an entry with a null address, and a null netmask stays
    // null.
    void add(const char* name, unsigned int flags, int family, const char* address, const char* netmask) {
        ifaddrs& entry = entries_.emplace_back();
        // The field is a plain char*, but the names passed in are string literals, so nothing may
        // write through it.
        entry.ifa_name = const_cast<char*>(name);
        entry.ifa_flags = flags;
        entry.ifa_addr = family == AF_UNSPEC ? nullptr : socketAddress(family, address);
        entry.ifa_netmask = netmask == nullptr ? nullptr : socketAddress(family, netmask);
        if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &entry;
    }
    const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

private:
    // Mask and address are built alike, each in a storage slot of its own. A family other than the
    // two IP ones, such as AF_PACKET, gets only its family set and the rest zero.
    sockaddr* socketAddress(int family, const char* text) {
        sockaddr_storage& storage = storage_.emplace_back();
        storage.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET) {
            inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr);
        } else if (family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            inet_pton(AF_INET6, text, &in6->sin6_addr);
            in6->sin6_scope_id = 2;  // a zone, which the text leaves out
        }
        return reinterpret_cast<sockaddr*>(&storage);
    }
    // Deques, because adding at the end leaves earlier elements where they are. The entries point
    // at each other and into storage_, and a growing vector would leave those pointers dangling.
    std::deque<ifaddrs> entries_;
    std::deque<sockaddr_storage> storage_;
};

TEST(InterfaceAddresses, KeepsTheAddressesOfBothFamiliesWithTheirMasksAndFlags) {
    // Six entries go in and four come out, in the same order: the link layer entry and the one
    // without an address are dropped. An interface that is not up, like tun0 with flags 0, is
    // kept.
    FakeList list;
    list.add("lo", IFF_UP | IFF_LOOPBACK, AF_INET, "127.0.0.1", "255.0.0.0");
    list.add("eth0", IFF_UP, AF_PACKET, "", nullptr);       // the link layer entry
    list.add("eth0", IFF_UP, AF_UNSPEC, "", nullptr);       // no address at all
    list.add("eth0", IFF_UP, AF_INET, "192.168.1.20", "255.255.255.0");
    list.add("eth0", IFF_UP, AF_INET6, "FE80::1:2", "ffff:ffff:ffff:ffff::");
    list.add("tun0", 0, AF_INET, "10.8.0.2", nullptr);     // a point-to-point link without a mask

    const auto addresses = interfaceAddressesFrom(list.head());
    // Stops the test here on a wrong count, since the loop below indexes all four.
    ASSERT_EQ(addresses.size(), 4u);
    struct Row {
        const char* name;
        bool isIPv6;
        const char* text;
        size_t bytes;
        bool hasMask;
        unsigned int flags;
    };
    // The IPv6 text comes back in lower case and without its zone: FE80::1:2 with scope 2 reads
    // fe80::1:2.
    const Row rows[] = {
        {"lo", false, "127.0.0.1", 4, true, IFF_UP | IFF_LOOPBACK},
        {"eth0", false, "192.168.1.20", 4, true, IFF_UP},
        {"eth0", true, "fe80::1:2", 16, true, IFF_UP},
        {"tun0", false, "10.8.0.2", 4, false, 0},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].text);
        EXPECT_EQ(addresses[i].interfaceName, rows[i].name);
        EXPECT_EQ(addresses[i].isIPv6, rows[i].isIPv6);
        EXPECT_EQ(addresses[i].text(), rows[i].text);
        EXPECT_EQ(addresses[i].addressBytes().size(), rows[i].bytes);
        EXPECT_EQ(addresses[i].netmask.has_value(), rows[i].hasMask);
        EXPECT_EQ(addresses[i].flags, rows[i].flags);
    }
    EXPECT_EQ((*addresses[1].netmask)[2], 255);
    EXPECT_EQ((*addresses[1].netmask)[3], 0);
    EXPECT_EQ((*addresses[2].netmask)[7], 0xff);
    EXPECT_EQ((*addresses[2].netmask)[8], 0);
    EXPECT_TRUE(interfaceAddressesFrom(nullptr).empty());
}

TEST(InterfaceAddresses, ThisComputersLoopbackIsListed) {
    const auto addresses = interfaceAddresses();
    const auto loopback = std::find_if(addresses.begin(), addresses.end(),
                                       [](const InterfaceAddress& entry) { return entry.text() == "127.0.0.1"; });
    // The iterator is dereferenced below, which is only allowed when the search found something.
    ASSERT_NE(loopback, addresses.end());
    EXPECT_TRUE(loopback->flags & IFF_LOOPBACK);
    ASSERT_TRUE(loopback->netmask);
    EXPECT_EQ(loopback->netmask->at(0), 255);
    EXPECT_EQ(loopback->netmask->at(1), 0);
}

}  // namespace
}  // namespace tarnix
