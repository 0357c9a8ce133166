// The advertiser against a real avahi-daemon in a namespace of the test's own: what browsers see, TXT updates in
// place, a name another device holds, a daemon restart, withdrawing, and no daemon at all.
#include "bonjour/bonjour_advertiser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bonjour/instance_name.h"
#include "bonjour/registration_error.h"
#include "testkit/avahi_ground.h"
#include "testkit/captured_console.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using test::AvahiGround;

// The name also fills the "rp" and "ty" entries, so a browsed service can be matched to its
// record. A different state changes the TXT data alone, which the in-place update test relies on.
BonjourRecord record(const std::string& name, uint16_t port, const std::string& state = "idle") {
    BonjourRecord made;
    made.serviceName = name;
    // The type comes first and its subtypes follow after commas. Browsers find the same record
    // under "_universal._sub._ipp._tcp" and "_print._sub._ipp._tcp".
    made.registrationType = "_ipp._tcp,_universal,_print";
    made.port = port;
    made.txt = {{"txtvers", "1"}, {"rp", "ipp/print/" + name}, {"ty", name}, {"printer-state", state}};
    return made;
}

// The callback supplies the name to use when one is taken: "Office" becomes "Office via Studio".
// The fixed "Studio" keeps the expected names the same on whatever computer runs the tests.
std::shared_ptr<BonjourAdvertiser> makeAdvertiser() {
    return BonjourAdvertiser::make(
        [](const std::string& taken) { return bonjour::renamedOnConflict(taken, "Studio", "{printer} via {host}"); });
}

// Compares whole "key=value" entries, so a different value under the same key does not count.
bool hasEntry(const test::BrowsedService& service, const std::string& entry) {
    return std::find(service.txt.begin(), service.txt.end(), entry) != service.txt.end();
}

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

class BonjourAdvertiserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests can use the ground
        // without checking it again.
        if (ground_.problem()) GTEST_SKIP() << *ground_.problem();
    }
    // Waits until avahi-browse lists exactly `names` under the type.
    bool browsesAs(const std::string& type, std::vector<std::string> names, std::chrono::milliseconds limit = 10s) {
        // The lists are compared position by position, so sorting here lets a caller give the
        // names in any order.
        std::sort(names.begin(), names.end());
        return AvahiGround::waitFor([&] { return ground_.browseNames(type) == names; }, limit);
    }

    // The framework builds a new fixture for each test, so no test sees records that another one
    // published.
    AvahiGround ground_;
};

TEST_F(BonjourAdvertiserTest, BrowsersSeeBothRecordsWithSubtypesPortAndTXT) {
    test::CapturedConsole console;
    auto advertiser = makeAdvertiser();
    const BonjourRecord plain = record("Office", 8631);
    EXPECT_TRUE(advertiser->advertise(plain, "/ipp/print/office"));
    // The secure record has the same name but its own key. Both can be called "Office" because
    // they are registered under different types.
    EXPECT_TRUE(advertiser->advertise(plain.secure(8632), "/ipp/print/office#ipps"));
    EXPECT_TRUE(advertiser->advertise(record("Lab", 8631), "/ipp/print/lab"));
    // The same record again changes nothing.
    EXPECT_FALSE(advertiser->advertise(plain, "/ipp/print/office"));
    // The records were handed over before the thread starts, so this test also covers
    // registrations that are waiting when it begins.
    advertiser->startThreadIfNeeded();

    ASSERT_TRUE(browsesAs("_ipp._tcp", {"Lab", "Office"}));
    EXPECT_TRUE(browsesAs("_universal._sub._ipp._tcp", {"Lab", "Office"}));
    EXPECT_TRUE(browsesAs("_print._sub._ipp._tcp", {"Lab", "Office"}));
    EXPECT_TRUE(browsesAs("_ipps._tcp", {"Office"}));
    EXPECT_TRUE(browsesAs("_universal._sub._ipps._tcp", {"Office"}));
    for (const auto& service : ground_.browse("_ipps._tcp")) {
        EXPECT_EQ(service.port, 8632);
        EXPECT_EQ(service.host, std::string(AvahiGround::kHostName) + ".local");
        // record() sets no such entry: it comes from secure(), and the loop below checks that the
        // plain record did not gain it.
        EXPECT_TRUE(hasEntry(service, "TLS=1.2"));
        EXPECT_TRUE(hasEntry(service, "rp=ipp/print/Office"));
    }
    for (const auto& service : ground_.browse("_ipp._tcp")) {
        EXPECT_EQ(service.port, 8631);
        EXPECT_TRUE(hasEntry(service, "ty=" + service.name));
        EXPECT_FALSE(hasEntry(service, "TLS=1.2"));
    }
    // The three keys are "/office", "/office#ipps" and "/lab"; the repeated call added none.
    EXPECT_EQ(advertiser->registeredNames().size(), 3u);
    std::this_thread::sleep_for(1s);  // the last confirmations reach the thread
    const std::string output = console.finish().first;
    // Exactly one line for each type shows that the repeated advertise() did not register the
    // record a second time.
    EXPECT_EQ(count(output, "Bonjour: registered \"Office\" as _ipp._tcp. in local."), 1u) << output;
    EXPECT_EQ(count(output, "Bonjour: registered \"Office\" as _ipps._tcp. in local."), 1u) << output;
}

