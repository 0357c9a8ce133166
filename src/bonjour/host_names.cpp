// The computer's names: the system host name, the pretty name of /etc/machine-info, Avahi's host name and the
// interface addresses.
#include "bonjour/host_names.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/interface_addresses.h"
#include "common/text.h"
#include "common/utf8.h"
#include "settings/unicode_text.h"

namespace tarnix {

namespace {

// A machine-info file is a few short lines; anything longer is not one.
constexpr std::streamsize kMaxMachineInfoBytes = 64 * 1024;

// The text up to its first ".", empty pieces skipped, so that a leading "." is ignored.
std::string firstLabel(std::string_view name) {
    size_t start = 0;
    while (start < name.size()) {
        const size_t dot = name.find('.', start);
        const std::string_view piece = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!piece.empty()) return std::string(piece);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return {};
}

std::string systemHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::optional<std::string> machineInfoPrettyName() {
    std::ifstream file("/etc/machine-info", std::ios::binary);
    if (!file) return std::nullopt;
    std::string text(static_cast<size_t>(kMaxMachineInfoBytes), '\0');
    file.read(text.data(), kMaxMachineInfoBytes);
    text.resize(static_cast<size_t>(file.gcount()));
    return HostNames::prettyHostName(text);
}

// One shell-style value: double quotes with backslash escapes, single quotes taken as they are, backslashes
// outside quotes escaping the next character; an unquoted "#" after a blank starts a comment.
std::string unquoted(std::string_view value) {
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0; else out += c;
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else if (c == '\\' && i + 1 < value.size()) out += value[++i];
            else out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && i + 1 < value.size()) {
            out += value[++i];
        } else if (c == '#' && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) {
            break;
        } else {
            out += c;
        }
    }
    out.resize(text::trimmedEnd(out).size());
    return out;
}

}  // namespace

std::optional<std::string> HostNames::prettyHostName(std::string_view machineInfo) {
    std::optional<std::string> found;
    std::istringstream lines{std::string(machineInfo)};
    for (std::string line; std::getline(lines, line);) {
        static constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
        if (const std::string_view entry = text::trimmedStart(line); entry.starts_with(kKey)) {
            found = unquoted(entry.substr(kKey.size()));  // the last one counts
        }
    }
    if (!found || found->empty()) return std::nullopt;
    return decodeUTF8Lossy(*found);
}

std::optional<std::string> HostNames::avahiHostName() {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (poll == nullptr) return std::nullopt;
    int error = 0;
    // No flags: without a daemon the client is not made at all, rather than waiting for one to appear.
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0), nullptr,
                                           nullptr, &error);
    std::optional<std::string> name;
    if (client != nullptr) {
        if (const char* text = avahi_client_get_host_name(client); text != nullptr && *text != '\0') name = text;
        avahi_client_free(client);
    }
    avahi_simple_poll_free(poll);
    return name;
}

HostNames HostNames::make(std::string_view system, const std::optional<std::string>& computerName,
                          const std::optional<std::string>& localHostName, std::set<std::string> addresses) {
    HostNames names;
    const std::string shortName = firstLabel(system);
    names.computerName = computerName && !computerName->empty() ? *computerName : shortName;
    std::string base = localHostName && !localHostName->empty() ? *localHostName + ".local" : std::string(system);
    if (base.empty() || base == "localhost") base = names.computerName;
    names.host = base.find('.') != std::string::npos ? base : base + ".local";
    names.allNames = std::move(addresses);
    names.allNames.insert(unicode::lowercased(base));
    names.allNames.insert(unicode::lowercased(names.host));
    names.allNames.insert(unicode::lowercased(names.computerName));
    names.allNames.insert(unicode::lowercased(firstLabel(base)));
    names.allNames.erase("");
    return names;
}

HostNames HostNames::current() {
    return make(systemHostName(), machineInfoPrettyName(), avahiHostName(), interfaceAddresses());
}

std::set<std::string> HostNames::interfaceAddresses() {
    std::set<std::string> addresses;
    for (const InterfaceAddress& entry : tarnix::interfaceAddresses()) {
        std::string text = entry.text();
        if (text.empty()) continue;
        addresses.insert(entry.isIPv6 ? "[" + text + "]" : text);
    }
    return addresses;
}

}  // namespace tarnix
