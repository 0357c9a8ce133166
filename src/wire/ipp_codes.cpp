// The IPP code tables: raw-value lookups and names.
#include "wire/ipp_codes.h"

#include <cstdio>
#include <ostream>

namespace tarnix {

namespace {

// Finds the case whose raw value is `raw` in a table of all cases.
template <class Code, size_t N, class Raw>
std::optional<Code> lookup(const std::array<Code, N>& cases, Raw raw) {
    for (Code c : cases) {
        if (c.rawValue() == raw) return c;
    }
    return std::nullopt;
}

}  // namespace

// --- IPPGroupTag ---

const std::array<IPPGroupTag, 10>& IPPGroupTag::allCases() {
    static const std::array<IPPGroupTag, 10> cases{operation, job,       end,      printer,  unsupported,
                                                   subscription, eventNotification, resource, document, system};
    return cases;
}

std::optional<IPPGroupTag> IPPGroupTag::fromRaw(uint8_t raw) { return lookup(allCases(), raw); }

std::string_view IPPGroupTag::name() const {
    switch (value_) {
        case operation: return "operation";
        case job: return "job";
        case end: return "end";
        case printer: return "printer";
        case unsupported: return "unsupported";
        case subscription: return "subscription";
        case eventNotification: return "eventNotification";
        case resource: return "resource";
        case document: return "document";
        case system: return "system";
    }
    return "";
}

// --- IPPValueTag ---

const std::array<IPPValueTag, 26>& IPPValueTag::allCases() {
    static const std::array<IPPValueTag, 26> cases{
        unsupported,    unknown,          noValue,          notSettable,         deleteAttribute,
        adminDefine,    integer,          boolean,          enumeration,         octetString,
        dateTime,       resolution,       rangeOfInteger,   begCollection,       textWithLanguage,
        nameWithLanguage, endCollection,  textWithoutLanguage, nameWithoutLanguage, keyword,
        uri,            uriScheme,        charset,          naturalLanguage,     mimeMediaType,
        memberAttrName};
    return cases;
}

std::optional<IPPValueTag> IPPValueTag::fromRaw(uint8_t raw) { return lookup(allCases(), raw); }

std::string_view IPPValueTag::name() const {
    switch (value_) {
        case unsupported: return "unsupported";
        case unknown: return "unknown";
        case noValue: return "noValue";
        case notSettable: return "notSettable";
        case deleteAttribute: return "deleteAttribute";
        case adminDefine: return "adminDefine";
        case integer: return "integer";
        case boolean: return "boolean";
        case enumeration: return "enumeration";
        case octetString: return "octetString";
        case dateTime: return "dateTime";
        case resolution: return "resolution";
        case rangeOfInteger: return "rangeOfInteger";
        case begCollection: return "begCollection";
        case textWithLanguage: return "textWithLanguage";
        case nameWithLanguage: return "nameWithLanguage";
        case endCollection: return "endCollection";
        case textWithoutLanguage: return "textWithoutLanguage";
        case nameWithoutLanguage: return "nameWithoutLanguage";
        case keyword: return "keyword";
        case uri: return "uri";
        case uriScheme: return "uriScheme";
        case charset: return "charset";
        case naturalLanguage: return "naturalLanguage";
        case mimeMediaType: return "mimeMediaType";
        case memberAttrName: return "memberAttrName";
    }
    return "";
}

bool IPPValueTag::isOutOfBand() const { return rawValue() >= 0x10 && rawValue() <= 0x17; }

bool IPPValueTag::isString() const { return rawValue() >= 0x41 && rawValue() <= 0x4A; }

// --- IPPOperation ---

const std::array<IPPOperation, 17>& IPPOperation::allCases() {
    static const std::array<IPPOperation, 17> cases{
        printJob,    printURI,         validateJob,          createJob,    sendDocument, sendURI,
        cancelJob,   getJobAttributes, getJobs,              getPrinterAttributes,        holdJob,
        releaseJob,  pausePrinter,     resumePrinter,        closeJob,     identifyPrinter, cancelMyJobs};
    return cases;
}

std::optional<IPPOperation> IPPOperation::fromRaw(uint16_t raw) { return lookup(allCases(), raw); }

std::string_view IPPOperation::name() const {
    switch (value_) {
        case printJob: return "Print-Job";
        case printURI: return "Print-URI";
        case validateJob: return "Validate-Job";
        case createJob: return "Create-Job";
        case sendDocument: return "Send-Document";
        case sendURI: return "Send-URI";
        case cancelJob: return "Cancel-Job";
        case getJobAttributes: return "Get-Job-Attributes";
        case getJobs: return "Get-Jobs";
        case getPrinterAttributes: return "Get-Printer-Attributes";
        case holdJob: return "Hold-Job";
        case releaseJob: return "Release-Job";
        case pausePrinter: return "Pause-Printer";
        case resumePrinter: return "Resume-Printer";
        case closeJob: return "Close-Job";
        case identifyPrinter: return "Identify-Printer";
        case cancelMyJobs: return "Cancel-My-Jobs";
    }
    return "";
}

std::string IPPOperation::describe(uint16_t code) {
    if (auto op = fromRaw(code)) return std::string(op->name());
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "operation-0x%04X", static_cast<unsigned>(code));
    return buffer;
}

