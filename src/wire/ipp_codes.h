// The fixed vocabularies of IPP: group (delimiter) tags, value tags, operations, status codes,
// job and printer states, each with its wire number (raw value) and the names the logs and answers print.
//
// Each type is a small value class around a scoped enumeration (common/named_enum.h), so that it reads like the
// IPP tables themselves:
//   IPPOperation op = IPPOperation::printJob;          // the cases are members (C++20 `using enum`)
//   op.rawValue(), op.name(), IPPOperation::describe(0x000E), IPPOperation::fromRaw(code) -> optional
//   switch (op) { case IPPOperation::printJob: ... }   // converts to its enumeration implicitly
//   op == IPPOperation::getJobs, std::unordered_map<IPPOperation, T>, std::map<IPPJobState, T> all work.
// There is no default constructor: every variable names its case. `fromRaw` builds a value from its wire number.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/named_enum.h"

namespace tarnix {

// Delimiter tags of RFC 8010 and its extensions; the raw value is the case's position plus one.
enum class IPPGroupTagValue : uint8_t {
    operation = 0x01,
    job = 0x02,
    end = 0x03,
    printer = 0x04,
    unsupported = 0x05,
    subscription = 0x06,
    eventNotification = 0x07,
    resource = 0x08,
    document = 0x09,
    system = 0x0A,
};

// fromRaw accepts 1 to 10 only (0 included in what it refuses); allCases gives the ten in table order.
class IPPGroupTag : public NamedEnum<IPPGroupTag, IPPGroupTagValue> {
public:
    using NamedEnum::NamedEnum;
    using enum IPPGroupTagValue;

    static constexpr std::array kCases{
        NamedCase{operation, "operation"},
        NamedCase{job, "job"},
        NamedCase{end, "end"},
        NamedCase{printer, "printer"},
        NamedCase{unsupported, "unsupported"},
        NamedCase{subscription, "subscription"},
        NamedCase{eventNotification, "eventNotification"},
        NamedCase{resource, "resource"},
        NamedCase{document, "document"},
        NamedCase{system, "system"},
    };

    // The case name as written above ("operation", "eventNotification", ...).
    constexpr std::string_view name() const { return text(); }
};

// Value tags; bytes not listed (0x11, 0x7F, ...) have no case.
enum class IPPValueTagValue : uint8_t {
    unsupported = 0x10,
    unknown = 0x12,
    noValue = 0x13,
    notSettable = 0x15,
    deleteAttribute = 0x16,
    adminDefine = 0x17,
    integer = 0x21,
    boolean = 0x22,
    enumeration = 0x23,
    octetString = 0x30,
    dateTime = 0x31,
    resolution = 0x32,
    rangeOfInteger = 0x33,
    begCollection = 0x34,
    textWithLanguage = 0x35,
    nameWithLanguage = 0x36,
    endCollection = 0x37,
    textWithoutLanguage = 0x41,
    nameWithoutLanguage = 0x42,
    keyword = 0x44,
    uri = 0x45,
    uriScheme = 0x46,
    charset = 0x47,
    naturalLanguage = 0x48,
    mimeMediaType = 0x49,
    memberAttrName = 0x4A,
};

// fromRaw accepts exactly the 26 bytes above; allCases gives them in table order.
class IPPValueTag : public NamedEnum<IPPValueTag, IPPValueTagValue> {
public:
    using NamedEnum::NamedEnum;
    using enum IPPValueTagValue;