TEST_F(BonjourAdvertiserTest, ATXTChangeUpdatesTheRegistrationInPlaceAndAPortChangeReplacesIt) {
    test::CapturedConsole console;
    auto advertiser = makeAdvertiser();
    advertiser->startThreadIfNeeded();
    ASSERT_TRUE(advertiser->advertise(record("Office", 8631), "/office"));
    ASSERT_TRUE(browsesAs("_ipp._tcp", {"Office"}));

    // Key, name and port are unchanged and only "printer-state" differs, so the existing
    // registration can be updated.
    EXPECT_TRUE(advertiser->advertise(record("Office", 8631, "draining"), "/office"));
    EXPECT_TRUE(AvahiGround::waitFor(
        [&] {
            const auto seen = ground_.browse("_ipp._tcp");
            return seen.size() == 1 && hasEntry(seen[0], "printer-state=draining");
        },
        10s));
    std::this_thread::sleep_for(1s);  // a new registration would have been confirmed by now
    const std::string afterUpdate = console.finish().first;
    // The single line is the one from the first registration. A replacement would have printed
    // another.
    EXPECT_EQ(count(afterUpdate, "Bonjour: registered \"Office\""), 1u) << afterUpdate;

    test::CapturedConsole second;
    // The state stays "draining", so the port is the only difference from what is registered now.
    EXPECT_TRUE(advertiser->advertise(record("Office", 9631, "draining"), "/office"));
    EXPECT_TRUE(AvahiGround::waitFor(
        [&] {
            const auto seen = ground_.browse("_ipp._tcp");
            // Requiring a single service also proves that the one on port 8631 is gone.
            return seen.size() == 1 && seen[0].port == 9631;
        },
        10s));
    // Browsers may see the new port before the confirmation is printed, so the message gets a wait
    // of its own.
    EXPECT_TRUE(AvahiGround::waitFor(
        [&] { return second.finish().first.find("Bonjour: registered \"Office\"") != std::string::npos; }, 2s));
}

TEST_F(BonjourAdvertiserTest, ANameAnotherServiceHoldsIsAdvertisedWithTheComputerName) {
    // Published through the same daemon, so the conflict arises on this computer. Port 1234 tells
    // this service from the advertiser's, which uses 8631.
    ASSERT_TRUE(ground_.publish({"-s", "Office", "_ipp._tcp", "1234", "ty=Someone else's"}));
    test::CapturedConsole console;
    auto advertiser = makeAdvertiser();
    advertiser->startThreadIfNeeded();
    ASSERT_TRUE(advertiser->advertise(record("Office", 8631), "/office"));

    EXPECT_TRUE(browsesAs("_ipp._tcp", {"Office", "Office via Studio"}));
    // The map leads from the caller's key to the name really in use, so the key stays "/office"
    // although the name changed.
    EXPECT_EQ(advertiser->registeredNames().at("/office"), "Office via Studio");
    for (const auto& service : ground_.browse("_ipp._tcp")) {
        EXPECT_EQ(service.port, service.name == "Office" ? 1234 : 8631) << service.name;
    }
    const std::string output = console.finish().first;
    EXPECT_NE(output.find("Bonjour: \"Office\" is taken; advertising it as \"Office via Studio\""), std::string::npos)
        << output;
}

