// Device names from client addresses: a multicast answer from the network, the reverse lookup without Avahi,
// and the bounds on how long a print job waits for either.
#include "bonjour/multicast_reverse_lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "delivery/device_names.h"
#include "delivery/file_name_template.h"
#include "testkit/avahi_ground.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::AvahiGround;

std::string deviceInFileName(const std::string& address) {
    DeviceNames names;
    names.setLookup(deviceNameLookup);
    FileNameTemplate::Values values;
    values.device = names.name(address, std::chrono::system_clock::now());
    values.job = "job";
    return FileNameTemplate("{device} {job}").render(values);
}

TEST(MulticastReverseLookup, APublishedAddressNamesTheDevice) {
    AvahiGround ground;
    if (ground.problem()) GTEST_SKIP() << *ground.problem();
    // A phone answers for its own address on the local network; no DNS server knows it.
    ASSERT_TRUE(ground.publish({"-a", "phone.local", "10.77.0.9"}));
    ASSERT_TRUE(ground.publish({"-a", "tablet.local", "fd00::77"}));

    EXPECT_EQ(MulticastReverseLookup::name("10.77.0.9", 1.5), "phone.local");
    EXPECT_EQ(MulticastReverseLookup::name("fd00::77", 1.5), "tablet.local");
    EXPECT_EQ(deviceInFileName("10.77.0.9"), "phone job");
    EXPECT_EQ(deviceInFileName("[fd00::77]"), "tablet job");

    // Nobody answers for this one: the query gives up after its time, and the name falls back to the address.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(MulticastReverseLookup::name("10.77.0.10", 0.5), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(deviceInFileName("10.77.0.10"), "10.77.0.10 job");
}

TEST(MulticastReverseLookup, WithoutAvahiTheReverseLookupAnswersWithinTheWait) {
    const test::TempDir dir("tarnix-nobus");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(MulticastReverseLookup::name("127.0.0.1", 1.5), std::nullopt);
    EXPECT_EQ(deviceNameLookup("127.0.0.1"), DeviceNames::reverseDNS("127.0.0.1"));
    EXPECT_EQ(deviceInFileName("127.0.0.1"), "localhost job");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(MulticastReverseLookup, TextThatIsNoAddressAsksNobody) {
    for (const char* text : {"", "phone.local", "10.0.0", "::g", "[10.0.0.1]"}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(MulticastReverseLookup::name(text, 5), std::nullopt) << text;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms) << text;
    }
}

}  // namespace
}  // namespace tarnix