    static constexpr std::array kCases{
        NamedCase{unsupported, "unsupported"},
        NamedCase{unknown, "unknown"},
        NamedCase{noValue, "noValue"},
        NamedCase{notSettable, "notSettable"},
        NamedCase{deleteAttribute, "deleteAttribute"},
        NamedCase{adminDefine, "adminDefine"},
        NamedCase{integer, "integer"},
        NamedCase{boolean, "boolean"},
        NamedCase{enumeration, "enumeration"},
        NamedCase{octetString, "octetString"},
        NamedCase{dateTime, "dateTime"},
        NamedCase{resolution, "resolution"},
        NamedCase{rangeOfInteger, "rangeOfInteger"},
        NamedCase{begCollection, "begCollection"},
        NamedCase{textWithLanguage, "textWithLanguage"},
        NamedCase{nameWithLanguage, "nameWithLanguage"},
        NamedCase{endCollection, "endCollection"},
        NamedCase{textWithoutLanguage, "textWithoutLanguage"},
        NamedCase{nameWithoutLanguage, "nameWithoutLanguage"},
        NamedCase{keyword, "keyword"},
        NamedCase{uri, "uri"},
        NamedCase{uriScheme, "uriScheme"},
        NamedCase{charset, "charset"},
        NamedCase{naturalLanguage, "naturalLanguage"},
        NamedCase{mimeMediaType, "mimeMediaType"},
        NamedCase{memberAttrName, "memberAttrName"},
    };

    // The case name ("noValue", "textWithoutLanguage", ...); the rendering of out-of-band values prints it.
    constexpr std::string_view name() const { return text(); }
    // True for the six cases from unsupported to adminDefine.
    constexpr bool isOutOfBand() const { return rawValue() >= 0x10 && rawValue() <= 0x17; }
    // True for the nine cases from textWithoutLanguage to memberAttrName.
    constexpr bool isString() const { return rawValue() >= 0x41 && rawValue() <= 0x4A; }
};

// The operations the service names.
enum class IPPOperationValue : uint16_t {
    printJob = 0x0002,
    printURI = 0x0003,
    validateJob = 0x0004,
    createJob = 0x0005,
    sendDocument = 0x0006,
    sendURI = 0x0007,
    cancelJob = 0x0008,
    getJobAttributes = 0x0009,
    getJobs = 0x000A,
    getPrinterAttributes = 0x000B,
    holdJob = 0x000C,
    releaseJob = 0x000D,
    pausePrinter = 0x0010,
    resumePrinter = 0x0011,
    closeJob = 0x003B,
    identifyPrinter = 0x003C,
    cancelMyJobs = 0x0039,
};

// fromRaw accepts exactly the 17 operation-ids; allCases gives them in table order (Cancel-My-Jobs last).
class IPPOperation : public NamedEnum<IPPOperation, IPPOperationValue> {
public:
    using NamedEnum::NamedEnum;
    using enum IPPOperationValue;

    static constexpr std::array kCases{
        NamedCase{printJob, "Print-Job"},
        NamedCase{printURI, "Print-URI"},
        NamedCase{validateJob, "Validate-Job"},
        NamedCase{createJob, "Create-Job"},
        NamedCase{sendDocument, "Send-Document"},
        NamedCase{sendURI, "Send-URI"},
        NamedCase{cancelJob, "Cancel-Job"},
        NamedCase{getJobAttributes, "Get-Job-Attributes"},
        NamedCase{getJobs, "Get-Jobs"},
        NamedCase{getPrinterAttributes, "Get-Printer-Attributes"},
        NamedCase{holdJob, "Hold-Job"},
        NamedCase{releaseJob, "Release-Job"},
        NamedCase{pausePrinter, "Pause-Printer"},
        NamedCase{resumePrinter, "Resume-Printer"},
        NamedCase{closeJob, "Close-Job"},
        NamedCase{identifyPrinter, "Identify-Printer"},
        NamedCase{cancelMyJobs, "Cancel-My-Jobs"},
    };

    // "Print-Job", "Get-Printer-Attributes", ...
    constexpr std::string_view name() const { return text(); }
    // The name of a known operation-id, else "operation-0x%04X" (upper-case hexadecimal), e.g. "operation-0x000E".
    static std::string describe(uint16_t code);
};

// The status codes the service answers or understands.
enum class IPPStatusValue : uint16_t {
    successfulOK = 0x0000,
    successfulOKIgnoredOrSubstitutedAttributes = 0x0001,
    clientErrorBadRequest = 0x0400,
    clientErrorForbidden = 0x0401,
    clientErrorNotPossible = 0x0404,
    clientErrorNotFound = 0x0406,
    clientErrorGone = 0x0407,
    clientErrorRequestEntityTooLarge = 0x0408,
    clientErrorDocumentFormatNotSupported = 0x040A,
    clientErrorAttributesOrValuesNotSupported = 0x040B,
    clientErrorCompressionNotSupported = 0x040F,
    clientErrorDocumentFormatError = 0x0411,
    serverErrorInternalError = 0x0500,
    serverErrorOperationNotSupported = 0x0501,
    serverErrorVersionNotSupported = 0x0503,
    serverErrorBusy = 0x0507,
    serverErrorMultipleDocumentJobsNotSupported = 0x0509,
};

// fromRaw accepts exactly the 17 status-codes; allCases gives them in order of code.
class IPPStatus : public NamedEnum<IPPStatus, IPPStatusValue> {
public:
    using NamedEnum::NamedEnum;
    using enum IPPStatusValue;

