// Printing-password hashes and the check of HTTP Basic credentials against them.
#include "access/password.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/random_bytes.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/utf8.h"

namespace tarnix {
namespace {

std::vector<std::string_view> splitAtDollar(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('$', start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// An optional sign, then one or more digits, nothing else.
std::optional<int64_t> signedDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

bool constantTimeEqual(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return false;
    // Volatile reads keep the compiler from turning the loop into a comparison that stops at the first
    // difference; the empty asm makes the accumulated value opaque, so the test after the loop cannot be
    // folded back into it either.
    const volatile uint8_t* left = a.data();
    const volatile uint8_t* right = b.data();
    uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint8_t>(left[i] ^ right[i]);
    asm volatile("" : "+r"(difference));
    return difference == 0;
}

PasswordHash PasswordHash::make(std::string_view password, int64_t iterations) {
    PasswordHash result;
    result.iterations = iterations;
    result.salt = randomBytes(kSaltSize);
    result.hash = SHA256::pbkdf2(bytesOf(password), result.salt, iterations);
    return result;
}

std::string PasswordHash::encoded() const {
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + base64::encode(salt) + "$" +
           base64::encode(hash);
}

std::optional<PasswordHash> PasswordHash::fromEncoded(std::string_view text) {
    const auto pieces = splitAtDollar(text);
    if (pieces.size() != 4 || pieces[0] != kScheme) return std::nullopt;
    const auto iterations = signedDecimal(pieces[1]);
    if (!iterations || *iterations < kMinIterations || *iterations > kMaxIterations) return std::nullopt;
    auto salt = base64::decode(pieces[2]);
    auto hash = base64::decode(pieces[3]);
    if (!salt || !hash || hash->size() != 32) return std::nullopt;
    return PasswordHash{*iterations, std::move(*salt), std::move(*hash)};
}

bool PasswordHash::matches(std::string_view password) const {
    return constantTimeEqual(SHA256::pbkdf2(bytesOf(password), salt, iterations), hash);
}

std::optional<BasicCredentials> BasicCredentials::parse(std::string_view header) {
    static constexpr std::string_view kScheme = "basic ";
    if (header.size() < kScheme.size() || !text::equalIgnoringASCIICase(header.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    auto decoded = base64::decode(text::trimmed(header.substr(kScheme.size())));
    if (!decoded) return std::nullopt;
    std::string text = stringOf(*decoded);
    if (decodeUTF8Lossy(text) != text) return std::nullopt;  // the lossy decoder changes only invalid text
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    BasicCredentials credentials;
    credentials.user = text.substr(0, colon);
    credentials.password = text.substr(colon + 1);
    credentials.text = std::move(text);
    return credentials;
}

int64_t PasswordCheck::defaultChecksAtOnce() {
    return std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency()) / 2);
}

PasswordCheck::PasswordCheck(PasswordHash stored, int64_t checksAtOnce)
    : stored_(std::move(stored)), checksAtOnce_(std::max<int64_t>(1, checksAtOnce)) {}

std::optional<std::string> PasswordCheck::cacheKey(const std::optional<std::string>& authorization) const {
    if (!authorization) return std::nullopt;
    auto credentials = BasicCredentials::parse(*authorization);
    if (!credentials) return std::nullopt;
    // The user name is part of the key, so two users with one password are two entries.
    Bytes material = stored_.salt;
    append(material, credentials->text);
    const Bytes digest = SHA256::hash(material);
    return std::string(digest.begin(), digest.end());
}

bool PasswordCheck::needsFullCheck(const std::optional<std::string>& authorization, TimePoint now) {
    const auto key = cacheKey(authorization);
    if (!key) return false;
    std::lock_guard lock(mutex_);
    auto it = recent_.find(*key);
    return it == recent_.end() || now - it->second >= kCacheLifetime;
}

PasswordCheck::Verdict PasswordCheck::check(const std::optional<std::string>& authorization, TimePoint now,
                                            std::chrono::milliseconds wait) {
    if (!authorization) return Verdict::wrong;
    auto credentials = BasicCredentials::parse(*authorization);
    if (!credentials) return Verdict::wrong;
    const std::string key = *cacheKey(authorization);
    // A clock that went back counts as recent; a hit does not renew the time of the last full check.
    auto cached = [&] {
        auto it = recent_.find(key);
        return it != recent_.end() && now - it->second < kCacheLifetime;
    };
    const auto deadline = std::chrono::steady_clock::now() + wait;
    {
        std::unique_lock lock(mutex_);
        // The cache is asked again after the wait: the same credentials sent together are checked once, and the
        // rest are accepted as soon as that check has stored them.
        while (!cached() && running_ >= checksAtOnce_) {
            if (turnFreed_.wait_until(lock, deadline) == std::cv_status::timeout && running_ >= checksAtOnce_ &&
                !cached()) {
                return Verdict::busy;
            }
        }
        if (cached()) return Verdict::accepted;
        ++running_;
        mostRunning_ = std::max(mostRunning_, running_);
        ++fullChecks_;
    }
    // PBKDF2 runs with no lock held, so one slow check holds up no other request.
    bool right = false;
    try {
        right = stored_.matches(credentials->password);
    } catch (...) {
        std::lock_guard lock(mutex_);
        --running_;
        turnFreed_.notify_all();
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        --running_;
        if (right) {
            if (recent_.size() > kMaxCacheEntries) recent_.clear();
            recent_[key] = now;
        }
    }
    turnFreed_.notify_all();
    return right ? Verdict::accepted : Verdict::wrong;
}

bool PasswordCheck::accepts(const std::optional<std::string>& authorization, TimePoint now) {
    return check(authorization, now) == Verdict::accepted;
}

uint64_t PasswordCheck::fullChecks() {
    std::lock_guard lock(mutex_);
    return fullChecks_;
}

int64_t PasswordCheck::mostChecksAtOnce() {
    std::lock_guard lock(mutex_);
    return mostRunning_;
}

}  // namespace tarnix
