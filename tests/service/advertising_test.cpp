// Which of a printer's records the service advertises, and what it prints about them.
#include "service/advertising.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "testkit/avahi_ground.h"
#include "testkit/captured_console.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::AvahiGround;

// Publishes printer records through Advertising and checks the result from three sides: what a
// browse of the network finds, which keys the BonjourAdvertiser holds, and what reaches the
// console. The Advertising object carries the options, while the advertiser it is given keeps the
// registrations, so two objects with different options can act on the same records. Tests that
// browse or register need an AvahiGround and are skipped when it reports a problem. The other two
// run without one, because they expect nothing to be registered.
BonjourRecord record(const std::string& name) {
    BonjourRecord made;
    made.serviceName = name;
    made.registrationType = "_ipp._tcp,_universal,_print";
    made.port = 8631;
    made.txt = {{"txtvers", "1"}, {"rp", "ipp/print"}, {"ty", name}};
    return made;
}

// Each test makes its own advertiser, so registered names and the started thread do not carry over
// from one test to the next.
std::shared_ptr<BonjourAdvertiser> makeAdvertiser() {
    return BonjourAdvertiser::make([](const std::string&) { return std::nullopt; });
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(Advertising, APrintingPasswordLeavesOnlyTheSecureRecord) {
    AvahiGround ground;
    if (ground.problem()) GTEST_SKIP() << *ground.problem();
    auto advertiser = makeAdvertiser();
    const Advertising open(advertiser, {.enabled = true, .plainVisible = true, .ippsPort = 8632});
    open.advertise(record("Office"), "/ipp/print");
    // Both records must be seen before the options change. Otherwise the later check that the
    // plain one is gone would also pass if it had never appeared.
    ASSERT_TRUE(AvahiGround::waitFor([&] { return ground.browseNames("_ipp._tcp").size() == 1; }, 10s));
    ASSERT_TRUE(AvahiGround::waitFor([&] { return ground.browseNames("_ipps._tcp").size() == 1; }, 10s));

    // The settings now ask for a password, which only IPPS may carry.
    const Advertising guarded(advertiser, {.enabled = true, .plainVisible = false, .ippsPort = 8632});
    // Same advertiser and same path as before: advertising again under the new options must take
    // down the plain record that the first object registered.
    guarded.advertise(record("Office"), "/ipp/print");
    EXPECT_TRUE(AvahiGround::waitFor([&] { return ground.browseNames("_ipp._tcp").empty(); }, 10s));
    const auto secure = ground.browse("_ipps._tcp");
    ASSERT_EQ(secure.size(), 1u);
    // The secure record carries ippsPort from the options, not the 8631 set in the record itself.
    EXPECT_EQ(secure[0].port, 8632);
    // The key is the path with "#ipps" added, and the plain record's key must be gone from the map
    // as well as from the network.
    EXPECT_EQ(advertiser->registeredNames(), (std::map<std::string, std::string>{{"/ipp/print#ipps", "Office"}}));

    guarded.withdraw("/ipp/print");
    EXPECT_TRUE(AvahiGround::waitFor([&] { return ground.browseNames("_ipps._tcp").empty(); }, 10s));
}

TEST(Advertising, PrintsTheAdvertisingLineOnceAndNotWhenQuiet) {
    AvahiGround ground;
    if (ground.problem()) GTEST_SKIP() << *ground.problem();
    auto advertiser = makeAdvertiser();
    const Advertising advertising(advertiser, {.enabled = true, .plainVisible = true, .ippsPort = std::nullopt});
    {
        test::CapturedConsole console;
        // The second call repeats both record and path, so it must add no line; the count below
        // has to be exactly 1.
        advertising.advertise(record("Office"), "/office");
        advertising.advertise(record("Office"), "/office");
        const std::string output = console.finish().first;
        EXPECT_EQ(count(output, "Bonjour: advertising \"Office\" _ipp._tcp TXT txtvers=1 rp=ipp/print ty=Office\n"),
                  1u)
            << output;
    }
    test::CapturedConsole quiet(true);
    // A new name and path, since repeating Office would print nothing even without quiet.
    advertising.advertise(record("Lab"), "/lab");
    EXPECT_EQ(quiet.finish().first.find("Bonjour: advertising"), std::string::npos);
    EXPECT_TRUE(advertiser->threadStarted());
}

TEST(Advertising, TurnedOffRegistersNothingAndStartsNoThread) {
    auto advertiser = makeAdvertiser();
    const Advertising off(advertiser, {.enabled = false, .plainVisible = true, .ippsPort = 8632});
    test::CapturedConsole console;
    off.advertise(record("Office"), "/office");
    EXPECT_TRUE(advertiser->registeredNames().empty());
    EXPECT_FALSE(advertiser->threadStarted());
    EXPECT_EQ(console.finish().first, "");
}

TEST(Advertising, WithoutADaemonTheServiceSaysToAddThePrinterByURI) {
    const test::TempDir dir("tarnix-nobus");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str(), 1);
    // The bus address already points at a socket path in the empty temporary folder, so reaching
    // the daemon must fail whatever runs on this machine.
    auto advertiser = makeAdvertiser();
    const Advertising advertising(advertiser, {.enabled = true, .plainVisible = true, .ippsPort = 8632});
    test::CapturedConsole console(true);
    // Each kind of record is named with the reason once; the next printer failing alike adds nothing.
    advertising.advertise(record("Office"), "/office");
    advertising.advertise(record("Den"), "/den");
    const std::string why = "(the system bus is not running, so avahi-daemon cannot be reached). Add it by URI "
                            "instead; further printers failing for the same reason are not listed.\n";
    // The console is quiet here and the two lines are still expected: a failure to advertise is
    // reported even then.
    EXPECT_EQ(console.finish().first, "Bonjour: could not advertise the IPP record of \"Office\" " + why +
                                          "Bonjour: could not advertise the IPPS record of \"Office\" " + why);
    // A record that never got registered does not count as lost.
    EXPECT_TRUE(advertiser->lostKeys().empty());
}

}  // namespace
}  // namespace tarnix
