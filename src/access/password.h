// The printing password: a salted PBKDF2-HMAC-SHA256 hash with its text form, and the shared check of HTTP Basic
// credentials that remembers accepted ones for ten minutes so that PBKDF2 is not run on every request of a job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/bytes.h"

namespace tarnix {

struct PasswordHash {
    static constexpr int64_t defaultIterations = 60000;
    // Bounds on the iteration count a stored text may carry: below, the hash is too cheap to guess at; above,
    // one check would hold a connection thread for minutes.
    static constexpr int64_t kMinIterations = 1000;
    static constexpr int64_t kMaxIterations = 10000000;
    static constexpr size_t kSaltSize = 16;
    static constexpr std::string_view kScheme = "pbkdf2-sha256";

    int64_t iterations = defaultIterations;
    Bytes salt;
    Bytes hash;

    // A new hash with a fresh random salt from the kernel's generator.
    static PasswordHash make(std::string_view password, int64_t iterations = defaultIterations);

    // "pbkdf2-sha256$<iterations>$<Base64 salt>$<Base64 hash>".
    std::string encoded() const;

    // The hash of a text form; absent when the text is not one (wrong scheme, piece count or iteration range,
    // bad Base64, a hash other than 32 bytes). Never throws.
    static std::optional<PasswordHash> fromEncoded(std::string_view text);

    // Whether the password gives the stored hash; the comparison takes the same time wherever the first
    // differing byte lies.
    bool matches(std::string_view password) const;

    bool operator==(const PasswordHash&) const = default;
};

// Byte-wise equality in time that depends only on the length, never on where the bytes differ.
bool constantTimeEqual(const Bytes& a, const Bytes& b);

// The user and password of an HTTP "Authorization: Basic ..." header; absent for any other scheme or for
// credentials that are not Base64 of UTF-8 text with a ":".
struct BasicCredentials {
    std::string user;
    std::string password;
    // The whole decoded "user:password" text.
    std::string text;

    static std::optional<BasicCredentials> parse(std::string_view header);
};

// One shared object owned by the access gate; called from every connection thread at once. Full checks run at
// most `checksAtOnce` at a time in the whole service, so a flood of guesses from many clients cannot take every
// core; the others wait for a turn.
class PasswordCheck {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // How long a credentials text accepted by a full check is accepted without another.
    static constexpr std::chrono::seconds kCacheLifetime{600};
    // The cache is emptied before an insertion when it holds more than this many entries.
    static constexpr size_t kMaxCacheEntries = 256;
    // How long a check waits for its turn before it gives up as busy.
    static constexpr std::chrono::milliseconds kTurnWait{10000};

    enum class Verdict { accepted, wrong, busy };

    // Half the cores, at least one: the rest stay free for printing while guesses are checked.
    static int64_t defaultChecksAtOnce();

    explicit PasswordCheck(PasswordHash stored, int64_t checksAtOnce = defaultChecksAtOnce());

    const PasswordHash& stored() const noexcept { return stored_; }

    // Whether the header carries the right password; busy when no turn for a full check came within `wait`. The
    // password is never kept: the cache holds the SHA-256 of the salt and the credentials text.
    Verdict check(const std::optional<std::string>& authorization, TimePoint now,
                  std::chrono::milliseconds wait = kTurnWait);
    // True when check() accepts the header.
    bool accepts(const std::optional<std::string>& authorization, TimePoint now);

    // Whether accepts() would run PBKDF2 for this header: it carries credentials, and no full check accepted them
    // within the cache's lifetime.
    bool needsFullCheck(const std::optional<std::string>& authorization, TimePoint now);

    // How many full checks ran, and the most that ran at once (tests see the cache and the cap work through them).
    uint64_t fullChecks();
    int64_t mostChecksAtOnce();

private:
    // The cache's key for the credentials of a header; absent when the header carries none that could match.
    std::optional<std::string> cacheKey(const std::optional<std::string>& authorization) const;

    const PasswordHash stored_;
    const int64_t checksAtOnce_;
    std::mutex mutex_;  // guards recent_, running_, mostRunning_ and fullChecks_
    std::condition_variable turnFreed_;
    std::unordered_map<std::string, TimePoint> recent_;
    int64_t running_ = 0;
    int64_t mostRunning_ = 0;
    uint64_t fullChecks_ = 0;
};

}  // namespace tarnix
