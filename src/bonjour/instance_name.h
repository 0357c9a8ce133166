// The instance names printers are advertised under: cut to what DNS-SD allows, made from the name format, and
// the other name a printer takes when its own is already used on the network.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::bonjour {

// How a printer is named on the network unless the settings or --name-format say otherwise.
constexpr std::string_view kDefaultNameFormat = "{printer} via {host}";

// One DNS label: an instance name longer than this is refused by the DNS-SD service.
constexpr size_t kMaxInstanceNameBytes = 63;

// The name's bad UTF-8 repaired, then cut to kMaxInstanceNameBytes on a character boundary.
std::string instanceName(std::string_view name);

// The name format with "{printer}" replaced by the name and "{host}" by the host, in one pass (a printer named
// "{host}" keeps its name), cut as instanceName; "{printer}" when the format is empty, "Printer" for an empty
// name.
std::string formattedName(std::string_view name, std::string_view host, std::string_view format);

// Makes an instance name from a printer name, a host and a name format.
using NameFormatter = std::function<std::string(std::string_view name, std::string_view host, std::string_view format)>;

// The name a printer takes when `taken` is used by another device: the name format applied with this
// computer's name as host, by `formatter` (the service passes the sharing plan's, so that a renamed printer is
// named as shared printers are). Absent (keep the name) when the computer name is empty or `taken` already
// contains it, ignoring letter case, so that a renamed name is never renamed again.
std::optional<std::string> renamedOnConflict(std::string_view taken, std::string_view computerName,
                                             std::string_view format, const NameFormatter& formatter = formattedName);

}  // namespace tarnix::bonjour
