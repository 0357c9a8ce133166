// Sidecar records: building one from a received document, JSON in and out, and the file beside the document.
#include "printer/spool_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/base64.h"
#include "common/time_format.h"
#include "common/whole_files.h"
#include "json/json.h"
#include "json/json_time.h"
#include "printer/record_reading.h"
#include "printer/record_writing.h"
#include "printer/spool_files.h"
#include "printer/uuid.h"
#include "wire/ipp_codec.h"

namespace tarnix {

namespace {

// The IPP message that carries the template attributes: version 2.0, code 0, request-id 1, the charset and
// language operation attributes, and a job group with the attributes (possibly none).
std::string encodedTemplateAttributes(const std::vector<IPPAttribute>& attributes) {
    IPPMessage message;
    message.majorVersion = 2;
    message.minorVersion = 0;
    message.code = 0;
    message.requestID = 1;
    message.groups.emplace_back(IPPGroupTag::operation,
                                std::vector<IPPAttribute>{
                                    IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
                                    IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")),
                                });
    message.groups.emplace_back(IPPGroupTag::job, attributes);
    return base64::encode(IPPEncoder::encode(message));
}

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw SpoolRecordError("Could not write " + path.string() + ": " + std::strerror(error));
}

}  // namespace

SpoolRecord::SpoolRecord(std::string printer, const ReceivedDocument& document,
                         const std::vector<IPPAttribute>& templateAttributes, const RequestContext& context)
    : version(1),
      printer(std::move(printer)),
      jobID(document.jobID),
      jobName(document.jobName),
      userName(document.userName),
      declaredFormat(document.declaredFormat),
      format(document.format),
      receivedAt(document.receivedAt),
      documentNumber(document.documentNumber),
      templateAttributes(encodedTemplateAttributes(templateAttributes)),
      remoteAddress(context.remoteAddress.empty() ? std::nullopt : std::optional<std::string>(context.remoteAddress)),
      userAgent(context.userAgent),
      held(std::nullopt),
      documentID(isDocumentID(document.documentID) ? std::optional<std::string>(document.documentID) : std::nullopt) {}

std::string SpoolRecord::newDocumentID(std::chrono::system_clock::time_point receivedAt) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(receivedAt.time_since_epoch()).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%015lld", static_cast<long long>(std::max<int64_t>(milliseconds, 0)));
    std::string random = UUID::random().uuidString();
    std::erase(random, '-');
    return std::string(stamp) + "-" + random.substr(0, 12);
}

std::vector<IPPAttribute> SpoolRecord::attributes() const {
    auto bytes = base64::decode(templateAttributes);
    if (!bytes) return {};
    try {
        auto decoded = IPPDecoder::decode(*bytes);
        const IPPAttributeGroup* group = decoded.message.group(IPPGroupTag::job);
        if (group == nullptr) return {};
        return group->attributes;
    } catch (const std::exception&) {
        return {};
    }
}

std::string SpoolRecord::json() const {
    // Pretty with sorted keys; the writer repairs text that is not UTF-8.
    json::Value object = json::Value::object();
    object["version"] = version;
    object["printer"] = printer;
    object["jobID"] = jobID;
    object["jobName"] = jobName;
    object["userName"] = userName;
    if (declaredFormat) object["declaredFormat"] = *declaredFormat;
    object["format"] = format;
    object["receivedAt"] = timefmt::iso8601(receivedAt);
    object["documentNumber"] = documentNumber;
    object["templateAttributes"] = templateAttributes;
    if (remoteAddress) object["remoteAddress"] = *remoteAddress;
    if (userAgent) object["userAgent"] = *userAgent;
    if (held) object["held"] = *held;
    if (deliveryFailed) object["deliveryFailed"] = *deliveryFailed;
    if (deliveryAttempts) object["deliveryAttempts"] = *deliveryAttempts;
    if (documentID) object["documentID"] = *documentID;
    return json::write(object, json::kFileStyle);
}

std::optional<SpoolRecord> SpoolRecord::fromJSON(std::string_view text) {
    auto parsed = parseRecordObject(text);
    if (!parsed) return std::nullopt;
    const json::Value& object = *parsed;
    SpoolRecord record;
    std::string receivedAt;
    if (!readRequired(object, "version", record.version, readJSONInteger<int64_t>) ||
        !readRequired(object, "printer", record.printer, readJSONString) ||
        !readRequired(object, "jobID", record.jobID, readJSONInteger<int32_t>) ||
        !readRequired(object, "jobName", record.jobName, readJSONString) ||
        !readRequired(object, "userName", record.userName, readJSONString) ||
        !readRequired(object, "format", record.format, readJSONString) ||
        !readRequired(object, "receivedAt", receivedAt, readJSONString) ||
        !readRequired(object, "documentNumber", record.documentNumber, readJSONInteger<int64_t>) ||
        !readRequired(object, "templateAttributes", record.templateAttributes, readJSONString) ||
        !readOptional(object, "declaredFormat", record.declaredFormat, readJSONString) ||
        !readOptional(object, "remoteAddress", record.remoteAddress, readJSONString) ||
        !readOptional(object, "userAgent", record.userAgent, readJSONString) ||
        !readOptional(object, "deliveryAttempts", record.deliveryAttempts, readJSONInteger<int64_t>)) {
        return std::nullopt;
    }
    auto time = json::parseTime(receivedAt);
    if (!time) return std::nullopt;
    record.receivedAt = *time;
    auto held = object.find("held");
    if (held != object.end() && !held->is_null()) {
        if (!held->is_boolean()) return std::nullopt;
        record.held = held->get<bool>();
    }
    auto failed = object.find("deliveryFailed");
    if (failed != object.end() && !failed->is_null()) {
        if (!failed->is_boolean()) return std::nullopt;
        record.deliveryFailed = failed->get<bool>();
    }
    // An identity that could not be part of a file name is as good as none: the document is then delivered
    // again as a new one.
    std::optional<std::string> documentID;
    if (readOptional(object, "documentID", documentID, readJSONString) && documentID && isDocumentID(*documentID)) {
        record.documentID = std::move(documentID);
    }
    return record;
}

std::filesystem::path SpoolRecord::sidecar(const std::filesystem::path& document) {
    std::filesystem::path result = document;
    result += ".json";
    return result;
}

std::optional<SpoolRecord> SpoolRecord::readBeside(const std::filesystem::path& document) {
    auto contents = readRecordFile(sidecar(document));
    if (!contents) return std::nullopt;
    return fromJSON(*contents);
}

void SpoolRecord::writeBeside(const std::filesystem::path& document) const {
    // The sidecar's own name is replaced on purpose: a record is rewritten as a whole.
    write(sidecar(document), true);
}

bool SpoolRecord::isTemporaryName(std::string_view fileName) {
    // The atomic write's hidden temporary beside a sidecar is the only maker of hidden names holding ".json.".
    static constexpr std::string_view kSidecarInside = ".json.";
    return fileName.starts_with('.') && fileName.find(kSidecarInside) != std::string_view::npos;
}

bool SpoolRecord::placeBeside(const std::filesystem::path& document) const {
    return write(sidecar(document), false);
}

bool SpoolRecord::write(const std::filesystem::path& target, bool replace) const {
    const std::string contents = json();
    // Private like the spooled document it describes: it names the job, its owner and where it came from.
    try {
        if (replace) {
            writeFileAtomically(target, contents, 0600);
            return true;
        }
        return writeNewFileAtomically(target, contents, 0600);
    } catch (const std::filesystem::filesystem_error& failure) {
        fail(target, failure.code().value());
    }
}

}  // namespace tarnix
