// The settings' `remoteAccess` object: who may print from where, size and rate limits, IPPS and plain IPP, the
// printing password, the public host name and the certificate files of the user's own for IPPS.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "access/network_kind.h"
#include "json/json_reader.h"

namespace tarnix {

struct RemoteAccessSettings {
    // From where clients may print. Absent: lanAndVPN.
    std::optional<AccessPolicy::Reach> allow = std::nullopt;
    // The largest document, in MiB, 1 to 4096. Absent: 200.
    std::optional<int64_t> maxDocumentMB = std::nullopt;
    // Requests one remote address may send in a minute, 10 to 100000. Absent: 600.
    std::optional<int64_t> requestsPerMinute = std::nullopt;
    // false: the IPPS listener does not run.
    std::optional<bool> ipps = std::nullopt;
    // true: plain IPP is accepted from beyond the local network too, as far as `allow` lets clients in.
    std::optional<bool> plainIPPOffLAN = std::nullopt;
    // The stored form of the printing password ("pbkdf2-sha256$iterations$salt$hash"); never shown.
    std::optional<std::string> passwordHash = std::nullopt;
    // The name under which phones reach the service from outside.
    std::optional<std::string> publicHost = std::nullopt;
    // false: plain IPP is refused from every address but this computer's own.
    std::optional<bool> plainIPP = std::nullopt;
    // The certificate and private key IPPS presents instead of the self-made ones; given together.
    std::optional<std::string> certificateFile = std::nullopt;
    std::optional<std::string> keyFile = std::nullopt;

    // The 10 keys above.
    static const std::set<std::string>& keys();

    static RemoteAccessSettings fromJSON(const json::Reader& reader);
    json::Value toJSON() const;

    // The checks run with every settings check; throws SettingsProblem with the first broken rule.
    void validate() const;
    // The checks run before settings are saved and when the service loads them: a password needs IPPS, and
    // printing from anywhere needs a password. Throws SettingsProblem.
    void validateForSaving() const;

    // The figures in force, with the defaults for absent fields.
    AccessPolicy policy() const;

    bool operator==(const RemoteAccessSettings&) const = default;
};

}  // namespace tarnix
