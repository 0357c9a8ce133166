// The printer object: construction, the road of an HTTP request to an IPP answer, the checks every IPP
// request passes, Get-Printer-Attributes and the request helpers the job operations share.
#include "printer/virtual_printer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <set>

#include "common/text.h"
#include "printer/ipp_answer.h"
#include "printer/printer_router.h"
#include "wire/ipp_codec.h"

namespace tarnix {

namespace {

// Sent with the busy status when Print-Job or Create-Job arrives while the printer is draining.
constexpr const char* kRestarting = "Tarnix is restarting. Try again in a moment.";

std::string hex4(uint16_t code) {
    // Four digits and the terminating zero need five bytes. Small codes are padded, so 0x0403
    // becomes "0403".
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04X", static_cast<unsigned>(code));
    return buffer;
}

// Tries the status table first, then the one code the table lacks, and falls back to the
// hexadecimal number, so the log entry has a status text for any code.
std::string statusKeyword(uint16_t code) {
    if (auto status = IPPStatus::fromRaw(code)) return std::string(status->keyword());
    if (code == VirtualPrinter::kNotAuthorized) return "client-error-not-authorized";
    return "0x" + hex4(code);
}

// Attributes that carry a secret (job-password, document-password, ...) never reach the log in the clear.
bool isSecret(std::string_view name) {
    static constexpr std::string_view kSuffix = "password";
    // Must come before the subtraction below: for a name shorter than the suffix the unsigned
    // difference would wrap around and substr would throw std::out_of_range.
    if (name.size() < kSuffix.size()) return false;
    return text::equalIgnoringASCIICase(name.substr(name.size() - kSuffix.size()), kSuffix);
}

// Looks in the operation group alone, so an attribute of the same name in the job group does not
// count. The operationText family and requestedAttributes() read through it.
const IPPAttribute* firstOperationAttribute(const IPPMessage& request, std::string_view name) {
    return request.attribute(name, IPPGroupTag::operation);
}

// The watch of a forwarding printer that was given none: it makes no rounds, and asks for one printer, so one
// thread is enough.
std::shared_ptr<RemoteJobWatch> ownWatch(const std::shared_ptr<Destination>& destination) {
    // For a destination that does not forward, the result is null, and watch_ stays null unless
    // the options brought a watch.
    if (!std::dynamic_pointer_cast<ForwardingDestination>(destination)) return nullptr;
    return std::make_shared<RemoteJobWatch>(RemoteJobWatch::Options{.inFlight = 1});
}

}  // namespace

// Members are initialized in the order the class declares them, which this list follows. Several
// depend on earlier ones: startTime_ calls clock_, the fallback host and the queue's name read
// config_, and ownWatch() reads destination_. They use the members because the parameters have
// already been moved from. Reordering the declarations would break this.
VirtualPrinter::VirtualPrinter(PrinterConfiguration config, std::shared_ptr<Destination> destination,
                               std::shared_ptr<JobLog> log, Options options)
    : config_(std::move(config)),
      destination_(std::move(destination)),
      log_(std::move(log)),
      clock_(options.clock ? std::move(options.clock) : Clock([] { return std::chrono::system_clock::now(); })),
      startTime_(clock_()),
      spool_(std::move(options.spool)),
      numbers_(options.jobNumbers ? std::move(options.jobNumbers) : std::make_shared<JobNumbers>(options.firstJobID)),
      fallbackHostAndPort_(options.fallbackHostAndPort ? std::move(*options.fallbackHostAndPort)
                                                       : "localhost:" + std::to_string(config_.port)),
      archive_(std::move(options.archive)),
      failedArchive_(std::move(options.failedArchive)),
      holdJobs_(options.holdJobs),
      jobHistoryLimit_(options.jobHistoryLimit),
      multipleOperationTimeout_(options.multipleOperationTimeout),
      watch_(options.watch ? std::move(options.watch) : ownWatch(destination_)),
      countPDFPages_(std::move(options.countPDFPages)),
      deliveryQueue_(std::make_unique<SerialQueue>("Tarnix delivery " + config_.resourcePath)) {}

// Subtracts the start of 2025 from the clock and clamps the result to a positive int32_t. A clock
// at 2025-01-01T00:01:40Z gives 100; any time before 2025 gives 1.
int32_t VirtualPrinter::jobIDSeed(TimePoint now) {
    static constexpr int64_t kEpoch2025 = 1735689600;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // duration_cast truncates toward zero, as the seed wants; saturate instead of overflowing.
    int64_t difference = seconds < std::numeric_limits<int64_t>::min() + kEpoch2025
                             ? std::numeric_limits<int64_t>::min()
                             : seconds - kEpoch2025;
    // After the clamp the value fits, so the narrowing cast loses nothing.
    return static_cast<int32_t>(std::clamp<int64_t>(difference, 1, std::numeric_limits<int32_t>::max()));
}

// Takes lock_, which is not recursive, so a caller must not already hold it.
bool VirtualPrinter::isDraining() const {
    std::lock_guard guard(lock_);
    return draining_;
}

void VirtualPrinter::setDraining(bool draining) {
    std::lock_guard guard(lock_);
    draining_ = draining;
}

HTTPResponse VirtualPrinter::respond(const HTTPRequest& request, const std::string& remoteAddress) {
    RequestContext context;
    auto host = request.header("host");
    // An empty Host header counts as a missing one. The result goes into the context, from which
    // the printer's description takes its host and port.
    context.hostAndPort = host && !host->empty() ? *host : fallbackHostAndPort_;
    context.remoteAddress = remoteAddress;
    context.userAgent = request.header("user-agent");
    context.secure = request.secure;
    context.authenticatedUser = request.authenticatedUser;

    if (request.method == "POST") {
        // Media types are compared without regard to case, and testing just the prefix lets
        // parameters after the type through, as in "application/ipp; charset=utf-8".
        auto contentType = text::asciiLowercased(request.header("content-type").value_or(""));
        if (!contentType.starts_with("application/ipp")) {
            return HTTPResponse::text(400, "Bad Request", "Expected Content-Type application/ipp.\n");
        }
        IPPDecoder::Result decoded;
        try {
            decoded = IPPDecoder::decode(request.body);
        } catch (const std::exception& error) {
            // A body that cannot be decoded does not reach dispatchAndLog(), so its log entry is
            // written here, with the decoder's error as the message.
            JobLogEntry entry;
            entry.time = clock_();
            entry.event = "error";
            entry.operation = "decode";
            entry.remoteAddress = context.remoteAddress;
            entry.userAgent = context.userAgent;
            entry.message = error.what();
            log_->append(entry);
            return HTTPResponse::text(400, "Bad Request",
                                      "Could not decode IPP request: " + std::string(error.what()) + "\n");
        }
        // The document is the rest of the body, shared with the request rather than copied out of it; a large
        // one was set apart in a file as it arrived (the body then ends where the attributes do).
        SharedBytes document = request.spilledDocument.empty() ? request.body.from(decoded.documentOffset)
                                                               : request.spilledDocument;
        // From here on a refusal is an IPP status inside the answer, and the HTTP status stays
        // 200. The 400 answers above are for bodies that could not be read as IPP at all.
        Dispatched dispatched = dispatchAndLog(decoded.message, document, context);
        // The wire form must win when there is one, because the answer beside it then lacks the
        // printer group.
        return HTTPResponse(200, "OK", "application/ipp",
                            dispatched.encoded ? std::move(*dispatched.encoded) : IPPEncoder::encode(dispatched.answer));
    }

    if (request.method == "GET" || request.method == "HEAD") {
        auto path = PrinterRouter::normalize(request.path());
        // Both paths are normalized before they are compared. An empty path, the server's root,
        // shows the page as well.
        if (!path.empty() && path != PrinterRouter::normalize(config_.resourcePath)) {
            return HTTPResponse::text(404, "Not Found", "Not found.\n");
        }
        // The page shows how forwarded jobs stand as far as is known; the ones it shows are asked about anew.
        refreshRemoteJobsInBackground(static_cast<int64_t>(kStatusPageJobs));
        auto page = statusPage(context);
        // HEAD goes through the same steps as GET, including the refresh of remote jobs, but sends
        // an empty body.
        return HTTPResponse(200, "OK", "text/html; charset=utf-8", request.method == "GET" ? bytesOf(page) : Bytes{});
    }

    return HTTPResponse::text(405, "Method Not Allowed", "Method not allowed.\n");
}

IPPMessage VirtualPrinter::handle(const IPPMessage& message, const SharedBytes& document, const RequestContext& context) {
    Dispatched dispatched = dispatchAndLog(message, document, context);
    // What goes on the wire is the answer, so an answer made in wire form is read back from it.
    if (dispatched.encoded) return IPPDecoder::decode(*dispatched.encoded).message;
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // message would be copied.
    return std::move(dispatched.answer);
}

VirtualPrinter::Dispatched VirtualPrinter::dispatchAndLog(const IPPMessage& message, const SharedBytes& document,
                                                          const RequestContext& context) {
    // The operation runs first because the entry records its outcome: the status, the job it
    // touched and the message sent to the client.
    Dispatched dispatched = dispatch(message, document, context);

    JobLogEntry entry;
    entry.time = clock_();
    entry.event = "request";
    entry.operation = IPPOperation::describe(message.code);
    entry.status = statusKeyword(dispatched.answer.code);
    if (dispatched.job) {
        // Job fields are guarded by lock_, since another thread may be changing the job by now.
        // The guard ends with this block, before the entry is appended, because the job log must
        // not be used under the lock.
        std::lock_guard guard(lock_);
        entry.jobID = dispatched.job->id;
        entry.jobName = dispatched.job->name;
        entry.userName = dispatched.job->userName;
    }
    entry.declaredFormat = operationText(message, "document-format");
    // Without a document the field stays unset, so the entry does not claim a document of zero
    // bytes.
    if (!document.empty()) entry.bytes = static_cast<int64_t>(document.size());
    entry.remoteAddress = context.remoteAddress;
    entry.userAgent = context.userAgent;
    entry.ippVersion = std::to_string(message.majorVersion) + "." + std::to_string(message.minorVersion);
    entry.attributes = loggableAttributes(message);
    // Logs the same text the client is given. Answers made without a message, such as a successful
    // Get-Printer-Attributes, have no such attribute and leave the entry's message unset.
    if (const auto* statusMessage = dispatched.answer.attribute("status-message", IPPGroupTag::operation)) {
        if (const auto* value = statusMessage->value()) entry.message = value->stringValue();
    }
    log_->append(entry);
    return dispatched;
}

// Checks run from the most basic outward: version, request-id, the leading attributes, the target,
// then the operation. The first that fails decides the answer. Refusals made here carry a null
// job, so their log entries name none.
VirtualPrinter::Dispatched VirtualPrinter::dispatch(const IPPMessage& message, const SharedBytes& document,
                                                    const RequestContext& context) {
    if (message.majorVersion != 1 && message.majorVersion != 2) {
        return {answer(message, IPPStatus::serverErrorVersionNotSupported,
                       "IPP " + std::to_string(message.majorVersion) + "." + std::to_string(message.minorVersion) +
                           " is not supported."),
                nullptr};
    }
    if (message.requestID == 0) {
        return {answer(message, IPPStatus::clientErrorBadRequest, "request-id must not be 0."), nullptr};
    }
    // Runs before the operation is looked at, so that a Send-Document or Get-Jobs further down
    // already sees timed-out jobs as closed.
    expireStaleJobs();
    const IPPAttributeGroup* operation = message.group(IPPGroupTag::operation);
    // The two attributes must be the first ones, in this order. The size is tested before the
    // elements are read, so indexes 0 and 1 exist when their names are compared.
    if (!operation || operation->attributes.size() < 2 || operation->attributes[0].name != "attributes-charset" ||
        operation->attributes[1].name != "attributes-natural-language") {
        return {answer(message, IPPStatus::clientErrorBadRequest,
                       "Missing attributes-charset or attributes-natural-language."),
                nullptr};
    }
    // Either target will do, as job operations may name the job by job-uri alone. Just the
    // presence is tested here; the value is not looked at.
    if (!(*operation)["printer-uri"] && !(*operation)["job-uri"]) {
        return {answer(message, IPPStatus::clientErrorBadRequest, "Missing printer-uri."), nullptr};
    }

    auto known = IPPOperation::fromRaw(message.code);
    if (known) {
        switch (*known) {
            case IPPOperation::printJob:
                // Draining turns away Print-Job and Create-Job, which start new jobs.
                // Send-Document, Close-Job and Cancel-Job carry on, so a job that is already open
                // can still be completed.
                if (isDraining()) return {answer(message, IPPStatus::serverErrorBusy, kRestarting), nullptr};
                return printJob(message, document, context);
            case IPPOperation::validateJob:
                return {validateJob(message), nullptr};
            case IPPOperation::createJob:
                if (isDraining()) return {answer(message, IPPStatus::serverErrorBusy, kRestarting), nullptr};
                return createJob(message, context);
            case IPPOperation::sendDocument:
                return sendDocument(message, document, context);
            case IPPOperation::cancelJob:
                return cancelJob(message, context);
            case IPPOperation::getJobAttributes:
                return getJobAttributes(message, context);
            case IPPOperation::getJobs:
                return {getJobs(message, context), nullptr};
            case IPPOperation::closeJob:
                return closeJob(message, context);
            case IPPOperation::getPrinterAttributes:
                return getPrinterAttributes(message, context);
            case IPPOperation::identifyPrinter:
                return {answer(message, IPPStatus::successfulOK, "Identify request received."), nullptr};
            // An operation that the code table knows but this switch does not handle leaves here
            // and gets the same refusal as an unknown code.
            default:
                break;
        }
    }
    return {answer(message, IPPStatus::serverErrorOperationNotSupported,
                   IPPOperation::describe(message.code) + " is not supported."),
            nullptr};
}

VirtualPrinter::Dispatched VirtualPrinter::getPrinterAttributes(const IPPMessage& message,
                                                                const RequestContext& context) {
    // The shared pointer keeps this description alive while it is encoded, even if another thread
    // replaces the cached one meanwhile.
    auto described = description();
    // Still needed beside the wire form: dispatchAndLog() takes the logged status from this
    // message.
    Dispatched dispatched{answer(message, IPPStatus::successfulOK, std::nullopt), nullptr};
    // The status and operation group as the encoder writes them, then the printer group from the description
    // in place of the end-of-attributes tag the encoder closed the message with.
    Bytes wire = IPPEncoder::encode(dispatched.answer);
    // Drops the one-byte end tag so that the printer group can follow. The message then reads:
    // operation group, printer tag, the description's attributes, and a new end tag. Leaving the
    // old tag in would end the message before the printer's attributes.
    wire.pop_back();
    wire.push_back(IPPGroupTag(IPPGroupTag::printer).rawValue());
    described->encode(printerContext(context), requestedAttributes(message), wire);
    wire.push_back(IPPGroupTag(IPPGroupTag::end).rawValue());
    dispatched.encoded = std::move(wire);
    return dispatched;
}

// Asks the destination on every call, but rebuilds the description just when the formats or
// capabilities differ from those of the cached one. Both questions are asked before
// descriptionLock_ is taken, so a slow destination does not block other threads on it.
std::shared_ptr<const PrinterDescription> VirtualPrinter::description() const {
    auto live = guardedLiveDocumentFormats();
    auto capabilities = guardedCapabilities();
    // Refers to the live list or the configured one without copying. Both outlive the reference,
    // since `live` is a local of this method. An engaged but empty list counts as an answer and
    // replaces the configured formats.
    const std::vector<std::string>& formats = live ? *live : config_.documentFormats;
    {
        std::lock_guard guard(descriptionLock_);
        if (description_ && description_->matches(formats, capabilities)) return description_;
    }
    // config_ is const and shared between threads, so the live formats go into a copy.
    PrinterConfiguration configuration = config_;
    configuration.documentFormats = formats;
    auto made = std::make_shared<const PrinterDescription>(std::move(configuration), std::move(capabilities));
    // The lock was released while the description was made, so two threads may each have built
    // one. The later store stays cached, and each caller still returns the one it made from its
    // own readings.
    std::lock_guard guard(descriptionLock_);
    description_ = made;
    return made;
}

// A destination that throws looks the same as one with no capabilities. That keeps the exception
// from ending a request that merely wanted to describe the printer.
std::optional<std::vector<IPPAttribute>> VirtualPrinter::guardedCapabilities() const {
    try {
        return destination_->capabilities();
    } catch (...) {
        return std::nullopt;
    }
}

// When the destination throws, the result is absent, and description() and currentConfig() fall
// back to the configured formats.
std::optional<std::vector<std::string>> VirtualPrinter::guardedLiveDocumentFormats() const {
    try {
        return destination_->liveDocumentFormats();
    } catch (...) {
        return std::nullopt;
    }
}

PrinterConfiguration VirtualPrinter::currentConfig() const {
    auto live = guardedLiveDocumentFormats();
    // The configured formats stand when the destination names none or the same ones. The
    // comparison includes order, so a reordered list is taken over as a change.
    if (!live || *live == config_.documentFormats) return config_;
    PrinterConfiguration configuration = config_;
    configuration.documentFormats = std::move(*live);
    return configuration;
}

// Builds the part of the description that changes from request to request: state, queue length,
// clock, and the address and security the client connected with. It is passed in at encoding time,
// which lets the cached description serve different clients.
PrinterContext VirtualPrinter::printerContext(const RequestContext& context) const {
    int64_t queued = 0;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, job] : jobs_) {
            // Counts jobs waiting, running or stopped midway. With two pending and one completed
            // job the count is 2 and the printer reports processing; jobs in any other state leave
            // it idle.
            if (job->state == IPPJobState::pending || job->state == IPPJobState::processing ||
                job->state == IPPJobState::processingStopped) {
                ++queued;
            }
        }
    }
    std::vector<std::string> reasons{"none"};
    // Stands outside the block above because lock_ is not recursive: a call that took it again
    // while the guard lived would deadlock. A failed save replaces "none" as the reason but does
    // not change the printer's state.
    if (deliveryProblem()) reasons = {kDeliveryProblemReason};
    return PrinterContext{.hostAndPort = context.hostAndPort,
                          .state = queued > 0 ? IPPPrinterState::processing : IPPPrinterState::idle,
                          .stateReasons = std::move(reasons),
                          .queuedJobCount = queued,
                          .startTime = startTime_,
                          .now = clock_(),
                          .secure = context.secure};
}

