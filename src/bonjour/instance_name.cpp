// Instance names: the 63-byte limit, the name format and the renaming after a conflict.
#include "bonjour/instance_name.h"

#include "common/utf8.h"
#include "settings/unicode_text.h"

namespace tarnix::bonjour {

// Turns printer names into labels that fit DNS-SD, with each name built here passing through the
// same repair and cut. A formatted name is cut after substitution, so the limit covers the whole
// text, and a conflict name is cut again because its formatter is supplied by the caller.
std::string instanceName(std::string_view name) {
    return std::string(utf8Prefix(decodeUTF8Lossy(name), kMaxInstanceNameBytes));
}

std::string formattedName(std::string_view name, std::string_view host, std::string_view format) {
    static constexpr std::string_view kPrinter = "{printer}";
    static constexpr std::string_view kHost = "{host}";
    const std::string_view pattern = format.empty() ? kPrinter : format;
    const std::string_view printer = name.empty() ? std::string_view("Printer") : name;
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern.substr(i).starts_with(kPrinter)) {
            out += printer;
            i += kPrinter.size();
        } else if (pattern.substr(i).starts_with(kHost)) {
            out += host;
            i += kHost.size();
        } else {
            // Any other text, an unknown placeholder such as "{x}" included, is copied byte by
            // byte.
            out += pattern[i++];
        }
    }
    return instanceName(out);
}

std::optional<std::string> renamedOnConflict(std::string_view taken, std::string_view computerName,
                                             std::string_view format, const NameFormatter& formatter) {
    if (computerName.empty()) return std::nullopt;
    // A plain substring test: computer "desk" is found in "Laser via Desk" but also in "Helpdesk
    // Laser", and both keep their name.
    if (unicode::lowercased(taken).find(unicode::lowercased(computerName)) != std::string::npos) return std::nullopt;
    return instanceName(formatter(taken, computerName, format));
}

}  // namespace tarnix::bonjour
