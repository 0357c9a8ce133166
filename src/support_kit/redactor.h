// Takes personal data out of log lines before they go into a report: the home folder, host names, printer and
// other names the application knows, user names, e-mail addresses, user folders, VPN host names, IP addresses and
// quoted text each become a short token ("~", "<device>", "<printer 2>", "<user>", "<email>", "<ip>", "<text>").
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

class Redactor {
public:
    // The DNS suffix of the VPN service's tailnet host names, which the scrub table replaces.
    static constexpr std::string_view kTailnetSuffix = "ts.net";
    // Only the last this many bytes of a log file are read for its tail: a log that grew without bound must not
    // be read whole into memory for a few lines.
    static constexpr size_t kMaxTailBytes = 16 * 1024 * 1024;
    // What a line becomes when a pattern cannot finish on it (the matcher's step or memory limit): the line is
    // dropped rather than let through unredacted.
    static constexpr std::string_view kUnredactable = "<line left out>";

    // Without names of its own: e-mail addresses, user folders, VPN names, IP addresses and quoted text only.
    Redactor();
    // Names of one character, and repeated names, are ignored. Other names are numbered in sorted order and become
    // "<label N>"; host names become "<device>" where they stand alone; user names become "<user>" as whole words;
    // the home folder (trailing "/" ignored; "/" alone ignored) becomes "~". All match in any case.
    Redactor(const std::vector<std::string>& userNames, const std::optional<std::string>& homePath,
             const std::vector<std::string>& hostNames, const std::vector<std::string>& names,
             const std::string& label);

    // `text` (UTF-8; bad sequences become U+FFFD) with every match replaced: the e-mail pattern first, then the
    // names (longest first, user names last), then the scrub table.
    std::string redact(std::string_view text) const;

    // The last `lines` non-empty lines of `text`, redacted, oldest first. Lines end at a line feed that has no
    // carriage return before it.
    std::vector<std::string> tail(std::string_view text, size_t lines) const;
    // The same of a file's contents; empty when it cannot be read.
    std::vector<std::string> tailOfFile(const std::filesystem::path& path, size_t lines) const;

    struct Entry;

private:
    // The name patterns in the order they are applied; compiled patterns are only read, so copies share them.
    std::vector<std::shared_ptr<const Entry>> literals_;
};

}  // namespace tarnix