    static constexpr std::array kCases{
        NamedCase{successfulOK, "successful-ok"},
        NamedCase{successfulOKIgnoredOrSubstitutedAttributes, "successful-ok-ignored-or-substituted-attributes"},
        NamedCase{clientErrorBadRequest, "client-error-bad-request"},
        NamedCase{clientErrorForbidden, "client-error-forbidden"},
        NamedCase{clientErrorNotPossible, "client-error-not-possible"},
        NamedCase{clientErrorNotFound, "client-error-not-found"},
        NamedCase{clientErrorGone, "client-error-gone"},
        NamedCase{clientErrorRequestEntityTooLarge, "client-error-request-entity-too-large"},
        NamedCase{clientErrorDocumentFormatNotSupported, "client-error-document-format-not-supported"},
        NamedCase{clientErrorAttributesOrValuesNotSupported, "client-error-attributes-or-values-not-supported"},
        NamedCase{clientErrorCompressionNotSupported, "client-error-compression-not-supported"},
        NamedCase{clientErrorDocumentFormatError, "client-error-document-format-error"},
        NamedCase{serverErrorInternalError, "server-error-internal-error"},
        NamedCase{serverErrorOperationNotSupported, "server-error-operation-not-supported"},
        NamedCase{serverErrorVersionNotSupported, "server-error-version-not-supported"},
        NamedCase{serverErrorBusy, "server-error-busy"},
        NamedCase{serverErrorMultipleDocumentJobsNotSupported, "server-error-multiple-document-jobs-not-supported"},
    };

    // The RFC 8011 keyword: "successful-ok", "client-error-not-possible", ...
    constexpr std::string_view keyword() const { return text(); }
};

// Job states of RFC 8011; the raw value is the case's position plus three.
enum class IPPJobStateValue : int32_t {
    pending = 3,
    pendingHeld = 4,
    processing = 5,
    processingStopped = 6,
    canceled = 7,
    aborted = 8,
    completed = 9,
};

// fromRaw accepts 3 to 9.
class IPPJobState : public NamedEnum<IPPJobState, IPPJobStateValue> {
public:
    using NamedEnum::NamedEnum;
    using enum IPPJobStateValue;

    static constexpr std::array kCases{
        NamedCase{pending, "pending"},
        NamedCase{pendingHeld, "pending-held"},
        NamedCase{processing, "processing"},
        NamedCase{processingStopped, "processing-stopped"},
        NamedCase{canceled, "canceled"},
        NamedCase{aborted, "aborted"},
        NamedCase{completed, "completed"},
    };

    // "pending", "pending-held", "processing", "processing-stopped", "canceled", "aborted", "completed".
    constexpr std::string_view keyword() const { return text(); }
    // True for canceled, aborted and completed.
    constexpr bool isTerminal() const {
        Value value = *this;
        return value == canceled || value == aborted || value == completed;
    }
};

// Printer states; they have no keyword (logs print the case name).
enum class IPPPrinterStateValue : int32_t {
    idle = 3,
    processing = 4,
    stopped = 5,
};

// fromRaw accepts 3 to 5.
class IPPPrinterState : public NamedEnum<IPPPrinterState, IPPPrinterStateValue> {
public:
    using NamedEnum::NamedEnum;
    using enum IPPPrinterStateValue;

    static constexpr std::array kCases{
        NamedCase{idle, "idle"},
        NamedCase{processing, "processing"},
        NamedCase{stopped, "stopped"},
    };
};

}  // namespace tarnix
