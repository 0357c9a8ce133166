// The fixed vocabularies of IPP: group (delimiter) tags, value tags, operations, status codes,
// job and printer states, each with its wire number (raw value) and the names the logs and answers print.
//
// Each type is a small value class around a scoped enumeration, so that it reads like the IPP tables themselves:
//   IPPOperation op = IPPOperation::printJob;          // the cases are members (C++20 `using enum`)
//   op.rawValue(), op.name(), IPPOperation::describe(0x000E), IPPOperation::fromRaw(code) -> optional
//   switch (op) { case IPPOperation::printJob: ... }   // converts to its enumeration implicitly
//   op == IPPOperation::getJobs, std::unordered_map<IPPOperation, T>, std::map<IPPJobState, T> all work.
// There is no default constructor: every variable names its case. `fromRaw` builds a value from its wire number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

// Delimiter tags of RFC 8010 and its extensions; the raw value is the case's position plus one.
class IPPGroupTag {
public:
    enum class Value : uint8_t {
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
    using enum Value;

    constexpr IPPGroupTag(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Accepts 1 to 10 only; absent otherwise (0 included).
    static std::optional<IPPGroupTag> fromRaw(uint8_t raw);
    constexpr uint8_t rawValue() const { return static_cast<uint8_t>(value_); }
    // The case name as written above ("operation", "eventNotification", ...).
    std::string_view name() const;
    // The ten cases in table order.
    static const std::array<IPPGroupTag, 10>& allCases();

private:
    Value value_;
};

// Value tags; bytes not listed (0x11, 0x7F, ...) have no case.
class IPPValueTag {
public:
    enum class Value : uint8_t {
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
    using enum Value;

    constexpr IPPValueTag(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Accepts exactly the 26 bytes above; absent otherwise.
    static std::optional<IPPValueTag> fromRaw(uint8_t raw);
    constexpr uint8_t rawValue() const { return static_cast<uint8_t>(value_); }
    // The case name ("noValue", "textWithoutLanguage", ...); the rendering of out-of-band values prints it.
    std::string_view name() const;
    // True for the six cases from unsupported to adminDefine.
    bool isOutOfBand() const;
    // True for the nine cases from textWithoutLanguage to memberAttrName.
    bool isString() const;
    // The 26 cases in table order.
    static const std::array<IPPValueTag, 26>& allCases();

private:
    Value value_;
};

// The operations the service names.
class IPPOperation {
public:
    enum class Value : uint16_t {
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
    using enum Value;

    constexpr IPPOperation(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Accepts exactly the 17 operation-ids; absent otherwise.
    static std::optional<IPPOperation> fromRaw(uint16_t raw);
    constexpr uint16_t rawValue() const { return static_cast<uint16_t>(value_); }
    // "Print-Job", "Get-Printer-Attributes", ...
    std::string_view name() const;
    // The name of a known operation-id, else "operation-0x%04X" (upper-case hexadecimal), e.g. "operation-0x000E".
    static std::string describe(uint16_t code);
    // The 17 cases in table order (Cancel-My-Jobs last).
    static const std::array<IPPOperation, 17>& allCases();

private:
    Value value_;
};

// The status codes the service answers or understands.
class IPPStatus {
public:
    enum class Value : uint16_t {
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
    using enum Value;

    constexpr IPPStatus(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Accepts exactly the 17 status-codes; absent otherwise.
    static std::optional<IPPStatus> fromRaw(uint16_t raw);
    constexpr uint16_t rawValue() const { return static_cast<uint16_t>(value_); }
    // The RFC 8011 keyword: "successful-ok", "client-error-not-possible", ...
    std::string_view keyword() const;
    // The 17 cases in order of code.
    static const std::array<IPPStatus, 17>& allCases();

private:
    Value value_;
};

// Job states of RFC 8011; the raw value is the case's position plus three.
class IPPJobState {
public:
    enum class Value : int32_t {
        pending = 3,
        pendingHeld = 4,
        processing = 5,
        processingStopped = 6,
        canceled = 7,
        aborted = 8,
        completed = 9,
    };
    using enum Value;

    constexpr IPPJobState(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Accepts 3 to 9; absent otherwise.
    static std::optional<IPPJobState> fromRaw(int32_t raw);
    constexpr int32_t rawValue() const { return static_cast<int32_t>(value_); }
    // "pending", "pending-held", "processing", "processing-stopped", "canceled", "aborted", "completed".
    std::string_view keyword() const;
    // True for canceled, aborted and completed.
    constexpr bool isTerminal() const {
        return value_ == Value::canceled || value_ == Value::aborted || value_ == Value::completed;
    }
    static const std::array<IPPJobState, 7>& allCases();

private:
    Value value_;
};

// Printer states; they have no keyword.
class IPPPrinterState {
public:
    enum class Value : int32_t {
        idle = 3,
        processing = 4,
        stopped = 5,
    };
    using enum Value;

    constexpr IPPPrinterState(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Accepts 3 to 5; absent otherwise.
    static std::optional<IPPPrinterState> fromRaw(int32_t raw);
    constexpr int32_t rawValue() const { return static_cast<int32_t>(value_); }
    static const std::array<IPPPrinterState, 3>& allCases();

private:
    Value value_;
};

// Printing for logs and test failures: the name, keyword or case name; printer states as their case name.
std::ostream& operator<<(std::ostream& out, IPPGroupTag tag);
std::ostream& operator<<(std::ostream& out, IPPValueTag tag);
std::ostream& operator<<(std::ostream& out, IPPOperation operation);
std::ostream& operator<<(std::ostream& out, IPPStatus status);
std::ostream& operator<<(std::ostream& out, IPPJobState state);
std::ostream& operator<<(std::ostream& out, IPPPrinterState state);

}  // namespace tarnix

// Hash-map keys.
#define TARNIX_IPP_CODE_HASH(Type)                                                      \
    template <>                                                                         \
    struct std::hash<tarnix::Type> {                                                    \
        size_t operator()(tarnix::Type v) const noexcept {                              \
            return std::hash<tarnix::Type::Value>()(static_cast<tarnix::Type::Value>(v)); \
        }                                                                               \
    };
TARNIX_IPP_CODE_HASH(IPPGroupTag)
TARNIX_IPP_CODE_HASH(IPPValueTag)
TARNIX_IPP_CODE_HASH(IPPOperation)
TARNIX_IPP_CODE_HASH(IPPStatus)
TARNIX_IPP_CODE_HASH(IPPJobState)
TARNIX_IPP_CODE_HASH(IPPPrinterState)
#undef TARNIX_IPP_CODE_HASH
