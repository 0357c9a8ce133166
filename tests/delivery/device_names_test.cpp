/*
 * Checks how a peer address becomes a display name, in two ways. The tests of name() inject a fake
 * lookup and pass in the current time, so cache expiry is exercised by shifting a timestamp rather
 * than waiting. The other tests call the static helpers directly with literal input; the loopback
 * check among them relies on the machine's own name resolution.
 */
#include "delivery/device_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/bytes.h"

namespace tarnix {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// A lookup that counts its calls and answers a fixed text, optionally after a pause.
struct FakeLookup {
    // Shared ownership, because the closure may still be sleeping in a timed-out lookup after the
    // test's locals are gone; its copies keep the counter and text alive.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::string> lastAddress = std::make_shared<std::string>();

    DeviceNames::Lookup answering(std::optional<std::string> answer, std::chrono::milliseconds pause = 0ms) {
        auto counter = calls;
        auto seen = lastAddress;
        return [counter, seen, answer, pause](const std::string& address) {
            *seen = address;  // read by the test only after the caller was answered in time
            // Counted before the pause, so a lookup that is abandoned on timeout still shows up in
            // the count.
            ++*counter;
            if (pause > 0ms) std::this_thread::sleep_for(pause);
            return answer;
        };
    }
};

TEST(DeviceNamesTest, NoAddressGivesEmptyTextWithoutLookup) {
    DeviceNames names;
    FakeLookup fake;
    names.setLookup(fake.answering("iPhone"));
    const auto now = Clock::now();
    EXPECT_EQ(names.name(std::nullopt, now), "");
    // Brackets and blanks strip down to nothing, which must be treated like a missing address.
    EXPECT_EQ(names.name(std::string("[ ]"), now), "");
    EXPECT_EQ(*fake.calls, 0);
}

TEST(DeviceNamesTest, AnswersAreTidiedAndCachedForTheirLifetime) {
    struct Case {
        std::optional<std::string> answer;
        std::string expected;
    };
    const std::string address = "fe80::1c2a:3bff:fe41:9d0e";
    // When the lookup gives nothing usable, such as no answer or dots alone, the expected text is
    // the queried address without its brackets.
    const std::vector<Case> cases{
        {"Tolvens-iPhone.local.", "Tolvens-iPhone"},
        {"desk.home.arpa", "desk"},
        {"Laptop.LAN", "Laptop"},
        {"192.168.1.20", address},
        {"fe80::1", "fe80::1"},
        {std::nullopt, address},
        {"...", address},
    };
    for (const auto& c : cases) {
        DeviceNames names;
        FakeLookup fake;
        names.setLookup(fake.answering(c.answer));
        const auto stored = Clock::now();
        EXPECT_EQ(names.name("[" + address + "]", stored), c.expected);
        EXPECT_EQ(*fake.lastAddress, address);
        // The bracketed and bare spellings must share one cache entry, and fallbacks are cached
        // like real names. An entry is still valid at 599 s and expired at exactly 600 s.
        EXPECT_EQ(names.name(address, stored + 599s), c.expected);
        EXPECT_EQ(*fake.calls, 1);
        names.name(address, stored + 600s);
        EXPECT_EQ(*fake.calls, 2);
    }
}

TEST(DeviceNamesTest, SlowLookupCostsTheTimeOutOnceAndGivesTheAddress) {
    DeviceNames names;
    FakeLookup fake;
    names.setTimeout(0.2);
    names.setLookup(fake.answering("late-iPhone", 1500ms));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(names.name(std::string("10.0.0.7"), Clock::now()), "10.0.0.7");
    const auto waited = std::chrono::steady_clock::now() - started;
    // The timeout is 200 ms, with 10 ms of slack for timer rounding. The upper bound stays below
    // the 1500 ms pause, proving the caller did not wait for the lookup to finish.
    EXPECT_GE(waited, 190ms);
    EXPECT_LT(waited, 1000ms);
    EXPECT_EQ(names.name(std::string("10.0.0.7"), Clock::now()), "10.0.0.7");
    EXPECT_EQ(*fake.calls, 1);
}

TEST(DeviceNamesTest, ReverseDNSNamesLoopbackAndRefusesNonAddresses) {
    EXPECT_TRUE(DeviceNames::reverseDNS("127.0.0.1").has_value());
    EXPECT_EQ(DeviceNames::reverseDNS("not an address"), std::nullopt);
    EXPECT_EQ(DeviceNames::reverseDNS("1.2.3"), std::nullopt);
    EXPECT_EQ(DeviceNames::reverseDNS("::g"), std::nullopt);
}

TEST(DeviceNamesTest, TidyHostName) {
    EXPECT_EQ(DeviceNames::tidyHostName(" .iPad.local. "), "iPad");
    EXPECT_EQ(DeviceNames::tidyHostName("box.home"), "box");
    // The leading dot is trimmed first, leaving "local" without a dot before it, so no suffix is
    // removed and the name survives.
    EXPECT_EQ(DeviceNames::tidyHostName(".local"), "local");
    EXPECT_EQ(DeviceNames::tidyHostName(". ."), std::nullopt);
    EXPECT_EQ(DeviceNames::tidyHostName("::1"), std::nullopt);
    EXPECT_EQ(DeviceNames::tidyHostName("printer.example.com"), "printer.example.com");
}

TEST(DeviceNamesTest, ReverseQueryNames) {
    EXPECT_EQ(DeviceNames::reverseQueryName("192.168.1.20"), "20.1.168.192.in-addr.arpa.");
    // IPv6 reverse names list all 32 hex digits, lowest first: for ::1 that is a 1 followed by 31
    // zeros.
    std::string loopback6 = "1.";
    for (int i = 0; i < 31; ++i) loopback6 += "0.";
    EXPECT_EQ(DeviceNames::reverseQueryName("::1"), loopback6 + "ip6.arpa.");
    EXPECT_EQ(DeviceNames::reverseQueryName("2001:db8::ab"),
              "b.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
    EXPECT_EQ(DeviceNames::reverseQueryName("phone"), std::nullopt);
    EXPECT_EQ(DeviceNames::reverseQueryName("1::2::3"), std::nullopt);
}

TEST(DeviceNamesTest, DecodeWireName) {
    struct Case {
        Bytes wire;
        std::optional<std::string> expected;
    };
    Bytes iphone{6};
    append(iphone, "iPhone");
    iphone.push_back(5);
    append(iphone, "local");
    iphone.push_back(0);
    // The closing zero byte is left out; running out of input after a complete label still yields
    // the name.
    Bytes unterminated{2};
    append(unterminated, "ab");
    Bytes overrun{5};
    append(overrun, "ab");
    // 0xC0 starts a DNS compression pointer, and 64 exceeds the 63-byte label limit, so both are
    // refused. The invalid UTF-8 byte 0xFF becomes U+FFFD instead of failing the decode.
    const std::vector<Case> cases{
        {iphone, "iPhone.local"},
        {unterminated, "ab"},
        {overrun, std::nullopt},
        {{0xC0, 0x0C}, std::nullopt},
        {{64}, std::nullopt},
        {{0}, std::nullopt},
        {{}, std::nullopt},
        {{1, 0xFF, 0}, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceNames::decodeWireName(c.wire), c.expected);
}

}  // namespace
}  // namespace tarnix
