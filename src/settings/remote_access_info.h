// What the companion application shows about reaching the service from other networks: the reach, the IPPS
// port and certificate, the limits, the VPN name and addresses and the addresses of the configuration profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_reader.h"

namespace tarnix {

struct RemoteAccessInfo {
    // The reach's settings text ("lan", "lanAndVPN", "anywhere").
    std::string reach;
    // Absent when IPPS does not run.
    std::optional<uint16_t> ippsPort = std::nullopt;
    // The IPPS certificate's SHA-256 fingerprint.
    std::optional<std::string> fingerprint = std::nullopt;
    bool passwordSet = false;
    int64_t maxDocumentMB = 0;
    int64_t requestsPerMinute = 0;
    // This computer's addresses on VPN networks, sorted.
    std::vector<std::string> vpnAddresses{};
    std::optional<std::string> tailscaleName = std::nullopt;
    std::optional<std::string> publicHost = std::nullopt;
    // Where a phone can fetch the configuration profile.
    std::vector<std::string> profileURLs{};

    static RemoteAccessInfo fromJSON(const json::Reader& reader);
    json::Value toJSON() const;

    bool operator==(const RemoteAccessInfo&) const = default;
};

}  // namespace tarnix
