// The certificate and key the IPPS listener presents, as one PKCS#12 bundle: made here in process (a self-signed
// certificate for the service's host names, reused while it fits) or packaged from files the user names.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/follow_up_error.h"

namespace tarnix {

struct TLSCertificate {
    using TimePoint = std::chrono::system_clock::time_point;

    // The bundle's passphrase unless the service is configured with another; the bundle never leaves the
    // service's own folder (mode 0600), so the passphrase only satisfies the format.
    static constexpr const char* kDefaultBundlePassphrase = "qelvom";
    static constexpr const char* kFriendlyName = "Tarnix";
    static constexpr int kValidDays = 825;  // the longest validity Apple's clients accept
    // A certificate that expires within this time is made again.
    static constexpr std::chrono::seconds kRenewBefore{30 * 24 * 3600};

    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM, unencrypted, mode 0600
    std::filesystem::path bundle;       // PKCS#12 of both, mode 0600

    // The self-signed certificate in the folder for these host names and addresses (lower-cased, empty ones
    // and repeats dropped, order kept), made again when the names or their order changed, when it expires within
    // 30 days, or when a file is missing or does not belong with the others. A new one is built under temporary
    // names and renamed into place only when everything succeeded. Throws FollowUpError ("Could not make a
    // certificate: ...") or std::filesystem::filesystem_error.
    static TLSCertificate ensure(const std::filesystem::path& folder, const std::vector<std::string>& hosts,
                                 const std::string& passphrase = kDefaultBundlePassphrase,
                                 TimePoint now = std::chrono::system_clock::now());

    // The bundle "supplied.p12" in the folder, packaged from the user's certificate (PEM, the chain may follow)
    // and key (PEM, unencrypted). Throws FollowUpError ("Could not read <certificate> and <key>: ...") when they cannot be
    // read or do not belong together.
    static TLSCertificate supplied(const std::filesystem::path& certificate, const std::filesystem::path& key,
                                   const std::filesystem::path& folder,
                                   const std::string& passphrase = kDefaultBundlePassphrase);

    // The SHA-256 fingerprint of the certificate, upper-case pairs joined by ":"; absent when it cannot be read.
    std::optional<std::string> fingerprint() const;

    // The subject alternative names of a list of names: "IP:" for IPv4 dotted quads and texts with ":", else
    // "DNS:"; "DNS:localhost" when there are none.
    static std::vector<std::string> subjectAlternativeNames(const std::vector<std::string>& names);
};

}  // namespace tarnix
