// A printer's IPP description: the printer-description and job-template attributes that answer
// Get-Printer-Attributes, derived from its fixed configuration and the facts of one request, and the merge of a
// real printer's capabilities over them. Pure functions over constant tables; safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "printer/printer_configuration.h"
#include "wire/ipp_codes.h"
#include "wire/ipp_message.h"

namespace tarnix {

// The facts of one request that the description depends on.
struct PrinterContext {
    // Host and port as the client reached the service; put verbatim into every URI.
    std::string hostAndPort{};
    IPPPrinterState state;
    std::vector<std::string> stateReasons{};
    int64_t queuedJobCount = 0;
    // When the printer object started: the origin of printer-up-time.
    std::chrono::system_clock::time_point startTime{};
    // The moment of the answer, from the printer's clock.
    std::chrono::system_clock::time_point now{};
    // The request came over IPPS: "ipps" and "https" URIs, TLS in uri-security-supported.
    bool secure = false;
};

namespace PrinterAttributes {

// --- Constant tables ---

// The operations the printer answers, in the order they are advertised.
const std::vector<IPPOperation>& operations();
// The 14 job-creation attributes, in order.
const std::vector<std::string>& jobCreationAttributes();
// Names that describe what the real printer can do (with capabilityPrefixes).
const std::set<std::string, std::less<>>& capabilityNames();
// Name prefixes of capabilities, tried in order.
const std::vector<std::string>& capabilityPrefixes();
// Capabilities whose own value stays when the real printer does not report them.
const std::set<std::string, std::less<>>& keptWhenMissing();
// The names the group "job-template" stands for.
const std::set<std::string, std::less<>>& jobTemplateNames();
// Left out of "all" unless asked for by name: media-col-database.
const std::set<std::string, std::less<>>& excludedFromAll();
// Finishings enum values with their keywords (PWG 5100.1).
const std::map<int32_t, std::string>& finishingTemplates();

// --- The printer's own description ---

// The complete set of 79 attributes, in a fixed order, built fresh on every call, and three more for a printer
// that takes "image/pwg-raster": the pwg-raster-document resolution, type and sheet-back that clients read
// before they send PWG raster. An attribute whose list is empty (no media, no margins, no state reasons) is
// part of the set without values.
std::vector<IPPAttribute> defaults(const PrinterConfiguration& config, const PrinterContext& context);

// The attributes whose values follow the request rather than the configuration (its address and TLS, the
// printer's state, queued jobs and clock), in the order contextual() makes them.
const std::vector<std::string>& contextNames();

// Those attributes of the printer's own description for one request, in contextNames() order; the same values
// defaults() gives them.
std::vector<IPPAttribute> contextual(const PrinterConfiguration& config, const PrinterContext& context);

// "ipp://" or "ipps://", the host and port, "/" and the resource path.
std::string printerURI(const PrinterConfiguration& config, const PrinterContext& context);

// "V1.4", "CP1", "PQ3-4-5", "RS<dpi>", "W8", then "SRGB24" for a color printer.
std::vector<std::string> urfSupported(const PrinterConfiguration& config);

// The PWG raster colour spaces and depths the raster decoder takes, as pwg-raster-document-type-supported lists
// them: "black_1", "sgray_8", then "srgb_8" for a color printer.
std::vector<std::string> pwgRasterTypes(bool color);

// A media-col collection: media-size, media-size-name, the four margins, then media-source and media-type when
// given.
IPPValue mediaCol(const MediaSize& size, int32_t margin, const std::optional<std::string>& source,
                  const std::optional<std::string>& type);

// --- A real printer's capabilities ---

// True for a name in capabilityNames or beginning with one of capabilityPrefixes.
bool isCapability(std::string_view name);

// The own attributes with the real printer's capabilities laid over them, gaps filled, sorted by name. Own
// capabilities stay only when they are in keptWhenMissing; imported attributes count only when they are
// capabilities with at least one value that is not out-of-band.
std::vector<IPPAttribute> merge(const std::vector<IPPAttribute>& base, const std::vector<IPPAttribute>& imported);

// Completes a merged set: media and color defaults, sides, quality, resolution, urf-supported, printer-kind,
// media types, trays, the finishings database and, when image/pwg-raster is among the formats, the
// pwg-raster-document attributes, each only where missing.
void fillGaps(std::map<std::string, IPPAttribute>& attributes);

// Whether requested-attributes naming `names` selects the attribute `name`, as filter() decides.
bool selects(std::string_view name, const std::set<std::string, std::less<>>& names);

// The attributes that requested-attributes selects, in input order: everything but excludedFromAll for no
// names or "all"; the "job-template" and "printer-description" groups; single names.
std::vector<IPPAttribute> filter(const std::vector<IPPAttribute>& attributes,
                                 const std::optional<std::vector<std::string>>& requested);

// defaults(config, context), merged with `imported` when that is present and not empty.
std::vector<IPPAttribute> all(const PrinterConfiguration& config, const PrinterContext& context,
                              const std::optional<std::vector<IPPAttribute>>& imported);

}  // namespace PrinterAttributes

}  // namespace tarnix
