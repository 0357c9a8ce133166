#include "access/access_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "access/connection_shares.h"
#include "common/base64.h"
#include "testkit/scripted_stream.h"

namespace tarnix {
namespace {

using std::chrono::seconds;

const AccessGate::TimePoint kNow = AccessGate::TimePoint() + std::chrono::hours(24 * 365 * 50);

// No on-link networks unless a test names some, so that the machine running the tests does not decide.
AccessGate::Classifier noNetworks() {
    return AccessGate::classifier(std::make_shared<LocalNetworks>([] { return std::vector<OnLinkPrefix>{}; }));
}

HTTPRequest request(std::string method, std::string target, bool secure, Bytes body = {},
                    std::optional<std::string> authorization = std::nullopt) {
    HTTPRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.version = "HTTP/1.1";
    r.body = std::move(body);
    r.secure = secure;
    if (authorization) r.headers.push_back({"authorization", *authorization});
    return r;
}

HTTPRequest printJob(bool secure, std::optional<std::string> authorization = std::nullopt) {
    return request("POST", "/ipp/print/photos", secure, Bytes{2, 0, 0, 2, 0, 0, 0, 1, 3}, std::move(authorization));
}

std::string basic(const std::string& password) { return "Basic " + base64::encode(bytesOf("ann:" + password)); }

AccessGate::Rules withPassword(std::string password) {
    AccessGate::Rules rules;
    rules.passwordHash = PasswordHash::make(password, 1000).encoded();
    return rules;
}

std::string bodyOf(const std::optional<HTTPResponse>& response) {
    return response ? stringOf(response->body) : "(served)";
}

TEST(AccessGate, DefaultsServeTheLocalNetworkAndVPNOverIPPS) {
    AccessGate gate({}, noNetworks());
    EXPECT_EQ(gate.policy(), AccessPolicy{});
    EXPECT_EQ(gate.maxBodyBytes(), 201 * 1048576);
    EXPECT_TRUE(gate.plainIPP());
    EXPECT_FALSE(gate.plainIPPOffLAN());
    EXPECT_EQ(gate.password(), nullptr);

    struct Case {
        const char* remote;
        bool secure;
        const char* answer;
    };
    const Case cases[] = {
        {"192.168.1.5", false, "(served)"},
        {"100.64.0.7", false, "This Tarnix does not accept printing from this network.\n"},
        {"100.64.0.7", true, "(served)"},
        {"8.8.8.8", true, "This Tarnix does not accept printing from the internet.\n"},
        {"127.0.0.1", false, "(served)"},
    };
    for (const auto& c : cases) {
        auto answer = gate.refusal(printJob(c.secure), c.remote, kNow);
        EXPECT_EQ(bodyOf(answer), c.answer) << c.remote << " secure " << c.secure;
        EXPECT_EQ(gate.admitsConnection(c.remote, c.secure), !answer) << c.remote;
        if (answer) {
            EXPECT_EQ(answer->status, 403);
            EXPECT_EQ(answer->headers, (HTTPHeaders{{"Content-Type", "text/plain; charset=utf-8"}}));
        }
    }
}

TEST(AccessGate, ReachAndPlainIPPSettings) {
    AccessGate::Rules anywhere;
    anywhere.policy.reach = AccessPolicy::Reach::anywhere;
    AccessGate open(anywhere, noNetworks());
    EXPECT_TRUE(open.admitsConnection("8.8.8.8", true));
    EXPECT_FALSE(open.admitsConnection("8.8.8.8", false));
    anywhere.plainIPPOffLAN = true;
    EXPECT_TRUE(AccessGate(anywhere, noNetworks()).admitsConnection("8.8.8.8", false));

    AccessGate::Rules noPlain;
    noPlain.plainIPP = false;
    AccessGate tls(noPlain, noNetworks());
    EXPECT_FALSE(tls.admitsConnection("192.168.1.5", false));
    EXPECT_TRUE(tls.admitsConnection("192.168.1.5", true));
    EXPECT_TRUE(tls.admitsConnection("127.0.0.1", false));

    AccessGate::Rules lanOnly;
    lanOnly.policy.reach = AccessPolicy::Reach::lan;
    lanOnly.policy.maxDocumentBytes = 1 << 20;
    lanOnly.policy.requestsPerMinute = 10;
    AccessGate small(lanOnly, noNetworks());
    EXPECT_FALSE(small.admitsConnection("100.64.0.1", true));
    EXPECT_EQ(small.maxBodyBytes(), 2 * 1048576);
    EXPECT_EQ(small.policy().requestsPerMinute, 10);
}

TEST(AccessGate, PhonesOnThisComputersOwnNetworksCountAsLan) {
    // A home network with global IPv6 (2001:db8:1:2::/64) and public IPv4 space (203.0.113.0/24).
    const uint8_t v4[4] = {203, 0, 113, 1};
    const uint8_t v4mask[4] = {255, 255, 255, 0};
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t v6mask[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    AccessGate gate({}, AccessGate::classifier(std::make_shared<LocalNetworks>([&] {
                        return std::vector<OnLinkPrefix>{*LocalNetworks::prefix(false, v4, v4mask),
                                                         *LocalNetworks::prefix(true, v6, v6mask)};
                    })));
    EXPECT_EQ(gate.kindOf("2001:db8:1:2:a1b2:c3d4:e5f6:789").text(), "lan");
    EXPECT_TRUE(gate.admitsConnection("2001:db8:1:2:a1b2:c3d4:e5f6:789", false));
    EXPECT_TRUE(gate.admitsConnection("203.0.113.77", false));
    EXPECT_FALSE(gate.admitsConnection("2001:db8:9:9::1", true));
    EXPECT_FALSE(gate.admitsConnection("203.0.114.77", true));
}

TEST(AccessGate, RateLimitPerClientButNeverForLoopback) {
    AccessGate gate({}, noNetworks());
    for (int i = 0; i < 600; ++i) ASSERT_FALSE(gate.refusal(printJob(false), "192.168.1.5", kNow)) << i;
    auto limited = gate.refusal(printJob(false), "192.168.1.5", kNow + seconds(30));
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 503);
    EXPECT_EQ(limited->reason, "Service Unavailable");
    EXPECT_EQ(limited->headers, (HTTPHeaders{{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "60"}}));
    EXPECT_EQ(bodyOf(limited), "Too many requests; try again in a minute.\n");
    for (int i = 0; i < 700; ++i) ASSERT_FALSE(gate.refusal(printJob(false), "::1", kNow)) << i;

    // Phones of one home network share a /64 and are each limited by themselves; an internet host that picks
    // a new address of its /64 for each request is still one client.
    AccessGate::Rules ten;
    ten.policy.requestsPerMinute = 10;
    ten.policy.reach = AccessPolicy::Reach::anywhere;
    AccessGate small(ten, noNetworks());
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(small.refusal(printJob(true), "fd77::a", kNow)) << i;
    EXPECT_TRUE(small.refusal(printJob(true), "fd77::a", kNow));
    EXPECT_FALSE(small.refusal(printJob(true), "fd77::b", kNow));
    EXPECT_FALSE(small.refusal(printJob(true), "fe80::a%eth0", kNow));
    for (int i = 0; i < 10; ++i) {
        ASSERT_FALSE(small.refusal(printJob(true), "2001:db8:1:2::" + std::to_string(i + 1), kNow)) << i;
    }
    EXPECT_TRUE(small.refusal(printJob(true), "2001:db8:1:2:aaaa::1", kNow));
    EXPECT_FALSE(small.refusal(printJob(true), "2001:db8:1:3::1", kNow));
}

TEST(AccessGate, APasswordIsAskedForOverIPPSOnlyAndPublicRequestsPassWithout) {
    AccessGate gate(withPassword("secret"), noNetworks());
    ASSERT_NE(gate.password(), nullptr);
    const std::string ippsOnly = "This Tarnix needs a password, which it only accepts over IPPS (ipps://, port +1).\n";
    EXPECT_EQ(bodyOf(gate.refusal(request("GET", "/icons/tarnix-128.png", false), "192.168.1.5", kNow)), ippsOnly);
    EXPECT_EQ(bodyOf(gate.refusal(printJob(false, basic("secret")), "192.168.1.5", kNow)), ippsOnly);
    EXPECT_FALSE(gate.refusal(printJob(false), "127.0.0.1", kNow));  // the computer itself, even over plain IPP

    struct Case {
        HTTPRequest request;
        bool served;
    };
    const Case cases[] = {
        {request("GET", "/icons/tarnix-128.png?x=1", true), true},
        {request("HEAD", "/profile.mobileconfig", true), true},
        {request("POST", "/ipp/print/photos", true, Bytes{2, 0, 0, 0x0B}), true},
        {request("POST", "/ipp/print/photos", true, Bytes{2, 0, 0}), false},
        {request("GET", "/ipp/print/photos", true), false},
        {request("get", "/profile.mobileconfig", true), false},
        {request("PUT", "/profile.mobileconfig", true), false},
        {printJob(true), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!gate.refusal(c.request, "192.168.1.5", kNow), c.served) << c.request.method << " " << c.request.target;
        EXPECT_EQ(AccessGate::isPublicRequest(c.request), c.served) << c.request.target;
    }
    auto challenge = gate.refusal(printJob(true), "192.168.1.5", kNow);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->status, 401);
    EXPECT_EQ(challenge->headers, (HTTPHeaders{{"Content-Type", "text/plain; charset=utf-8"},
                                               {"WWW-Authenticate", "Basic realm=\"Tarnix\""}}));
    EXPECT_EQ(bodyOf(challenge), "This printer needs its password.\n");
    EXPECT_FALSE(gate.refusal(printJob(true, basic("secret")), "192.168.1.5", kNow));
    EXPECT_FALSE(gate.wrongPasswords().isLocked("192.168.1.5", kNow));  // asking for credentials is no failure
}

TEST(AccessGate, TenWrongPasswordsLockOnlyThatClientOutForTheWindow) {
    AccessGate::Rules rules = withPassword("secret");
    rules.policy.reach = AccessPolicy::Reach::anywhere;
    AccessGate gate(rules, noNetworks());
    for (int i = 0; i < 10; ++i) {
        auto answer = gate.refusal(printJob(true, basic("guess" + std::to_string(i))), "fd77::a", kNow + seconds(i));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 401) << i;
    }
    for (const auto& password : {"secret", "wrong"}) {
        auto locked = gate.refusal(printJob(true, basic(password)), "fd77::a", kNow + seconds(20));
        ASSERT_TRUE(locked);
        EXPECT_EQ(locked->status, 429);
        EXPECT_EQ(locked->headers,
                  (HTTPHeaders{{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "600"}}));
        EXPECT_EQ(bodyOf(locked), "Too many wrong passwords; try again in a few minutes.\n");
    }
    EXPECT_EQ(gate.refusal(printJob(true), "fd77::a", kNow + seconds(20))->status, 401);
    // Another phone of the same home /64, and the same phone's neighbour on the link, are not touched.
    EXPECT_FALSE(gate.refusal(printJob(true, basic("secret")), "fd77::b", kNow + seconds(20)));
    EXPECT_FALSE(gate.refusal(printJob(true, basic("secret")), "fe80::b%eth0", kNow + seconds(20)));
    // After the window the right password is served and forgets the failures.
    EXPECT_FALSE(gate.refusal(printJob(true, basic("secret")), "fd77::a", kNow + seconds(610)));
    EXPECT_FALSE(gate.wrongPasswords().isLocked(limitKey("fd77::a", NetworkKind::lan), kNow + seconds(610)));

