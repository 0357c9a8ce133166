// Fuzzes the configuration profile download with the input as the client's Host header: the host taken from it
// is a host name or a bracketed address or nothing, and whatever the header holds, the profile stays a property
// list whose text carries no raw markup from the client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/configuration_profile.h"

namespace {

using namespace tarnix;

bool allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string header(reinterpret_cast<const char*>(data), size);
    if (auto host = profileHeaderHost(header)) {
        if (host->empty()) std::abort();
        for (char c : *host) {
            if (!allowed(c)) std::abort();
        }
    }
    HTTPRequest request;
    request.method = "GET";
    request.target = "/profile.mobileconfig";
    request.headers.push_back({"host", header});
    const ProfileFacts facts{.publicHost = std::nullopt, .vpnName = std::nullopt, .localHost = "desk.local",
                             .computerName = "Desk", .plainPort = 8631, .ippsPort = std::nullopt, .router = nullptr};
    const HTTPResponse response = configurationProfile(request, facts);
    const std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    if (response.status != 200 || !body.ends_with("</plist>\n")) std::abort();
    // Only the profile's own markup: every "<" opens a tag of the property list.
    for (size_t at = body.find('<'); at != std::string_view::npos; at = body.find('<', at + 1)) {
        const std::string_view rest = body.substr(at + 1);
        if (!(rest.starts_with("?xml") || rest.starts_with("!DOCTYPE") || rest.starts_with("plist") ||
              rest.starts_with("/plist") || rest.starts_with("dict") || rest.starts_with("/dict") ||
              rest.starts_with("key>") || rest.starts_with("/key>") || rest.starts_with("string>") ||
              rest.starts_with("/string>") || rest.starts_with("integer>") || rest.starts_with("/integer>") ||
              rest.starts_with("array") || rest.starts_with("/array") || rest.starts_with("true/>") ||
              rest.starts_with("false/>"))) {
            std::abort();
        }
    }
    return 0;
}