TEST_F(BonjourAdvertiserTest, EveryRecordIsAdvertisedAgainAfterTheDaemonRestarts) {
    test::CapturedConsole console;
    auto advertiser = makeAdvertiser();
    for (const char* name : {"One", "Two", "Three"}) {
        ASSERT_TRUE(advertiser->advertise(record(name, 8631), std::string("/") + name));
    }
    advertiser->startThreadIfNeeded();
    ASSERT_TRUE(browsesAs("_ipp._tcp", {"One", "Three", "Two"}));

    ground_.stopAvahi();
    // The daemon starts again only after all three losses were noticed, so the names seen
    // afterwards come from new registrations.
    ASSERT_TRUE(AvahiGround::waitFor([&] { return advertiser->lostKeys().size() == 3; }, 5s));
    // Taken before the daemon starts, so the ten-second limit below covers its start as well as
    // the registrations.
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(ground_.startAvahi());
    EXPECT_TRUE(browsesAs("_ipp._tcp", {"One", "Three", "Two"}, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - restarted, 10s);
    EXPECT_TRUE(advertiser->lostKeys().empty());
    const std::string output = console.finish().first;
    EXPECT_NE(output.find("Bonjour: lost the registration for \"Two\" (error -65537); will register it again"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Bonjour: registered \"Two\" again"), std::string::npos) << output;
}

TEST_F(BonjourAdvertiserTest, WithdrawingLeavesNothingBehind) {
    auto advertiser = makeAdvertiser();
    advertiser->startThreadIfNeeded();
    ASSERT_TRUE(advertiser->advertise(record("One", 8631), "/one"));
    ASSERT_TRUE(advertiser->advertise(record("One", 8632).secure(8632), "/one#ipps"));
    ASSERT_TRUE(advertiser->advertise(record("Two", 8631), "/two"));
    ASSERT_TRUE(browsesAs("_ipp._tcp", {"One", "Two"}));

    // Withdrawing goes by the exact key: "/one#ipps" is a separate registration and has to stay
    // visible, as the check on "_ipps._tcp" shows.
    advertiser->withdraw("/one");
    EXPECT_TRUE(browsesAs("_ipp._tcp", {"Two"}));
    EXPECT_TRUE(browsesAs("_ipps._tcp", {"One"}));
    advertiser->withdrawAll();
    // An empty list makes this wait until browsers no longer see any service of the type.
    EXPECT_TRUE(browsesAs("_ipp._tcp", {}));
    EXPECT_TRUE(browsesAs("_ipps._tcp", {}));
    EXPECT_TRUE(advertiser->registeredNames().empty());
}

// Another computer on the network announces the name first: the DNS-SD service renames ours by itself, and the
// advertiser registers it again under a name that says which computer it is on.
TEST(BonjourAdvertiserOnANetwork, ANameTakenByAnotherComputerGetsTheComputerName) {
    AvahiGround other("other-computer");
    AvahiGround ours;
    // Either ground can prevent the test. The reason shown is the other computer's if it has one,
    // else ours.
    if (other.problem() || ours.problem()) GTEST_SKIP() << other.problem().value_or(ours.problem().value_or(""));
    ASSERT_TRUE(AvahiGround::link(ours, other));
    ASSERT_TRUE(other.publish({"-s", "Office", "_ipp._tcp", "1234"}));
    // The name has to be visible on our side first. Otherwise our record could claim "Office"
    // before the two computers know of each other.
    ASSERT_TRUE(AvahiGround::waitFor([&] { return ours.browseNames("_ipp._tcp") == std::vector<std::string>{"Office"}; },
                                     10s));

    // Two grounds exist here, so ours is chosen before the advertiser is made and its
    // registrations go to our daemon.
    ours.choose();
    test::CapturedConsole console;
    auto advertiser = makeAdvertiser();
    advertiser->startThreadIfNeeded();
    ASSERT_TRUE(advertiser->advertise(record("Office", 8631), "/office"));
    // The list must match exactly, so the interim "Office #2" has to be gone too. Replacing that
    // registration takes a further step, and the limit is longer than in the other tests.
    EXPECT_TRUE(AvahiGround::waitFor(
        [&] { return ours.browseNames("_ipp._tcp") == std::vector<std::string>{"Office", "Office via Studio"}; }, 15s))
        << console.finish().first;
    EXPECT_TRUE(AvahiGround::waitFor(
        [&] { return advertiser->registeredNames() == std::map<std::string, std::string>{{"/office", "Office via Studio"}}; },
        5s));
    const std::string output = console.finish().first;
    EXPECT_NE(output.find("Bonjour: \"Office\" is taken on this network; advertising it as \"Office via Studio\" "
                          "instead of \"Office #2\""),
              std::string::npos)
        << output;
}

TEST(BonjourAdvertiserWithoutDaemon, FailsAtOnceWithTheServiceError) {
    // Nothing is ever created at "none" in this directory, so the bus address leads to no socket.
    const test::TempDir dir("tarnix-nobus");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str(), 1);
    auto advertiser = makeAdvertiser();
    const auto started = std::chrono::steady_clock::now();
    try {
        advertiser->advertise(record("Office", 8631), "/office");
        // FAIL() returns from the test rather than throwing, so the handler below sees only what
        // advertise() throws.
        FAIL() << "registered without a daemon";
    } catch (const RegistrationError& error) {
        EXPECT_EQ(error.code(), -65537);
        // Says why, in words a user can act on.
        EXPECT_STREQ(error.what(), "the system bus is not running, so avahi-daemon cannot be reached");
    }
    // A short limit shows that the caller gets the error directly instead of waiting for a daemon
    // to appear.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Not retried: the key is neither registered nor lost.
    EXPECT_TRUE(advertiser->registeredNames().empty());
    EXPECT_TRUE(advertiser->lostKeys().empty());
}

