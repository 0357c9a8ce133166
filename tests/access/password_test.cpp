#include "access/password.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/base64.h"

namespace tarnix {
namespace {

using std::chrono::seconds;

const PasswordCheck::TimePoint kStart = PasswordCheck::TimePoint() + std::chrono::hours(24 * 365 * 50);

std::string basic(std::string_view credentials) { return "Basic " + base64::encode(bytesOf(credentials)); }

TEST(PasswordHash, MakesAndReadsBackItsTextFormWithAFreshSaltEachTime) {
    const PasswordHash hash = PasswordHash::make("secret", 1000);
    const std::string text = hash.encoded();
    EXPECT_TRUE(text.starts_with("pbkdf2-sha256$1000$")) << text;
    EXPECT_EQ(text.size(), std::string("pbkdf2-sha256$1000$").size() + 24 + 1 + 44);
    EXPECT_EQ(PasswordHash::fromEncoded(text), hash);
    EXPECT_TRUE(hash.matches("secret"));
    EXPECT_FALSE(hash.matches("Secret"));
    // The hash is PBKDF2-HMAC-SHA256 as OpenSSL computes it.
    Bytes reference(32);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("secret", 6, hash.salt.data(), static_cast<int>(hash.salt.size()), 1000,
                                EVP_sha256(), 32, reference.data()),
              1);
    EXPECT_EQ(hash.hash, reference);

