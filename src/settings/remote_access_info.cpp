// The remote-access answer and its JSON form.
#include "settings/remote_access_info.h"

namespace tarnix {

// Reads and writes the remote-access answer under the same ten keys in both directions. The port,
// fingerprint, Tailscale name and public host may be absent, while the other six must be present.
// The reach stays plain text and is not compared with the known reaches here.
RemoteAccessInfo RemoteAccessInfo::fromJSON(const json::Reader& reader) {
    RemoteAccessInfo info;
    info.reach = reader.get<std::string>("reach");
    info.ippsPort = reader.getOptional<uint16_t>("ippsPort");
    info.fingerprint = reader.getOptional<std::string>("fingerprint");
    info.passwordSet = reader.get<bool>("passwordSet");
    info.maxDocumentMB = reader.get<int64_t>("maxDocumentMB");
    info.requestsPerMinute = reader.get<int64_t>("requestsPerMinute");
    info.vpnAddresses = reader.get<std::vector<std::string>>("vpnAddresses");
    info.tailscaleName = reader.getOptional<std::string>("tailscaleName");
    info.publicHost = reader.getOptional<std::string>("publicHost");
    info.profileURLs = reader.get<std::vector<std::string>>("profileURLs");
    return info;
}

json::Value RemoteAccessInfo::toJSON() const {
    json::Value object = json::Value::object();
    object["reach"] = reach;
    json::putOptional(object, "ippsPort", ippsPort);
    json::putOptional(object, "fingerprint", fingerprint);
    object["passwordSet"] = passwordSet;
    object["maxDocumentMB"] = maxDocumentMB;
    object["requestsPerMinute"] = requestsPerMinute;
    // Written even when empty, as is profileURLs below, because fromJSON requires both lists.
    object["vpnAddresses"] = json::toValue(vpnAddresses);
    json::putOptional(object, "tailscaleName", tailscaleName);
    json::putOptional(object, "publicHost", publicHost);
    object["profileURLs"] = json::toValue(profileURLs);
    return object;
}

}  // namespace tarnix
