// The printer's own IPP description, derived from its configuration and the request.
#include "printer/printer_attributes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnix {

namespace PrinterAttributes {

namespace {

using Clock = std::chrono::system_clock;

// The icon sizes served under /icons/.
constexpr int kIconSizes[] = {48, 128, 512};

// For lists written out in this code; the overload below takes lists held in vectors. Both keep
// the given order.
std::vector<IPPValue> keywords(std::initializer_list<const char*> texts) {
    std::vector<IPPValue> values;
    for (const char* text : texts) values.push_back(IPPValue::keyword(text));
    return values;
}

std::vector<IPPValue> keywords(const std::vector<std::string>& texts) {
    std::vector<IPPValue> values;
    for (const auto& text : texts) values.push_back(IPPValue::keyword(text));
    return values;
}

// The order of the configuration is kept, since the margin attributes are answered straight from
// it.
std::vector<IPPValue> integers(const std::vector<int32_t>& numbers) {
    std::vector<IPPValue> values;
    for (int32_t n : numbers) values.push_back(IPPValue::integer(n));
    return values;
}

// IPP gives enum values a tag of their own, so codes such as print quality 3, 4 and 5 must come
// through here and not through integers(), which would send the same numbers with a different
// type.
std::vector<IPPValue> enumerations(std::initializer_list<int32_t> numbers) {
    std::vector<IPPValue> values;
    for (int32_t n : numbers) values.push_back(IPPValue::enumeration(n));
    return values;
}

// A plain search, false for an empty list. It serves to ask whether a margin of 0, that is
// borderless printing, is among the supported ones.
bool contains(const std::vector<int32_t>& list, int32_t value) {
    for (int32_t item : list) {
        if (item == value) return true;
    }
    return false;
}

// Seconds from start to now, rounded half away from zero, from 1 to the largest 32-bit value.
int32_t upTime(Clock::time_point start, Clock::time_point now) {
    // The clock is the system clock, which can be set back, so the span may be negative; that
    // reads as 1, as does 0.4 s. The upper test comes before the cast because a double outside the
    // int32 range cannot be cast with a defined result.
    double seconds = std::round(std::chrono::duration<double>(now - start).count());
    if (!(seconds >= 1)) return 1;
    if (seconds >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(seconds);
}

// Integers travel as 32 bits in IPP. A plain cast of a larger count could come out negative; here
// 3,000,000,000 becomes 2,147,483,647.
int32_t clampToInt32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The IEEE 1284 device id: manufacturer, model and the command set from the document formats.
std::string deviceID(const PrinterConfiguration& config) {
    // Commands follow the order of the configured formats, so PDF before URF gives "CMD:PDF,URF;".
    // The octet-stream entry that defaults() adds to the supported formats is not part of the
    // configuration and so does not show up here.
    std::string commands;
    for (const auto& format : config.documentFormats) {
        if (!commands.empty()) commands += ",";
        if (format == DocumentFormat::pdf) {
            commands += "PDF";
        } else if (format == DocumentFormat::urf) {
            commands += "URF";
        } else if (format == DocumentFormat::jpeg) {
            commands += "JPEG";
        } else {
            // A format without a short name above goes in under its full MIME type.
            commands += format;
        }
    }
    return "MFG:Tarnix;MDL:" + config.makeAndModel + ";CMD:" + commands + ";";
}

// The places of the attributes of contextual() in its list.
enum class Live : size_t {
    // Counting starts at 0 and follows the list in contextual() entry by entry. An attribute
    // added, removed or moved there needs the same change here, or take() in defaults() puts a
    // neighbouring attribute in its place without any error from the compiler.
    currentTime,
    icons,
    moreInfo,
    state,
    stateReasons,
    supplyInfoURI,
    upTime,
    uriSupported,
    queuedJobCount,
    authentication,
    // The last entry, index 10, matches the eleventh and final attribute of contextual().
    security,
};

}  // namespace

// The table is built on the first call and shared from then on, so callers may keep the reference.
// defaults() turns it into "operations-supported", which makes an entry here a promise to clients
// that the operation is handled.
const std::vector<IPPOperation>& operations() {
    static const std::vector<IPPOperation> table{
        IPPOperation::printJob,         IPPOperation::validateJob, IPPOperation::createJob,
        IPPOperation::sendDocument,     IPPOperation::cancelJob,   IPPOperation::getJobAttributes,
        IPPOperation::getJobs,          IPPOperation::getPrinterAttributes,
        IPPOperation::closeJob,         IPPOperation::identifyPrinter,
    };
    return table;
}

// Sent as "job-creation-attributes-supported". Clients read it to learn what they may ask for when
// making a job, so it should agree with the "-supported" attributes in defaults().
const std::vector<std::string>& jobCreationAttributes() {
    static const std::vector<std::string> table{
        "copies",      "finishings",       "ipp-attribute-fidelity", "job-name",      "media",
        "media-col",   "multiple-document-handling", "orientation-requested", "output-bin",
        "print-color-mode", "print-quality", "print-scaling",        "printer-resolution", "sides",
    };
    return table;
}

// The names of the attributes that contextual() builds, in the same order. These values depend on
// the request or the moment, not on the configuration alone, so a change to that list must be made
// here as well.
const std::vector<std::string>& contextNames() {
    static const std::vector<std::string> names{
        "printer-current-time",    "printer-icons",   "printer-more-info",     "printer-state",
        "printer-state-reasons",   "printer-supply-info-uri", "printer-up-time", "printer-uri-supported",
        "queued-job-count",        "uri-authentication-supported", "uri-security-supported",
    };
    return names;
}

// Builds the part of the description that differs between requests: clock, state, queue length and
// each URI that carries the host the client used. defaults() calls it and places the results by
// their Live index, so the order of the returned list matters.
std::vector<IPPAttribute> contextual(const PrinterConfiguration& config, const PrinterContext& context) {
    const std::string webBase = std::string(context.secure ? "https" : "http") + "://" + context.hostAndPort + "/";
    std::vector<IPPValue> icons;
    for (int size : kIconSizes) {
        icons.push_back(IPPValue::uri(webBase + "icons/tarnix-" + std::to_string(size) + ".png"));
    }
    // "basic" is announced only if a password is required and the connection is encrypted; in the
    // other three cases the keyword is "none". The value sits beside "printer-uri-supported" and
    // "uri-security-supported", and all three describe the one URI of this request, so they must
    // stay single values together.
    const char* authentication = config.requiresPassword && context.secure ? "basic" : "none";
    return {
        IPPAttribute("printer-current-time", IPPValue::date(context.now)),
        IPPAttribute("printer-icons", std::move(icons)),
        IPPAttribute("printer-more-info", IPPValue::uri(webBase)),
        IPPAttribute("printer-state", IPPValue::enumeration(context.state.rawValue())),
        IPPAttribute("printer-state-reasons", keywords(context.stateReasons)),
        IPPAttribute("printer-supply-info-uri", IPPValue::uri(webBase)),
        IPPAttribute("printer-up-time", IPPValue::integer(upTime(context.startTime, context.now))),
        IPPAttribute("printer-uri-supported", IPPValue::uri(printerURI(config, context))),
        IPPAttribute("queued-job-count", IPPValue::integer(clampToInt32(context.queuedJobCount))),
        IPPAttribute("uri-authentication-supported", IPPValue::keyword(authentication)),
        IPPAttribute("uri-security-supported", IPPValue::keyword(context.secure ? "tls" : "none")),
    };
}

// Job URIs are this same text with a slash and the job number added, so a change of form here must
// be made in the job table too.
std::string printerURI(const PrinterConfiguration& config, const PrinterContext& context) {
    return std::string(context.secure ? "ipps" : "ipp") + "://" + context.hostAndPort + "/" + config.resourcePath;
}

// The RS entry carries the configured resolution: 300 dpi gives "RS300". It has to agree with
// "printer-resolution-supported", which comes from the same setting. "SRGB24" is listed for colour
// printers only, while "W8" is there for both kinds.
std::vector<std::string> urfSupported(const PrinterConfiguration& config) {
    std::vector<std::string> list{"V1.4", "CP1", "PQ3-4-5", "RS" + std::to_string(config.resolutionDPI), "W8"};
    if (config.color) list.push_back("SRGB24");
    return list;
}

// Black and grey are offered by every printer, and "srgb_8" is added only for colour, in step with
// "color-supported". defaults() uses the list only when PWG raster is among the configured
// formats.
std::vector<std::string> pwgRasterTypes(bool color) {
    std::vector<std::string> types{"black_1", "sgray_8"};
    if (color) types.emplace_back("srgb_8");
    return types;
}

// Builds one media collection with the same margin on all four sides. Sizes and margins go out
// unconverted, so the configuration must hold them in IPP's unit, hundredths of a millimetre: A4
// is 21000 by 29700.
IPPValue mediaCol(const MediaSize& size, int32_t margin, const std::optional<std::string>& source,
                  const std::optional<std::string>& type) {
    std::vector<IPPAttribute> members{
        IPPAttribute("media-size", IPPValue::collection({IPPAttribute("x-dimension", IPPValue::integer(size.width)),
                                                         IPPAttribute("y-dimension",
                                                                      IPPValue::integer(size.length))})),
        IPPAttribute("media-size-name", IPPValue::keyword(size.name)),
        IPPAttribute("media-bottom-margin", IPPValue::integer(margin)),
        IPPAttribute("media-left-margin", IPPValue::integer(margin)),
        IPPAttribute("media-right-margin", IPPValue::integer(margin)),
        IPPAttribute("media-top-margin", IPPValue::integer(margin)),
    };
    // Source and type are left out when absent, not sent empty. The media database uses this, as
    // its entries say which sizes and margins go together and tie them to no tray or paper.
    if (source) members.emplace_back("media-source", IPPValue::keyword(*source));
    if (type) members.emplace_back("media-type", IPPValue::keyword(*type));
    return IPPValue::collection(std::move(members));
}

// Assembles the whole description: the live attributes come first from contextual(), then the
// media, format and operation lists are prepared, and last everything is put into one list in the
// order it is sent.
std::vector<IPPAttribute> defaults(const PrinterConfiguration& config, const PrinterContext& context) {
    auto live = contextual(config, context);
    // Each entry is moved out of the live list, so an index may be taken only once; a second take
    // would yield an attribute already emptied. The result is returned by value, so nothing refers
    // to the live list afterwards.
    auto take = [&live](Live index) { return std::move(live[static_cast<size_t>(index)]); };
    const bool zeroMargin = contains(config.marginsSupported, 0);

    const MediaSize defaultMedia = config.defaultMedia();
    // Photo paper is printed to the edge when the configuration supports a margin of 0; other
    // paper, or a printer without that margin, gets the default margin.
    const int32_t defaultMediaMargin = defaultMedia.isPhoto && zeroMargin ? 0 : config.defaultMargin;

    std::vector<IPPValue> mediaReady, mediaColReady;
    // Only the first three configured sizes count as loaded, so their order in the configuration
    // matters. With five sizes, three are "ready" and all five are supported; with two, both are
    // ready.
    for (size_t i = 0; i < config.media.size() && i < 3; ++i) {
        const MediaSize& size = config.media[i];
        mediaReady.push_back(IPPValue::keyword(size.name));
        bool photo = size.isPhoto;
        // The margin follows the same rule as the default media above. Photo sizes are reported as
        // photographic paper and the others as stationery, both from the one source "auto".
        mediaColReady.push_back(mediaCol(size, photo && zeroMargin ? 0 : config.defaultMargin, "auto",
                                         photo ? "photographic" : "stationery"));
    }
    std::vector<IPPValue> mediaDatabase, mediaSizes, mediaNames;
    for (const auto& size : config.media) {
        // One database entry for each pair of size and margin: five sizes with margins 0 and 500
        // give ten entries. The size and name lists below are filled outside this loop, so each
        // size appears in them once.
        for (int32_t margin : config.marginsSupported) {
            mediaDatabase.push_back(mediaCol(size, margin, std::nullopt, std::nullopt));
        }
        mediaSizes.push_back(IPPValue::collection({IPPAttribute("x-dimension", IPPValue::integer(size.width)),
                                                   IPPAttribute("y-dimension", IPPValue::integer(size.length))}));
        mediaNames.push_back(IPPValue::keyword(size.name));
    }

    std::vector<IPPValue> formats;
    for (const auto& format : config.documentFormats) formats.push_back(IPPValue::mimeMediaType(format));
    // Octet-stream is always accepted in addition, for clients that leave the format to be
    // detected. It comes last and is never taken as the default.
    formats.push_back(IPPValue::mimeMediaType(std::string(DocumentFormat::octetStream)));
    // The first configured format is the default, so its place in the configuration has a meaning.
    // The empty case is tested first because front() on an empty vector is undefined.
    const std::string defaultFormat =
        config.documentFormats.empty() ? std::string(DocumentFormat::pdf) : config.documentFormats.front();

    std::vector<IPPValue> operationCodes;
    // The codes are taken from operations(), so that table is the one place to change the
    // announced set.
    for (IPPOperation operation : operations()) operationCodes.push_back(IPPValue::enumeration(operation.rawValue()));

    // A printer without colour offers just "monochrome". The default further down makes the same
    // choice, "auto" or "monochrome", so it is always one of the modes offered.
    const auto colorModes = config.color ? keywords({"auto", "color", "monochrome"}) : keywords({"monochrome"});

    // The prepared lists are moved in and are empty afterwards, so nothing below may read them.
    // Where a default and a supported set stand side by side, they must be changed together:
    // quality 4 lies within 3 to 5, orientation 3 within 3 to 6, and 1 copy within 1 to 99.
    std::vector<IPPAttribute> attributes{
        IPPAttribute("charset-configured", IPPValue::charset("utf-8")),
        IPPAttribute("charset-supported", {IPPValue::charset("utf-8"), IPPValue::charset("us-ascii")}),
        IPPAttribute("color-supported", IPPValue::boolean(config.color)),
        IPPAttribute("compression-supported", IPPValue::keyword("none")),
        IPPAttribute("copies-default", IPPValue::integer(1)),
        IPPAttribute("copies-supported", IPPValue::range(1, 99)),
        IPPAttribute("document-format-default", IPPValue::mimeMediaType(defaultFormat)),
        IPPAttribute("document-format-supported", std::move(formats)),
        IPPAttribute("finishings-default", IPPValue::enumeration(3)),
        IPPAttribute("finishings-supported", IPPValue::enumeration(3)),
        IPPAttribute("generated-natural-language-supported", IPPValue::naturalLanguage("en")),
        IPPAttribute("identify-actions-default", IPPValue::keyword("display")),
        IPPAttribute("identify-actions-supported", IPPValue::keyword("display")),
        IPPAttribute("ipp-versions-supported", keywords({"1.1", "2.0"})),
        IPPAttribute("job-creation-attributes-supported", keywords(jobCreationAttributes())),
        IPPAttribute("job-ids-supported", IPPValue::boolean(true)),
        IPPAttribute("landscape-orientation-requested-preferred", IPPValue::enumeration(4)),
        IPPAttribute("media-bottom-margin-supported", integers(config.marginsSupported)),
        IPPAttribute("media-col-database", std::move(mediaDatabase)),
        IPPAttribute("media-col-default", mediaCol(defaultMedia, defaultMediaMargin, "auto", "stationery")),
        IPPAttribute("media-col-ready", std::move(mediaColReady)),
        IPPAttribute("media-col-supported",
                     keywords({"media-bottom-margin", "media-left-margin", "media-right-margin", "media-size",
                               "media-size-name", "media-source", "media-top-margin", "media-type"})),
        IPPAttribute("media-default", IPPValue::keyword(defaultMedia.name)),
        IPPAttribute("media-left-margin-supported", integers(config.marginsSupported)),
        IPPAttribute("media-ready", std::move(mediaReady)),
        IPPAttribute("media-right-margin-supported", integers(config.marginsSupported)),
        IPPAttribute("media-size-supported", std::move(mediaSizes)),
        IPPAttribute("media-source-supported", IPPValue::keyword("auto")),
        IPPAttribute("media-supported", std::move(mediaNames)),
        IPPAttribute("media-top-margin-supported", integers(config.marginsSupported)),
        IPPAttribute("media-type-supported", keywords({"auto", "stationery", "photographic"})),
        IPPAttribute("multiple-document-handling-supported",
                     keywords({"separate-documents-uncollated-copies", "separate-documents-collated-copies"})),
        IPPAttribute("multiple-document-jobs-supported", IPPValue::boolean(false)),
        IPPAttribute("multiple-operation-time-out", IPPValue::integer(60)),
        IPPAttribute("multiple-operation-time-out-action", IPPValue::keyword("process-job")),
        IPPAttribute("natural-language-configured", IPPValue::naturalLanguage("en")),
        IPPAttribute("operations-supported", std::move(operationCodes)),
        IPPAttribute("orientation-requested-default", IPPValue::enumeration(3)),
        IPPAttribute("orientation-requested-supported", enumerations({3, 4, 5, 6})),
        // Saved pages are kept first to last. A face-up bin would tell clients that the first page ends up at the
        // bottom of the stack, and CUPS would then send every document's pages in reverse.
        IPPAttribute("output-bin-default", IPPValue::keyword("face-down")),
        IPPAttribute("output-bin-supported", IPPValue::keyword("face-down")),
        IPPAttribute("pages-per-minute", IPPValue::integer(30)),
        IPPAttribute("pages-per-minute-color", IPPValue::integer(30)),
        IPPAttribute("pdf-k-octets-supported", IPPValue::range(0, std::numeric_limits<int32_t>::max())),
        IPPAttribute("pdf-versions-supported", keywords({"adobe-1.3", "adobe-1.4", "adobe-1.5", "adobe-1.6",
                                                         "adobe-1.7", "iso-32000-1_2008", "iso-32000-2_2017"})),
        IPPAttribute("pdl-override-supported", IPPValue::keyword("attempted")),
        IPPAttribute("print-color-mode-default", IPPValue::keyword(config.color ? "auto" : "monochrome")),
        IPPAttribute("print-color-mode-supported", colorModes),
        IPPAttribute("print-quality-default", IPPValue::enumeration(4)),
        IPPAttribute("print-quality-supported", enumerations({3, 4, 5})),
        IPPAttribute("print-scaling-default", IPPValue::keyword("auto")),
        IPPAttribute("print-scaling-supported", keywords({"auto", "auto-fit", "fill", "fit", "none"})),
        take(Live::currentTime),
        IPPAttribute("printer-device-id", IPPValue::text(deviceID(config))),
        take(Live::icons),
        IPPAttribute("printer-info", IPPValue::text(config.name)),
        IPPAttribute("printer-is-accepting-jobs", IPPValue::boolean(true)),
        IPPAttribute("printer-kind", keywords({"document", "photo"})),
        IPPAttribute("printer-location", IPPValue::text(config.location)),
        IPPAttribute("printer-make-and-model", IPPValue::text(config.makeAndModel)),
        take(Live::moreInfo),
        IPPAttribute("printer-name", IPPValue::name(config.name)),
        IPPAttribute("printer-dns-sd-name", IPPValue::name(config.name)),
        IPPAttribute("printer-resolution-default", IPPValue::dpi(config.resolutionDPI)),
        IPPAttribute("printer-resolution-supported", IPPValue::dpi(config.resolutionDPI)),
        take(Live::state),
        IPPAttribute("printer-state-change-time", IPPValue::integer(1)),
        take(Live::stateReasons),
        take(Live::supplyInfoURI),
        take(Live::upTime),
        take(Live::uriSupported),
        IPPAttribute("printer-uuid", IPPValue::uri("urn:uuid:" + config.uuid.lowercaseString())),
        take(Live::queuedJobCount),
        IPPAttribute("sides-default", IPPValue::keyword("one-sided")),
        IPPAttribute("sides-supported", IPPValue::keyword("one-sided")),
        take(Live::authentication),
        take(Live::security),
        IPPAttribute("urf-supported", keywords(urfSupported(config))),
        IPPAttribute("which-jobs-supported", keywords({"completed", "not-completed", "all"})),
    };
    // The three raster attributes make sense only if PWG raster is offered, so they are added only
    // when the configuration lists that format.
    if (std::find(config.documentFormats.begin(), config.documentFormats.end(), DocumentFormat::pwgRaster) !=
        config.documentFormats.end()) {
        // In name order, after printer-uuid. A client that only speaks PWG raster picks its resolution and
        // colour space from these; the sheet is never turned over, since the printer prints one side.
        auto at = std::find_if(attributes.begin(), attributes.end(),
                               [](const IPPAttribute& attribute) { return attribute.name == "queued-job-count"; });
        // Inserting before "queued-job-count" leaves the order of the rest as it was; if that name
        // were gone, the search would give the end and the three would be appended. The insertion
        // invalidates the iterator, so it must not be used again after this call.
        attributes.insert(at, {IPPAttribute("pwg-raster-document-resolution-supported",
                                            IPPValue::dpi(config.resolutionDPI)),
                               IPPAttribute("pwg-raster-document-sheet-back", IPPValue::keyword("normal")),
                               IPPAttribute("pwg-raster-document-type-supported",
                                            keywords(pwgRasterTypes(config.color)))});
    }
    return attributes;
}

}  // namespace PrinterAttributes

}  // namespace tarnix
