// Device names from client addresses: a lookup on a thread of its own under a time-out, and a cache.
#include "delivery/device_names.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "common/text.h"
#include "common/utf8.h"

namespace tarnix {
namespace {

// Where one lookup thread leaves its answer for the caller that waits for it. Shared by both, so a lookup that
// outlives its caller's wait writes into a box nobody reads any more.
struct ResultBox {
    // Guards both fields below. The waiting caller holds it except while it sleeps in wait_for.
    std::mutex lock;
    std::condition_variable done;
    // Kept apart from stored, because an absent answer is also a finished one. The waiter tests
    // this flag, so a spurious wake-up does not end the wait and an answer that came before the
    // wait began is not missed.
    bool finished = false;
    std::optional<std::string> stored;
};

// The suffix must already be in lower case. The size test comes first because the subtraction
// would wrap round for a name shorter than the suffix.
bool endsWithLowercase(const std::string& lowered, std::string_view suffix) {
    return lowered.size() >= suffix.size() && lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

DeviceNames::DeviceNames() : lookup_(&DeviceNames::reverseDNS) {}

const std::shared_ptr<DeviceNames>& DeviceNames::shared() {
    static const std::shared_ptr<DeviceNames> instance = std::make_shared<DeviceNames>();
    return instance;
}

void DeviceNames::setLookup(Lookup lookup) {
    std::lock_guard guard(lock_);
    lookup_ = std::move(lookup);
}

void DeviceNames::setTimeout(double seconds) {
    std::lock_guard guard(lock_);
    timeout_ = seconds;
}

// Applies to names already cached too, since an entry's age is compared with the lifetime when it
// is read.
void DeviceNames::setLifetime(double seconds) {
    std::lock_guard guard(lock_);
    lifetime_ = seconds;
}

std::string DeviceNames::name(const std::optional<std::string>& address, Clock::time_point now) {
    if (!address) return {};
    // Without brackets and spaces, "[fe80::1]" and "fe80::1" share one cache entry, and the lookup
    // gets the bare address.
    const std::string key(text::trimmed(*address, "[] "));
    if (key.empty()) return {};

    Lookup lookup;
    std::chrono::duration<double> timeout{};
    {
        std::lock_guard guard(lock_);
        auto cached = cache_.find(key);
        // With a lifetime of 600, an entry 599 seconds old is reused and one exactly 600 seconds
        // old is looked up again.
        if (cached != cache_.end() &&
            std::chrono::duration<double>(now - cached->second.stored).count() < lifetime_) {
            return cached->second.name;
        }
        // Copied out so that the lookup runs without the lock and other callers are not held up by
        // it. Two callers asking for the same address at once may therefore each start a lookup;
        // the later one to finish sets the entry.
        lookup = lookup_;
        timeout = std::chrono::duration<double>(timeout_);
    }

    std::optional<std::string> found;
    if (lookup) {
        auto box = std::make_shared<ResultBox>();
        try {
            // Captures by value, since the detached thread may still be running after this call
            // has returned.
            std::thread([box, lookup, key] {
                std::optional<std::string> answer;
                try {
                    answer = lookup(key);
                } catch (...) {
                    // A failing lookup is no name; the address stands in for it.
                }
                // Taken only after the lookup has ended. Held during it, the lock would keep
                // wait_for from returning at the time-out.
                std::lock_guard guard(box->lock);
                box->stored = std::move(answer);
                box->finished = true;
                box->done.notify_all();
            }).detach();
            std::unique_lock wait(box->lock);
            // On a time-out the predicate is still false, so found stays empty just as it does for
            // a lookup without an answer.
            if (box->done.wait_for(wait, timeout, [&] { return box->finished; })) found = box->stored;
        } catch (const std::system_error&) {
            // No thread to be had: name the device by its address, as after a time-out.
        }
    }

    std::string name = key;
    if (found) {
        if (auto tidy = tidyHostName(*found); tidy && !tidy->empty()) name = *tidy;
    }
    std::lock_guard guard(lock_);
    // The fallback address is cached as well, so a silent device costs the wait once per lifetime,
    // not once per call. An answer arriving after the time-out never gets here.
    cache_[key] = Entry{name, now};
    return name;
}

std::optional<std::string> DeviceNames::tidyHostName(const std::string& name) {
    std::string t(text::trimmed(name, ". "));
    // Used for comparing only; the result keeps the capitals of the name.
    const std::string lowered = text::asciiLowercased(t);
    // The loop stops at the first match, so "pad.local.lan" becomes "pad.local".
    for (std::string_view suffix : {".local", ".lan", ".home", ".home.arpa"}) {
        if (endsWithLowercase(lowered, suffix)) {
            t.resize(t.size() - suffix.size());
            break;
        }
    }
    if (t.empty()) return std::nullopt;
    if (t.find_first_not_of("0123456789.:") == std::string::npos) return std::nullopt;
    return t;
}

std::optional<std::string> DeviceNames::reverseDNS(const std::string& address) {
    char host[1025] = {};
    int result = EAI_NONAME;
    if (address.find(':') != std::string::npos) {
        sockaddr_in6 socketAddress{};
        socketAddress.sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, address.c_str(), &socketAddress.sin6_addr) != 1) return std::nullopt;
        // NI_NAMEREQD makes an address without a name an error; otherwise getnameinfo would return
        // the numeric address as if it were a name.
        result = ::getnameinfo(reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress, host, sizeof host,
                               nullptr, 0, NI_NAMEREQD);
    } else {
        sockaddr_in socketAddress{};
        socketAddress.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) return std::nullopt;
        result = ::getnameinfo(reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress, host, sizeof host,
                               nullptr, 0, NI_NAMEREQD);
    }
    if (result != 0) return std::nullopt;
    return decodeUTF8Lossy(std::string_view(host, ::strnlen(host, sizeof host)));
}

std::optional<std::string> DeviceNames::reverseQueryName(const std::string& address) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (address.find(':') != std::string::npos) {
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return std::nullopt;
        std::string name;
        // Walks from the last byte to the first, low nibble before high: a final byte 0x1a gives
        // "a.1.".
        for (int i = 15; i >= 0; --i) {
            const uint8_t byte = parsed.s6_addr[i];
            name += kHex[byte & 0x0F];
            name += '.';
            name += kHex[byte >> 4];
            name += '.';
        }
        return name + "ip6.arpa.";
    }
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
    // s_addr is in network order, so bytes[0] is the first number of the address whatever the
    // machine's byte order.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&parsed.s_addr);
    std::string name;
    for (int i = 3; i >= 0; --i) name += std::to_string(bytes[i]) + ".";
    return name + "in-addr.arpa.";
}

std::optional<std::string> DeviceNames::decodeWireName(std::span<const uint8_t> wire) {
    // A DNS label holds at most 63 bytes; the two top bits set mark a compression pointer, which a lone name
    // taken out of its message cannot follow.
    static constexpr uint8_t kMaxLabel = 63;
    std::string name;
    size_t at = 0;
    int labels = 0;
    while (at < wire.size()) {
        const uint8_t length = wire[at++];
        // The empty root label ends the name; bytes after it are ignored.
        if (length == 0) break;
        if (length > kMaxLabel) return std::nullopt;
        // The loop condition keeps at within the size, so this subtraction cannot wrap, as adding
        // the length to at might.
        if (wire.size() - at < length) return std::nullopt;
        if (labels > 0) name += '.';
        name += decodeUTF8Lossy(wire.data() + at, length);
        at += length;
        ++labels;
    }
    if (labels == 0) return std::nullopt;
    return name;
}

}  // namespace tarnix
