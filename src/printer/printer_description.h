// A printer's Get-Printer-Attributes description made once per configuration and real-printer capabilities:
// the attributes that are the same for every request are kept in their wire form, and only the few that
// follow the request (the address and TLS it came by, the printer's state, queued jobs and clock) are made for
// each answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "printer/printer_attributes.h"
#include "printer/printer_configuration.h"
#include "wire/ipp_message.h"

namespace tarnix {

// Immutable once made, so any number of connection threads answer from one instance at once.
class PrinterDescription final {
public:
    // `capabilities` are the real printer's attributes, laid over the printer's own ones when present and not
    // empty (PrinterAttributes::merge).
    PrinterDescription(PrinterConfiguration config, std::optional<std::vector<IPPAttribute>> capabilities);

    PrinterDescription(const PrinterDescription&) = delete;
    PrinterDescription& operator=(const PrinterDescription&) = delete;

    const PrinterConfiguration& config() const { return config_; }

    // Whether this description was made from these document formats and capabilities (an empty list counts
    // as none).
    bool matches(const std::vector<std::string>& documentFormats,
                 const std::optional<std::vector<IPPAttribute>>& capabilities) const;

    // The attributes `requested` selects (as PrinterAttributes::filter), with the facts of the request: the
    // same list PrinterAttributes::all and filter give.
    std::vector<IPPAttribute> attributes(const PrinterContext& context,
                                         const std::optional<std::vector<std::string>>& requested) const;

    // Every attribute, media-col-database included, with the facts of the request.
    std::vector<IPPAttribute> all(const PrinterContext& context) const;

    // The same attributes as attributes(), in their wire form, appended to `into`.
    void encode(const PrinterContext& context, const std::optional<std::vector<std::string>>& requested,
                Bytes& into) const;

private:
    struct Entry {
        IPPAttribute attribute;
        // The attribute's wire form; empty for a live one.
        Bytes wire;
        // Index into PrinterAttributes::contextual of the value made per request; absent when fixed.
        std::optional<size_t> live;
    };
    // A stretch of the whole description (no requested-attributes, or "all"): fixed attributes in wire form,
    // then the live attribute that follows them, if any.
    struct Run {
        Bytes wire;
        std::optional<size_t> live;
    };

    static std::optional<std::vector<IPPAttribute>> usable(std::optional<std::vector<IPPAttribute>> capabilities);
    bool wholeDescription(const std::optional<std::vector<std::string>>& requested) const;

    const PrinterConfiguration config_;
    const std::optional<std::vector<IPPAttribute>> capabilities_;
    // Every attribute in answer order.
    std::vector<Entry> entries_;
    // The whole description as runs, for the request most clients send.
    std::vector<Run> runs_;
};

}  // namespace tarnix
