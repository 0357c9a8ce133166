// What the service announces over DNS-SD for one printer: instance name, registration type, port and the
// AirPrint TXT record in its fixed order, built from the printer's configuration and IPP attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "printer/printer_configuration.h"
#include "wire/ipp_message.h"

namespace tarnix {

struct BonjourRecord {
    // Longest TXT entry (key, "=" and value in UTF-8): its length is one byte on the wire.
    static constexpr size_t kMaxEntryBytes = 255;

    // The printer's configured name.
    std::string serviceName{};
    // "_ipp._tcp,_universal,_print", or "_ipps._tcp,_universal,_print" for the IPPS variant.
    std::string registrationType{};
    uint16_t port = 0;
    // Key and value pairs in TXT order; the order is part of the record.
    std::vector<std::pair<std::string, std::string>> txt{};

    BonjourRecord() = default;

    // The plain-IPP record of a printer. The attributes are indexed by name (the first of a name wins) and
    // fall back to the configuration where missing or of another kind; "adminurl" is added only with an
    // administration host. Every value is made TXT-safe: bad UTF-8 repaired, control characters dropped,
    // and cut at a character boundary so that its entry fits kMaxEntryBytes. Never fails.
    BonjourRecord(const PrinterConfiguration& config, const std::vector<IPPAttribute>& attributes,
                  const std::optional<std::string>& adminHost);

    // The same with the printer's own default attributes (host "localhost", idle, no jobs, no TLS, now).
    explicit BonjourRecord(const PrinterConfiguration& config,
                           const std::optional<std::string>& adminHost = std::nullopt);

    // The IPPS variant: registration type "_ipps._tcp,_universal,_print", the given port, and ("TLS", "1.2")
    // appended; everything else unchanged.
    BonjourRecord secure(uint16_t port) const;

    // The DNS TXT wire form: per pair one length byte and "key=value" in UTF-8, in list order. An entry is made
    // TXT-safe as in the constructor (control characters dropped, cut at a character boundary to 255 bytes),
    // also for pairs set by hand. An empty list gives an empty buffer.
    Bytes txtData() const;

    bool operator==(const BonjourRecord&) const = default;
};

}  // namespace tarnix
