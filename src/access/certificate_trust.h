// Trust in network printers' certificates, pinned by SHA-256 fingerprint for good or until the service restarts,
// with a notice for every refused certificate; and the process-wide hook through which the IPP client opens TLS
// connections, with its errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "wire/byte_stream.h"

namespace tarnix {

// A printer's leaf certificate as a TLS client reports it.
struct PresentedCertificate {
    std::string fingerprint;  // 32 upper-case hexadecimal pairs joined by ":"
    std::string subject;      // the subject summary, empty when there is none
    bool systemTrusted = false;  // the system's trust evaluation for the server name passed

    static PresentedCertificate fromDER(const Bytes& der, std::string subject, bool systemTrusted);

    bool operator==(const PresentedCertificate&) const = default;
};

// A refused certificate waiting for the user's decision.
struct CertificateNotice {
    using TimePoint = std::chrono::system_clock::time_point;

    std::string address;      // the printer's trust key
    std::string fingerprint;  // of the refused certificate
    std::string subject;
    std::optional<std::string> replaces;  // the fingerprint trusted for the address when this one was refused
    TimePoint seenAt;

    std::string id() const { return address + " " + fingerprint; }

    bool operator==(const CertificateNotice&) const = default;
};

class CertificateTrust {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    explicit CertificateTrust(const std::map<std::string, std::string>& always = {});

    // The one store of the process.
    static CertificateTrust& shared();

    // The canonical fingerprint of user input: 64 hexadecimal digits separated by nothing, ":", " " or "-", in
    // either case, as 32 upper-case pairs joined by ":"; absent for anything else.
    static std::optional<std::string> normalize(std::string_view fingerprint);
    // SHA-256 of the DER bytes as 32 upper-case pairs joined by ":".
    static std::string fingerprint(const Bytes& der);
    // The trust key of a printer: "host:port", a bare IPv6 host in brackets, trimmed and lower-cased.
    static std::string address(std::string_view host, uint16_t port);
    // Blanks and tabs trimmed at both ends (line breaks kept), then lower-cased.
    static std::string key(std::string_view address);

    // The decision on one presented certificate; a refusal leaves a notice.
    bool accepts(const PresentedCertificate& certificate, std::string_view address, TimePoint now);
    void trustUntilRestart(std::string_view address, const std::string& fingerprint);
    void trustAlways(std::string_view address, const std::string& fingerprint);
    // The notices waiting for a decision, oldest first (equal times by address).
    std::vector<CertificateNotice> pending();
    std::map<std::string, std::string> trustedUntilRestart();
    // Replaces the for-good pins (normalized; entries whose fingerprint does not normalize are dropped) and
    // drops the notices they now cover.
    void load(const std::map<std::string, std::string>& always);

    // Writes the until-restart entries for the next process (atomically, mode 0600), or removes the file when
    // there are none. Errors are ignored: a lost handover only costs a question to the user.
    void handOver(const std::filesystem::path& file);
    // Trusts again the entries of a handover file written less than maxAge ago (and at most 60 s in the future);
    // returns how many it held, 0 on any failure. The file is removed in every case.
    int64_t takeOver(const std::filesystem::path& file, std::chrono::seconds maxAge, TimePoint now);

private:
    static std::map<std::string, std::string> normalized(const std::map<std::string, std::string>& always);

    std::mutex mutex_;  // guards the three maps below
    std::map<std::string, std::string> always_;
    std::map<std::string, std::string> untilRestart_;
    std::map<std::string, CertificateNotice> notices_;
};

// The error of a TLS client connection.
class TLSClientError : public Error {
public:
    enum class Kind { refused, handshake, unavailable };

    // "the printer's certificate isn't trusted (SHA-256 <fingerprint>)"
    static TLSClientError refused(PresentedCertificate certificate);
    // "the encrypted connection failed: <reason>"
    static TLSClientError handshake(std::string reason);
    // "encrypted connections (ipps) aren't available in this build"
    static TLSClientError unavailable();

    Kind kind() const noexcept { return kind_; }
    const PresentedCertificate& certificate() const noexcept { return certificate_; }  // refused
    const std::string& reason() const noexcept { return reason_; }                     // handshake

private:
    TLSClientError(Kind kind, std::string message, PresentedCertificate certificate, std::string reason);

    Kind kind_;
    PresentedCertificate certificate_;
    std::string reason_;
};

// The process-wide hook for TLS client connections, installed once at start-up.
class TLSClient {
public:
    using Accept = std::function<bool(const PresentedCertificate&)>;
    // host (no brackets), port, server name, receive time-out in seconds, connect time-out in seconds or absent,
    // accept → an open stream, which its user closes; throws TLSClientError.
    using Connector = std::function<std::shared_ptr<ByteStream>(const std::string& host, uint16_t port,
                                                                const std::string& serverName, int timeout,
                                                                std::optional<int> connectTimeout,
                                                                const Accept& accept)>;

    static std::optional<Connector> connector();
    static void setConnector(std::optional<Connector> connector);
};

}  // namespace tarnix
