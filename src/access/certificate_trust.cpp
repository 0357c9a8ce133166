// The store of trusted printer certificates, its handover across a restart, and the TLS connector slot.
#include "access/certificate_trust.h"
#include "common/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/sha256.h"
#include "common/text.h"
#include "common/white_space.h"
#include "common/whole_files.h"
#include "json/json.h"

namespace tarnix {
namespace {

// The seconds and nanoseconds are added first and then cast to the clock's own tick, which may be
// coarser than a nanosecond.
CertificateTrust::TimePoint modificationTime(const struct stat& info) {
    return CertificateTrust::TimePoint(std::chrono::duration_cast<CertificateTrust::TimePoint::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

// The fingerprint is computed here in the same spelling normalize() gives, so that accepts() can
// compare the two as plain text.
PresentedCertificate PresentedCertificate::fromDER(const Bytes& der, std::string subject, bool systemTrusted) {
    return {CertificateTrust::fingerprint(der), std::move(subject), systemTrusted};
}

CertificateTrust::CertificateTrust(const std::map<std::string, std::string>& always) : always_(normalized(always)) {}

CertificateTrust& CertificateTrust::shared() {
    // Built on the first call, which the language makes safe between threads, and without pins;
    // load() brings in the for-good ones.
    static CertificateTrust store;
    return store;
}

// Separators are dropped wherever they stand and only the digits are counted, so "ab cd", "AB:CD"
// and "abcd" all begin the same fingerprint. Any other character refuses the whole text.
std::optional<std::string> CertificateTrust::normalize(std::string_view fingerprint) {
    std::string digits;
    for (char c : fingerprint) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
            digits.push_back(c);
        } else if (c >= 'a' && c <= 'f') {
            digits.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if (c != ':' && c != ' ' && c != '-') {
            return std::nullopt;
        }
    }
    if (digits.size() != 64) return std::nullopt;
    // The 64 digits are regrouped in pairs, which gives 32 pairs and 31 colons, 95 characters in
    // all.
    std::string out;
    for (size_t i = 0; i < 64; i += 2) {
        if (i > 0) out.push_back(':');
        out.append(digits, i, 2);
    }
    return out;
}

std::string CertificateTrust::fingerprint(const Bytes& der) {
    const Bytes digest = SHA256::hash(der);
    std::string out;
    // Room for two digits and the closing zero that snprintf writes.
    char pair[4];
    for (size_t i = 0; i < digest.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        if (i > 0) out.push_back(':');
        out.append(pair);
    }
    return out;
}

std::string CertificateTrust::address(std::string_view host, uint16_t port) {
    // The host is trimmed before the port is added, so that blanks typed after a name do not end up inside
    // the key ("printer :631").
    const std::string trimmed = key(host);
    // A colon without a leading bracket marks a bare IPv6 host: "fe80::1" with port 631 becomes
    // "[fe80::1]:631", while "[fe80::1]" and "Printer.local" only get ":631" appended. The host
    // must therefore come without a port of its own.
    if (trimmed.find(':') == std::string::npos || trimmed.starts_with("[")) {
        return trimmed + ":" + std::to_string(port);
    }
    return "[" + trimmed + "]:" + std::to_string(port);
}

// Every map of the store is indexed by this form, so a lookup must pass through here first or it
// misses its entry.
std::string CertificateTrust::key(std::string_view address) {
    return text::asciiLowercased(whitespace::trimmedBlanks(address));
}

bool CertificateTrust::accepts(const PresentedCertificate& certificate, std::string_view address, TimePoint now) {
    // The system's trust is enough by itself: no pin is consulted, even one for another
    // certificate, and no notice is left.
    if (certificate.systemTrusted) return true;
    const std::string k = key(address);
    std::lock_guard lock(mutex_);
    std::optional<std::string> pinned;
    // A for-good pin is looked up first and hides an until-restart entry for the same address.
    if (auto it = always_.find(k); it != always_.end()) {
        pinned = it->second;
    } else if (auto until = untilRestart_.find(k); until != untilRestart_.end()) {
        pinned = until->second;
    }
    // Without a pin the optional is empty and equals no fingerprint, so an unknown printer is
    // refused here as well.
    if (pinned == certificate.fingerprint) return true;
    if (auto it = notices_.find(k); it != notices_.end() && it->second.fingerprint == certificate.fingerprint) {
        return false;  // the first refusal's time stays
    }
    // There is one notice per address: a different certificate refused later replaces the earlier
    // notice and brings its own time.
    notices_[k] = CertificateNotice{k, certificate.fingerprint, certificate.subject, pinned, now};
    return false;
}

// The fingerprint is stored as given and later compared character by character, so it must already
// be in the canonical form. A notice about another certificate at this address stays pending.
void CertificateTrust::trustUntilRestart(std::string_view address, const std::string& fingerprint) {
    const std::string k = key(address);
    std::lock_guard lock(mutex_);
    untilRestart_[k] = fingerprint;
    if (auto it = notices_.find(k); it != notices_.end() && it->second.fingerprint == fingerprint) notices_.erase(it);
}

void CertificateTrust::trustAlways(std::string_view address, const std::string& fingerprint) {
    const std::string k = key(address);
    std::lock_guard lock(mutex_);
    always_[k] = fingerprint;
    // The for-good pin takes over, and the address no longer goes into a handover file.
    untilRestart_.erase(k);
    if (auto it = notices_.find(k); it != notices_.end() && it->second.fingerprint == fingerprint) notices_.erase(it);
}

std::vector<CertificateNotice> CertificateTrust::pending() {
    std::vector<CertificateNotice> notices;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [k, notice] : notices_) notices.push_back(notice);
    }
    // Addresses are unique among the notices, so equal times still give one fixed order. Sorting
    // works on the copy, after the lock is released.
    std::sort(notices.begin(), notices.end(), [](const CertificateNotice& a, const CertificateNotice& b) {
        return a.seenAt != b.seenAt ? a.seenAt < b.seenAt : a.address < b.address;
    });
    return notices;
}

std::map<std::string, std::string> CertificateTrust::trustedUntilRestart() {
    std::lock_guard lock(mutex_);
    return untilRestart_;
}

std::map<std::string, std::string> CertificateTrust::normalized(const std::map<std::string, std::string>& always) {
    std::map<std::string, std::string> out;
    for (const auto& [address, fingerprint] : always) {
        // Two spellings of one address fall together under one key, and the later one in the map's
        // order wins.
        if (auto canonical = normalize(fingerprint)) out[key(address)] = *canonical;
    }
    return out;
}

void CertificateTrust::load(const std::map<std::string, std::string>& always) {
    auto pins = normalized(always);
    std::lock_guard lock(mutex_);
    always_ = std::move(pins);
    // Only a notice whose very certificate is now pinned goes; a pin for another fingerprint
    // leaves the question open. Until-restart entries are not touched.
    std::erase_if(notices_, [&](const auto& entry) {
        auto pin = always_.find(entry.first);
        return pin != always_.end() && pin->second == entry.second.fingerprint;
    });
}

void CertificateTrust::handOver(const std::filesystem::path& file) {
    // A copy is taken under the lock, so the file is written without holding up connections that
    // are being judged.
    const auto entries = trustedUntilRestart();
    std::error_code ignored;
    if (entries.empty()) {
        // An older handover left in place could otherwise be taken over by the next process.
        std::filesystem::remove(file, ignored);
        return;
    }
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [address, fingerprint] : entries) object[address] = fingerprint;
    std::string text;
    try {
        // Bytes that are not valid UTF-8 are replaced instead of making dump() throw.
        text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return;
    }
    // 0600 before anything is written, and no reader sees half a file.
    try {
        writeFileAtomically(file, text, 0600);
    } catch (const std::exception&) {
    }
}

