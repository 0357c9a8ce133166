// The settings file as a value: its record, the strict parser with all its messages, the checks a usable file
// must pass, and the comparison and merging of whole settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "settings/pool_spec.h"
#include "settings/remote_access_settings.h"
#include "settings/settings_problem.h"
#include "settings/virtual_printer_spec.h"

namespace tarnix {

struct ServiceConfiguration {
    using Problem = SettingsProblem;

    // The settings format this build understands and writes.
    static constexpr int64_t currentVersion = 1;

    // Every field may be absent; the record never fills anything in. What an absent field means is decided by
    // the service's options and start-up.
    std::optional<int64_t> version = std::nullopt;
    std::optional<std::vector<VirtualPrinterSpec>> printers = std::nullopt;
    // The account that owns every printer that names no owner of its own.
    std::optional<std::string> owner = std::nullopt;
    // Days received documents are kept, 0 to 3650; 0 keeps none.
    std::optional<int64_t> keepDocumentsDays = std::nullopt;
    // false: this computer's CUPS printers are not shared.
    std::optional<bool> shareMacPrinters = std::nullopt;
    // Share only these CUPS printers; never share these (queue or display names).
    std::optional<std::vector<std::string>> only = std::nullopt;
    std::optional<std::vector<std::string>> exclude = std::nullopt;
    // How shared printers are named, with "{printer}" and usually "{host}".
    std::optional<std::string> nameFormat = std::nullopt;
    // CUPS queue name → the name its shared printer is advertised under.
    std::optional<std::map<std::string, std::string>> printerNames = std::nullopt;
    std::optional<RemoteAccessSettings> remoteAccess = std::nullopt;
    // CUPS queues whose shared printers hold every job until it is released.
    std::optional<std::vector<std::string>> holdQueues = std::nullopt;
    // CUPS queue name → the queue that takes its jobs when it cannot.
    std::optional<std::map<std::string, std::string>> fallbacks = std::nullopt;
    std::optional<std::vector<PoolSpec>> pools = std::nullopt;
    // CUPS queue name → the address of the network printer behind it (ipp, ipps, http or https URL).
    std::optional<std::map<std::string, std::string>> direct = std::nullopt;
    // Printer address "host:port" → SHA-256 fingerprint of the TLS certificate always trusted for it.
    std::optional<std::map<std::string, std::string>> trustedCertificates = std::nullopt;

    // The 15 keys above.
    static const std::set<std::string>& keys();

    // Reads a settings file: JSON, no unknown keys at any level, every value of its type, `validate()` passed,
    // and the remote-access rules for saving (RemoteAccessSettings::validateForSaving) passed too. Throws Problem
    // with the first fault's message.
    static ServiceConfiguration parse(std::string_view bytes);
    // Reads the file and parses it; a failure to read (a folder in its place too) is passed on as it is
    // (std::filesystem::filesystem_error), not as a Problem. A file over kMaxFileBytes is a Problem.
    static ServiceConfiguration load(const std::filesystem::path& file);
    // Far above any settings a person writes; a larger file is refused before it is held or parsed.
    static constexpr size_t kMaxFileBytes = 1 << 20;
    // The longest texts IPP carries (RFC 8011): name attributes 255 octets, text attributes 1023. A printer's
    // location, from the settings or from --location, is a text attribute on the wire.
    static constexpr size_t kMaxIPPNameBytes = 255;
    static constexpr size_t kMaxIPPTextBytes = 1023;

    // The sample settings file printed for --example-config, exactly as it stands.
    static const std::string_view example;

    // Not empty, not beginning with "-", at most 255 characters, only ASCII letters, digits, ".", "_" and "-",
    // and not made only of dots ("." and ".." would name the folder itself or its parent where an owner names
    // a folder).
    static bool isAccountName(std::string_view text);

    // The typed decoding alone, also used where the record travels inside control messages: keys it does not
    // define are not looked at, and nothing is checked. Throws json::DecodeError.
    static ServiceConfiguration fromJSON(const json::Reader& reader);
    // Every present field under its name; absent ones left out; empty lists and maps written as [] and {}.
    json::Value toJSON() const;
    // The text of a saved settings file: pretty, keys sorted at every level, "/" plain, one final line feed.
    std::string fileText() const;

    // Whether the record may be used; throws Problem with the first broken rule's message.
    void validate() const;

    // A copy in which empty `only`, `exclude`, `holdQueues`, `pools`, `printerNames`, `fallbacks`, `direct`
    // and `trustedCertificates` are absent, and so is a `remoteAccess` without any field.
    ServiceConfiguration normalized() const;
    bool isEquivalent(const ServiceConfiguration& other) const;
    // The top-level keys whose values differ between the normalized records, in ascending order.
    static std::vector<std::string> changedSettings(const ServiceConfiguration& from, const ServiceConfiguration& to);
    // Three-way merge by top-level key: theirs, with every key mine changed from base set as mine has it.
    // Falls back to mine when any step fails.
    static ServiceConfiguration merging(const ServiceConfiguration& mine, const ServiceConfiguration& base,
                                        const ServiceConfiguration& theirs);
    // The printer's own owner when present (also when empty), else this record's owner.
    std::optional<std::string> ownerOf(const VirtualPrinterSpec& printer) const;

    bool operator==(const ServiceConfiguration&) const = default;
};

}  // namespace tarnix