    std::set<Bytes> salts;
    for (int i = 0; i < 8; ++i) salts.insert(PasswordHash::make("secret", 1).salt);
    EXPECT_EQ(salts.size(), 8u);
    EXPECT_EQ(salts.begin()->size(), 16u);
}

TEST(PasswordHash, RefusesTextsThatAreNotAStoredHash) {
    const std::string salt = base64::encode(Bytes(16, 7));
    const std::string hash = base64::encode(Bytes(32, 9));
    auto text = [&](std::string iterations, std::string s = "", std::string h = "") {
        return "pbkdf2-sha256$" + iterations + "$" + (s.empty() ? salt : s) + "$" + (h.empty() ? hash : h);
    };
    const std::string refused[] = {
        text("999"),
        text("10000001"),
        text("many"),
        "pbkdf2-sha256$$" + salt + "$" + hash,
        "PBKDF2-SHA256$1000$" + salt + "$" + hash,
        "pbkdf2-sha256$1000$" + salt,
        text("1000") + "$",
        text("1000", "", base64::encode(Bytes(31, 1))),
        text("1000", "", base64::encode(Bytes(33, 1))),
        text("1000", "AAAA AAA="),
        text("1000", "", hash.substr(0, 20) + "\n" + hash.substr(20)),
        "",
    };
    for (const auto& t : refused) EXPECT_FALSE(PasswordHash::fromEncoded(t)) << t;
    EXPECT_TRUE(PasswordHash::fromEncoded(text("1000")));
    EXPECT_TRUE(PasswordHash::fromEncoded(text("+1000")));
    EXPECT_TRUE(PasswordHash::fromEncoded(text("10000000")));
    auto emptySalt = PasswordHash::fromEncoded("pbkdf2-sha256$1000$$" + hash);
    ASSERT_TRUE(emptySalt);
    EXPECT_TRUE(emptySalt->salt.empty());
}

TEST(ConstantTimeEqual, ComparesWholeBuffersOfEqualLength) {
    const Bytes a(32, 0x5a);
    EXPECT_TRUE(constantTimeEqual(a, a));
    EXPECT_TRUE(constantTimeEqual({}, {}));
    for (size_t i = 0; i < a.size(); ++i) {
        Bytes b = a;
        b[i] ^= 0x80;
        EXPECT_FALSE(constantTimeEqual(a, b)) << i;
    }
    EXPECT_FALSE(constantTimeEqual(a, Bytes(31, 0x5a)));
}

TEST(BasicCredentials, ReadsTheSchemeInAnyCaseAndThePasswordAfterTheFirstColon) {
    struct Case {
        std::string header;
        std::optional<std::string> password;
    };
    const Case cases[] = {
        {basic("ann:pw"), "pw"},
        {"BASIC " + base64::encode(bytesOf("ann:pw")), "pw"},
        {"basic " + base64::encode(bytesOf("ann:pw")), "pw"},
        {"Basic   " + base64::encode(bytesOf("ann:pw")) + " \t", "pw"},
        {basic("ann:a:b:c"), "a:b:c"},
        {basic(":"), ""},
        {basic("no colon"), std::nullopt},
        {"Bearer " + base64::encode(bytesOf("ann:pw")), std::nullopt},
        {"Basic", std::nullopt},
        {"Basic" + base64::encode(bytesOf("ann:pw")), std::nullopt},
        {"Basic not*base64", std::nullopt},
        {"Basic " + base64::encode(Bytes{'a', ':', 0xff, 0xfe}), std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        auto credentials = BasicCredentials::parse(c.header);
        ASSERT_EQ(credentials.has_value(), c.password.has_value()) << c.header;
        if (credentials) {
            EXPECT_EQ(credentials->password, *c.password) << c.header;
        }
    }
}

TEST(PasswordCheck, CachesAcceptedCredentialsForTenMinutesPerCredentialsText) {
    PasswordCheck check(PasswordHash::make("pw", 1));  // the cache is under test, not the cost
    EXPECT_FALSE(check.accepts(std::nullopt, kStart));
    EXPECT_FALSE(check.accepts(basic("ann:wrong"), kStart));
    EXPECT_EQ(check.fullChecks(), 1u);
    EXPECT_TRUE(check.accepts(basic("ann:pw"), kStart));
    EXPECT_TRUE(check.accepts(basic("ann:pw"), kStart + seconds(599)));
    EXPECT_TRUE(check.accepts(basic("ann:pw"), kStart - seconds(5)));  // a clock that went back
    EXPECT_EQ(check.fullChecks(), 2u);
    EXPECT_TRUE(check.accepts(basic("bob:pw"), kStart));  // another user name is another entry
    EXPECT_EQ(check.fullChecks(), 3u);
    // 600 s after the last full check the next one runs again, and renews the time.
    EXPECT_TRUE(check.accepts(basic("ann:pw"), kStart + seconds(600)));
    EXPECT_EQ(check.fullChecks(), 4u);
    EXPECT_TRUE(check.accepts(basic("ann:pw"), kStart + seconds(1100)));
    EXPECT_EQ(check.fullChecks(), 4u);
    // A wrong password is never cached.
    EXPECT_FALSE(check.accepts(basic("ann:wrong"), kStart));
    EXPECT_EQ(check.fullChecks(), 5u);
}

TEST(PasswordCheck, EmptiesTheCacheWhenItHoldsTooMany) {
    PasswordCheck check(PasswordHash::make("pw", 1));  // the cache is under test, not the cost
    for (size_t i = 0; i <= PasswordCheck::kMaxCacheEntries; ++i) {
        ASSERT_TRUE(check.accepts(basic("user" + std::to_string(i) + ":pw"), kStart));
    }
    const uint64_t before = check.fullChecks();
    // 257 cached: the 258th empties the cache first, so the first user needs a full check again.
    EXPECT_TRUE(check.accepts(basic("another:pw"), kStart));
    EXPECT_TRUE(check.accepts(basic("user256:pw"), kStart));
    EXPECT_TRUE(check.accepts(basic("another:pw"), kStart));
    EXPECT_EQ(check.fullChecks(), before + 2);
}

// The same credentials sent together wait for one full check and are then taken from the cache, and however many
// different ones arrive, no more than the cap run at once.
TEST(PasswordCheck, FullChecksRunAtMostTheCapAtOnce) {
    PasswordCheck check(PasswordHash::make("pw", 2000), 2);
    std::atomic<bool> go{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            // Half send the right password, all with one text; the others each guess a different one.
            if (i % 2 == 0 && check.accepts(basic("ann:pw"), kStart)) ++accepted;
            if (i % 2 == 1) {
                EXPECT_EQ(check.check(basic("ann:guess" + std::to_string(i)), kStart), PasswordCheck::Verdict::wrong);
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted, 6);
    EXPECT_LE(check.mostChecksAtOnce(), 2);
    // Six guesses, and the right text at most once per turn that was free when it arrived.
    EXPECT_GE(check.fullChecks(), 7u);
    EXPECT_LE(check.fullChecks(), 8u);
}

TEST(PasswordCheck, ACheckWithoutATurnInTimeIsBusyNotWrong) {
    // A check slow enough to hold the only turn. On a loaded machine the test's own thread may not run again until
    // the slow check has ended; then the second check had its turn, so the round is tried again.
    PasswordCheck check(PasswordHash::make("pw", 200000), 1);
    bool sawBusy = false;
    for (int round = 0; round < 5 && !sawBusy; ++round) {
        const uint64_t before = check.fullChecks();
        std::thread slow([&] { EXPECT_FALSE(check.accepts(basic("ann:guess"), kStart)); });
        while (check.fullChecks() == before) std::this_thread::yield();
        const PasswordCheck::Verdict verdict = check.check(basic("bob:other"), kStart, std::chrono::milliseconds(1));
        slow.join();
        if (verdict == PasswordCheck::Verdict::busy) {
            sawBusy = true;
            // The busy check never ran a full check of its own.
            EXPECT_EQ(check.fullChecks(), before + 1);
        } else {
            EXPECT_EQ(verdict, PasswordCheck::Verdict::wrong);
            EXPECT_EQ(check.fullChecks(), before + 2);
        }
    }
    EXPECT_TRUE(sawBusy);
    EXPECT_EQ(check.mostChecksAtOnce(), 1);
}

}  // namespace
}  // namespace tarnix