int64_t CertificateTrust::takeOver(const std::filesystem::path& file, std::chrono::seconds maxAge, TimePoint now) {
    // Removes the file on every way out, so one handover is used at most once.
    struct Remover {
        const std::filesystem::path& file;
        ~Remover() {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
    } remover{file};
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    const TimePoint modified = modificationTime(info);
    // With a maxAge of 120 s, a file 119 s old is taken and one 120 s old is not; a time 60 s
    // ahead of now still passes, 61 s does not.
    if (!(now - modified < maxAge) || modified - std::chrono::seconds(60) > now) return 0;
    // A handover holds a few pins; anything far larger was not written by a restart.
    constexpr size_t kMaxHandOverBytes = 1024 * 1024;
    nlohmann::json object;
    try {
        const Bytes bytes = readWholeFile(file, kMaxHandOverBytes);
        object = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception&) {
        return 0;
    }
    if (!object.is_object()) return 0;
    // Entries are gathered first and trusted only once all have proved to be strings, so a file
    // refused halfway leaves no pins behind.
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [address, fingerprint] : object.items()) {
        if (!fingerprint.is_string()) return 0;  // not an object of strings: the file is not ours
        entries.emplace_back(address, fingerprint.get<std::string>());
    }
    // trustUntilRestart() takes the mutex itself for each entry, so it must not be held here.
    for (const auto& [address, fingerprint] : entries) trustUntilRestart(address, fingerprint);
    return static_cast<int64_t>(entries.size());
}

TLSClientError::TLSClientError(Kind kind, std::string message, PresentedCertificate certificate, std::string reason)
    : Error(std::move(message)), kind_(kind), certificate_(std::move(certificate)), reason_(std::move(reason)) {}

TLSClientError TLSClientError::refused(PresentedCertificate certificate) {
    // The message is put together before the certificate is moved away, since it needs the
    // fingerprint.
    std::string message = "the printer's certificate isn't trusted (SHA-256 " + certificate.fingerprint + ")";
    return TLSClientError(Kind::refused, std::move(message), std::move(certificate), "");
}

TLSClientError TLSClientError::handshake(std::string reason) {
    return TLSClientError(Kind::handshake, "the encrypted connection failed: " + reason, {}, reason);
}

TLSClientError TLSClientError::unavailable() {
    return TLSClientError(Kind::unavailable, "encrypted connections (ipps) aren't available in this build", {}, "");
}

namespace {

struct ConnectorBox {
    std::mutex mutex;  // guards stored
    std::optional<TLSClient::Connector> stored;
};

ConnectorBox& connectorBox() {
    // Created at first use, so the slot exists however early in start-up a connector is installed.
    static ConnectorBox box;
    return box;
}

}  // namespace

// Hands out a copy, so the caller connects without holding the lock and keeps its connector even
// if another is set meanwhile; absent until one is installed.
std::optional<TLSClient::Connector> TLSClient::connector() {
    auto& box = connectorBox();
    std::lock_guard lock(box.mutex);
    return box.stored;
}

// An absent value empties the slot again.
void TLSClient::setConnector(std::optional<Connector> connector) {
    auto& box = connectorBox();
    std::lock_guard lock(box.mutex);
    box.stored = std::move(connector);
}

}  // namespace tarnix