// Returns a finished refusal, or nothing when the request may go on. A request that names neither
// a format nor a compression passes. The format is checked first, so when both are unsupported the
// answer names the format.
std::optional<IPPMessage> VirtualPrinter::checkJobRequest(const IPPMessage& message) const {
    if (auto format = operationText(message, "document-format")) {
        auto accepted = currentConfig().documentFormats;
        // The generic type is accepted even when the destination does not list it, so a client
        // that cannot name its format is not refused here.
        accepted.emplace_back(DocumentFormat::octetStream);
        // The comparison is exact, including letter case.
        if (std::find(accepted.begin(), accepted.end(), *format) == accepted.end()) {
            return answer(message, IPPStatus::clientErrorDocumentFormatNotSupported,
                          "Document format " + *format + " is not supported.",
                          {IPPAttributeGroup(IPPGroupTag::unsupported,
                                             {IPPAttribute("document-format", IPPValue::mimeMediaType(*format))})});
        }
    }
    // "none" means the same as leaving the attribute out. Any other value, such as "gzip", is
    // refused.
    if (auto compression = operationText(message, "compression"); compression && *compression != "none") {
        return answer(message, IPPStatus::clientErrorCompressionNotSupported,
                      "Compression " + *compression + " is not supported.",
                      {IPPAttributeGroup(IPPGroupTag::unsupported,
                                         {IPPAttribute("compression", IPPValue::keyword(*compression))})});
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> VirtualPrinter::requestedAttributes(const IPPMessage& message) {
    const IPPAttribute* requested = firstOperationAttribute(message, "requested-attributes");
    // Absent means the client named nothing. An attribute whose values hold no text gives an empty
    // list instead; filterJobAttributes() treats both alike.
    if (!requested) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& value : requested->values) {
        if (auto text = value.stringValue()) names.push_back(std::move(*text));
    }
    return names;
}

// Copies the wanted attributes in their original order. A request for "job-state" and an unknown
// name returns job-state alone; the unknown name is passed over without an error.
std::vector<IPPAttribute> VirtualPrinter::filterJobAttributes(const std::vector<IPPAttribute>& attributes,
                                                              const std::optional<std::vector<std::string>>& requested,
                                                              bool defaultAll) {
    if (requested && !requested->empty()) {
        std::set<std::string, std::less<>> names(requested->begin(), requested->end());
        // These names stand for whole groups. One of them is enough to return everything, whatever
        // else was requested, and no attempt is made to separate description from template
        // attributes.
        if (names.count("all") || names.count("job-description") || names.count("job-template")) return attributes;
        std::vector<IPPAttribute> kept;
        for (const auto& attribute : attributes) {
            if (names.count(attribute.name)) kept.push_back(attribute);
        }
        return kept;
    }
    // The client named nothing, so the caller's default applies: everything, or just the two
    // attributes that identify the job.
    if (defaultAll) return attributes;
    std::vector<IPPAttribute> kept;
    for (const auto& attribute : attributes) {
        if (attribute.name == "job-id" || attribute.name == "job-uri") kept.push_back(attribute);
    }
    return kept;
}

std::map<std::string, std::string> VirtualPrinter::loggableAttributes(const IPPMessage& message) {
    std::map<std::string, std::string> logged;
    // The operation group is read first. If both groups hold an attribute of the same name, the
    // job group's value overwrites the earlier one, as the map keeps one text per name.
    for (IPPGroupTag tag : {IPPGroupTag::operation, IPPGroupTag::job}) {
        const IPPAttributeGroup* group = message.group(tag);
        if (!group) continue;
        for (const auto& attribute : group->attributes) {
            // dispatch() requires these two of each request it accepts, so they would add nothing
            // to the log.
            if (attribute.name == "attributes-charset" || attribute.name == "attributes-natural-language") continue;
            // Decided by name before the values are turned into text, so a secret is not even
            // formatted.
            if (isSecret(attribute.name)) {
                logged[attribute.name] = "<redacted>";
                continue;
            }
            std::string text;
            // Two values "a" and "b" become "a,b". An attribute without values is still logged,
            // with an empty text.
            for (size_t i = 0; i < attribute.values.size(); ++i) {
                if (i > 0) text += ",";
                text += attribute.values[i].debugText();
            }
            logged[attribute.name] = std::move(text);
        }
    }
    return logged;
}

// Turns the named status into its number and hands over to the overload below, which also takes
// codes without a name, such as kNotAuthorized.
IPPMessage VirtualPrinter::answer(const IPPMessage& request, IPPStatus status,
                                  const std::optional<std::string>& message, std::vector<IPPAttributeGroup> groups) {
    return answer(request, status.rawValue(), message, std::move(groups));
}

IPPMessage VirtualPrinter::answer(const IPPMessage& request, uint16_t status,
                                  const std::optional<std::string>& message, std::vector<IPPAttributeGroup> groups) {
    return ippAnswer(request, status, message, std::move(groups));
}

std::optional<std::string> VirtualPrinter::operationText(const IPPMessage& request, std::string_view name) {
    return firstValueText(firstOperationAttribute(request, name));
}

std::optional<int32_t> VirtualPrinter::operationInteger(const IPPMessage& request, std::string_view name) {
    const IPPAttribute* attribute = firstOperationAttribute(request, name);
    // The attribute may be missing or may hold no values. Both pointers are tested before the
    // value is read, and either case counts as absent.
    if (!attribute || !attribute->value()) return std::nullopt;
    return attribute->value()->intValue();
}

// Keeps "not sent" apart from "sent as false". A caller must look at the contained value, because
// testing the optional itself is true for a false that was sent.
std::optional<bool> VirtualPrinter::operationBoolean(const IPPMessage& request, std::string_view name) {
    const IPPAttribute* attribute = firstOperationAttribute(request, name);
    if (!attribute || !attribute->value()) return std::nullopt;
    return attribute->value()->boolValue();
}

}  // namespace tarnix