    // An internet host guessing from new addresses of its /64 is one client.
    for (int i = 0; i < 10; ++i) {
        gate.refusal(printJob(true, basic("guess")), "2001:db8:1:2::" + std::to_string(100 + i), kNow);
    }
    EXPECT_EQ(gate.refusal(printJob(true, basic("secret")), "2001:db8:1:2:ffff::1", kNow)->status, 429);
    EXPECT_FALSE(gate.refusal(printJob(true, basic("secret")), "2001:db8:1:3::1", kNow));
}

// Guesses that arrive together are held to what the address may still get wrong while they are checked: however
// many come at once, no more than the limit reach the password hash, and the rest are locked out once those fail.
TEST(AccessGate, ABurstOfWrongPasswordsGetsNoMoreFullChecksThanTheLimit) {
    AccessGate gate(withPassword("secret"), noNetworks());
    constexpr int kGuesses = 40;
    std::atomic<int> unauthorized{0};
    std::atomic<int> locked{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kGuesses; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            auto answer = gate.refusal(printJob(true, basic("guess" + std::to_string(i))), "192.168.1.5", kNow);
            if (answer && answer->status == 401) ++unauthorized;
            if (answer && answer->status == 429) ++locked;
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(gate.password()->fullChecks(), uint64_t{AccessGate::kWrongPasswordLimit});
    EXPECT_EQ(unauthorized, AccessGate::kWrongPasswordLimit);
    EXPECT_EQ(locked, kGuesses - AccessGate::kWrongPasswordLimit);
    // The right password after the burst is locked out too: the burst used up the address's guesses.
    EXPECT_EQ(gate.refusal(printJob(true, basic("secret")), "192.168.1.5", kNow)->status, 429);
}

// Right passwords sent together are never taken for guesses: each is served, also after nine wrong ones have
// left room for only one check at a time.
TEST(AccessGate, ABurstOfRightPasswordsIsServed) {
    for (const int wrongBefore : {0, 9}) {
        SCOPED_TRACE(wrongBefore);
        AccessGate gate(withPassword("secret"), noNetworks());
        for (int i = 0; i < wrongBefore; ++i) {
            ASSERT_EQ(gate.refusal(printJob(true, basic("no")), "192.168.1.5", kNow)->status, 401);
        }
        constexpr int kRequests = 16;
        std::atomic<int> served{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kRequests; ++i) {
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                auto answer = gate.refusal(printJob(true, basic("secret")), "192.168.1.5", kNow);
                if (!answer) {
                    ++served;
                } else {
                    ADD_FAILURE() << answer->status << " " << bodyOf(answer);
                }
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(served, kRequests);
        EXPECT_FALSE(gate.wrongPasswords().isLocked("192.168.1.5", kNow));
        EXPECT_EQ(gate.wrongPasswords().checksUnderWay("192.168.1.5"), 0);
        // Nine more wrong ones do not lock the address: the right ones cleared the count.
        for (int i = 0; i < 9; ++i) gate.refusal(printJob(true, basic("no")), "192.168.1.5", kNow);
        EXPECT_FALSE(gate.refusal(printJob(true, basic("secret")), "192.168.1.5", kNow));
    }
}

// A host takes a new address of its /64 for every ten guesses and is never locked out by address: the full checks
// of the whole /64 share one budget. A neighbour with the right password waits for a token, and is then
// remembered; nothing is counted against the addresses that waited.
TEST(AccessGate, FullPasswordChecksOfOneSlashSixtyFourShareOneBudget) {
    AccessGate gate(withPassword("secret"), noNetworks());
    auto address = [](int i) {
        char text[32];
        std::snprintf(text, sizeof text, "fd00:1:2:3::%x", i + 1);
        return std::string(text);
    };
    std::map<int, int> statuses;
    for (int a = 0; a < 64; ++a) {
        for (int guess = 0; guess < 10; ++guess) {
            auto answer = gate.refusal(printJob(true, basic("guess" + std::to_string(guess))), address(a), kNow);
            ASSERT_TRUE(answer);
            ++statuses[answer->status];
            if (answer->status == 503) {
                EXPECT_EQ(answer->headers,
                          (HTTPHeaders{{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "10"}}));
                EXPECT_EQ(bodyOf(answer), "Too many password checks from this network; try again in a few seconds.\n");
            }
        }
    }
    EXPECT_EQ(gate.password()->fullChecks(), uint64_t{AccessGate::kNeighbourhoodChecks});
    EXPECT_EQ(statuses, (std::map<int, int>{{401, 30}, {503, 610}}));
    EXPECT_FALSE(gate.wrongPasswords().isLocked(limitKey(address(63), NetworkKind::lan), kNow));

    // The neighbour with the right password: asked to wait, then served, then served again without a check.
    const std::string neighbour = "fd00:1:2:3:aaaa::1";
    auto waited = gate.refusal(printJob(true, basic("secret")), neighbour, kNow + seconds(3));
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->status, 503);
    EXPECT_EQ(waited->headers.back().value, "7");
    EXPECT_FALSE(gate.refusal(printJob(true, basic("secret")), neighbour, kNow + seconds(10)));
    for (int i = 10; i < 15; ++i) {
        EXPECT_FALSE(gate.refusal(printJob(true, basic("secret")), address(i), kNow + seconds(10))) << i;
    }
    EXPECT_EQ(gate.password()->fullChecks(), uint64_t{AccessGate::kNeighbourhoodChecks + 1});
    // Other neighbourhoods have budgets of their own; requests without credentials spend none.
    EXPECT_EQ(gate.refusal(printJob(true, basic("wrong")), "fd00:1:2:4::1", kNow + seconds(10))->status, 401);
    EXPECT_EQ(gate.refusal(printJob(true, basic("wrong")), "192.168.1.7", kNow + seconds(10))->status, 401);
    EXPECT_EQ(gate.refusal(printJob(true), address(40), kNow + seconds(11))->status, 401);
}

TEST(AccessGate, ARightPasswordAfterNineWrongOnesClearsTheCount) {
    AccessGate gate(withPassword("secret"), noNetworks());
    auto wrongTimes = [&](int count) {
        for (int i = 0; i < count; ++i) gate.refusal(printJob(true, basic("no")), "::ffff:192.168.1.9", kNow);
    };
    wrongTimes(9);
    EXPECT_FALSE(gate.refusal(printJob(true, basic("secret")), "192.168.1.9", kNow));
    wrongTimes(9);
    EXPECT_EQ(gate.refusal(printJob(true, basic("secret")), "192.168.1.9", kNow), std::nullopt);
}

// The user of an accepted password owns the jobs the request makes; nothing else names a user.
TEST(AccessGate, TheUserOfAnAcceptedPasswordIsTheRequestsAuthenticatedUser) {
    AccessGate gate(withPassword("secret"), noNetworks());
    ASSERT_FALSE(gate.refusal(printJob(true, basic("secret")), "192.168.1.5", kNow));
    EXPECT_EQ(gate.authenticatedUser(printJob(true, basic("secret")), "192.168.1.5"), std::optional<std::string>("ann"));
    EXPECT_EQ(gate.authenticatedUser(printJob(true, basic("wrong")), "192.168.1.5"), std::nullopt);
    EXPECT_EQ(gate.authenticatedUser(printJob(true), "192.168.1.5"), std::nullopt);
    EXPECT_EQ(gate.authenticatedUser(printJob(true, basic("secret")), "127.0.0.1"), std::nullopt);
    AccessGate open({}, noNetworks());
    EXPECT_EQ(open.authenticatedUser(printJob(true, basic("secret")), "192.168.1.5"), std::nullopt);
}

// Both listeners count connections in the shares under the gate's key: each nearby client by its address, an
// internet host by its /64, and this computer without a cap.
TEST(AccessGate, ConnectionsAreCappedPerClientExceptLoopback) {
    AccessGate gate({}, noNetworks());
    auto shares = std::make_shared<ConnectionShares>(AccessGate::kConnectionsPerAddress, AccessGate::kConnectionsInAll);
    auto stream = std::make_shared<test::ScriptedStream>();
    std::vector<std::unique_ptr<ConnectionShares::Slot>> slots;
    const auto admit = [&](const std::string& remote) {
        auto slot = shares->admitConnection(stream, remote, &gate);
        const bool admitted = slot != nullptr;
        if (slot) slots.push_back(std::move(slot));
        return admitted;
    };
    // Gives back the slot the given one of the held slots took.
    const auto release = [&](size_t index) { slots.at(index).reset(); };
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(admit("fd77::a"));
    EXPECT_FALSE(admit("fd77::a"));
    EXPECT_FALSE(admit("[FD77::A]"));
    // A second phone of the same /64 is not crowded out.
    EXPECT_TRUE(admit("fd77::b"));
    release(32);
    release(0);
    EXPECT_TRUE(admit("fd77::a"));
    // An internet host's whole /64 shares one allowance.
    const size_t firstOfHost = slots.size();
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(admit("2001:db8:1:2::" + std::to_string(i + 1)));
    EXPECT_FALSE(admit("2001:db8:1:2::ffff"));
    release(firstOfHost);
    EXPECT_TRUE(admit("2001:db8:1:2::ffff"));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(admit("127.0.0.1"));
    EXPECT_EQ(shares->openConnections(gate.connectionKey("127.0.0.1")), 100);
    EXPECT_EQ(shares->openConnections(), 164);
}

// A connection's slot is given back where it was counted, even when its client's kind has changed meanwhile
// (this computer's networks are read again now and then).
TEST(AccessGate, AConnectionIsReleasedUnderTheKeyItWasCountedUnder) {
    std::atomic<bool> onLink{true};
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t v6mask[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    AccessGate::Rules anywhere;
    anywhere.policy.reach = AccessPolicy::Reach::anywhere;
    AccessGate gate(anywhere, AccessGate::classifier(std::make_shared<LocalNetworks>(
                                  [&] {
                                      if (!onLink) return std::vector<OnLinkPrefix>{};
                                      return std::vector<OnLinkPrefix>{*LocalNetworks::prefix(true, v6, v6mask)};
                                  },
                                  seconds(0))));
    auto shares = std::make_shared<ConnectionShares>(AccessGate::kConnectionsPerAddress, AccessGate::kConnectionsInAll);
    ASSERT_EQ(gate.kindOf("2001:db8:1:2::7").text(), "lan");
    auto slot = shares->admitConnection(std::make_shared<test::ScriptedStream>(), "2001:db8:1:2::7", &gate);
    ASSERT_TRUE(slot);
    EXPECT_EQ(shares->openConnections("2001:db8:1:2::7"), 1);
    onLink = false;
    ASSERT_EQ(gate.kindOf("2001:db8:1:2::7").text(), "internet");
    slot.reset();
    EXPECT_EQ(shares->openConnections(), 0);
    EXPECT_EQ(shares->openConnections("2001:db8:1:2::7"), 0);
}

TEST(AccessGate, APasswordTextThatDoesNotReadLeavesNoPassword) {
    AccessGate::Rules rules;
    rules.passwordHash = "pbkdf2-sha256$999$AAAA$AAAA";
    EXPECT_EQ(AccessGate(rules, noNetworks()).password(), nullptr);
}

}  // namespace
}  // namespace tarnix