// --- IPPStatus ---

const std::array<IPPStatus, 17>& IPPStatus::allCases() {
    static const std::array<IPPStatus, 17> cases{successfulOK,
                                                 successfulOKIgnoredOrSubstitutedAttributes,
                                                 clientErrorBadRequest,
                                                 clientErrorForbidden,
                                                 clientErrorNotPossible,
                                                 clientErrorNotFound,
                                                 clientErrorGone,
                                                 clientErrorRequestEntityTooLarge,
                                                 clientErrorDocumentFormatNotSupported,
                                                 clientErrorAttributesOrValuesNotSupported,
                                                 clientErrorCompressionNotSupported,
                                                 clientErrorDocumentFormatError,
                                                 serverErrorInternalError,
                                                 serverErrorOperationNotSupported,
                                                 serverErrorVersionNotSupported,
                                                 serverErrorBusy,
                                                 serverErrorMultipleDocumentJobsNotSupported};
    return cases;
}

std::optional<IPPStatus> IPPStatus::fromRaw(uint16_t raw) { return lookup(allCases(), raw); }

std::string_view IPPStatus::keyword() const {
    switch (value_) {
        case successfulOK: return "successful-ok";
        case successfulOKIgnoredOrSubstitutedAttributes: return "successful-ok-ignored-or-substituted-attributes";
        case clientErrorBadRequest: return "client-error-bad-request";
        case clientErrorForbidden: return "client-error-forbidden";
        case clientErrorNotPossible: return "client-error-not-possible";
        case clientErrorNotFound: return "client-error-not-found";
        case clientErrorGone: return "client-error-gone";
        case clientErrorRequestEntityTooLarge: return "client-error-request-entity-too-large";
        case clientErrorDocumentFormatNotSupported: return "client-error-document-format-not-supported";
        case clientErrorAttributesOrValuesNotSupported: return "client-error-attributes-or-values-not-supported";
        case clientErrorCompressionNotSupported: return "client-error-compression-not-supported";
        case clientErrorDocumentFormatError: return "client-error-document-format-error";
        case serverErrorInternalError: return "server-error-internal-error";
        case serverErrorOperationNotSupported: return "server-error-operation-not-supported";
        case serverErrorVersionNotSupported: return "server-error-version-not-supported";
        case serverErrorBusy: return "server-error-busy";
        case serverErrorMultipleDocumentJobsNotSupported: return "server-error-multiple-document-jobs-not-supported";
    }
    return "";
}

// --- IPPJobState ---

const std::array<IPPJobState, 7>& IPPJobState::allCases() {
    static const std::array<IPPJobState, 7> cases{pending,  pendingHeld, processing, processingStopped,
                                                  canceled, aborted,     completed};
    return cases;
}

std::optional<IPPJobState> IPPJobState::fromRaw(int32_t raw) { return lookup(allCases(), raw); }

std::string_view IPPJobState::keyword() const {
    switch (value_) {
        case pending: return "pending";
        case pendingHeld: return "pending-held";
        case processing: return "processing";
        case processingStopped: return "processing-stopped";
        case canceled: return "canceled";
        case aborted: return "aborted";
        case completed: return "completed";
    }
    return "";
}

// --- IPPPrinterState ---

const std::array<IPPPrinterState, 3>& IPPPrinterState::allCases() {
    static const std::array<IPPPrinterState, 3> cases{idle, processing, stopped};
    return cases;
}

std::optional<IPPPrinterState> IPPPrinterState::fromRaw(int32_t raw) { return lookup(allCases(), raw); }

// --- Printing ---

std::ostream& operator<<(std::ostream& out, IPPGroupTag tag) { return out << tag.name(); }
std::ostream& operator<<(std::ostream& out, IPPValueTag tag) { return out << tag.name(); }
std::ostream& operator<<(std::ostream& out, IPPOperation operation) { return out << operation.name(); }
std::ostream& operator<<(std::ostream& out, IPPStatus status) { return out << status.keyword(); }
std::ostream& operator<<(std::ostream& out, IPPJobState state) { return out << state.keyword(); }
std::ostream& operator<<(std::ostream& out, IPPPrinterState state) {
    switch (state) {
        case IPPPrinterState::idle: return out << "idle";
        case IPPPrinterState::processing: return out << "processing";
        case IPPPrinterState::stopped: return out << "stopped";
    }
    return out << state.rawValue();
}

}  // namespace tarnix