// The reason a user reads names what to start: the system bus when it is missing, else avahi-daemon; any other
// failure keeps DNS-SD's code.
TEST(BonjourAdvertiserWithoutDaemon, ARegistrationErrorSaysWhatIsMissing) {
    const test::TempDir dir("tarnix-bus");
    const std::string none = "unix:path=" + (dir / "none").string();
    // A bus address can carry more fields after the path. The file is found only if the path ends
    // at the comma.
    const std::string present = "unix:path=" + (dir / "bus").string() + ",guid=0123";
    // An empty ordinary file is enough for the bus to count as present, since the cases below
    // expect avahi-daemon to be named then.
    std::ofstream(dir / "bus") << "";
    const std::string noBus = "the system bus is not running, so avahi-daemon cannot be reached";
    const struct {
        std::string bus;
        int32_t code;
        std::string text;
    } cases[] = {
        {none, RegistrationError::kServiceNotRunning, noBus},
        {none, RegistrationError::kUnknown, noBus},
        {present, RegistrationError::kServiceNotRunning, "avahi-daemon is not running"},
        {present, RegistrationError::kUnknown,
         "avahi-daemon is not running or refused the registration (DNS-SD error -65537)"},
        // Another transport cannot be looked at; the daemon is named then.
        {"tcp:host=localhost,port=1", RegistrationError::kServiceNotRunning, "avahi-daemon is not running"},
        {none, RegistrationError::kNameConflict, "DNSServiceRegister failed with error -65548"},
    };
    for (const auto& c : cases) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.bus.c_str(), 1);
        // The address is set before the error is made, because the text depends on it: the same
        // unknown error names the bus when the file is missing and avahi-daemon when it exists.
        EXPECT_EQ(std::string(RegistrationError(c.code).what()), c.text) << c.bus << " " << c.code;
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// The TXT record's length travels in 16 bits: a longer record is refused rather than sent cut short.
TEST(BonjourAdvertiserWithoutDaemon, ATXTRecordBeyondSixtyFourKilobytesIsRefused) {
    BonjourRecord large = record("Office", 8631);
    // Each entry stays below the 255 bytes one TXT string can hold, so only the total is too long.
    // With a length byte each, "k0" to "k299" take 10 x 244 + 90 x 245 + 200 x 246 = 73690 bytes.
    for (int i = 0; i < 300; ++i) large.txt.emplace_back("k" + std::to_string(i), std::string(240, 'v'));
    // Makes sure the record really exceeds 65535, the largest length 16 bits can express, before
    // the refusal is tested.
    ASSERT_GT(large.txtData().size(), 65535u);
    auto advertiser = makeAdvertiser();
    try {
        advertiser->advertise(large, "/office");
        FAIL() << "a record of " << large.txtData().size() << " bytes was taken";
    } catch (const RegistrationError& error) {
        // This differs from the -65537 of an unreachable daemon, so the refusal is about the
        // record itself.
        EXPECT_EQ(error.code(), -65540);
    }
    EXPECT_TRUE(advertiser->registeredNames().empty());
}

}  // namespace
}  // namespace tarnix
