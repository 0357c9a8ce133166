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

std::string_view deliveryStepName(DeliveryStep step) {
    switch (step) {
        case DeliveryStep::received: return "received";
        case DeliveryStep::delivering: return "delivering";
        case DeliveryStep::handedOver: return "handedOver";
        case DeliveryStep::saved: return "saved";
        case DeliveryStep::failed: return "failed";
        case DeliveryStep::archived: return "archived";
    }
    return "received";
}

std::optional<DeliveryStep> deliveryStepNamed(std::string_view name) {
    for (DeliveryStep step : {DeliveryStep::received, DeliveryStep::delivering, DeliveryStep::handedOver,
                              DeliveryStep::saved, DeliveryStep::failed, DeliveryStep::archived}) {
        if (deliveryStepName(step) == name) return step;
    }
    return std::nullopt;
}

DeliveryStep SpoolRecord::step() const {
    if (delivery) return *delivery;
    if (deliveryFailed.value_or(false)) return DeliveryStep::failed;
    if (deliveryAttempts.value_or(0) >= 1) return DeliveryStep::delivering;
    return DeliveryStep::received;
}

void SpoolRecord::upgrade() {
    if (delivery) {
        deliveryAttempts.reset();
        return;
    }
    delivery = step();
    if (const int64_t begun = deliveryAttempts.value_or(0); begun >= 1) {
        attempt = begun;
        interruptions = begun - 1;
        deliveredAlone = true;
    }
    deliveryAttempts.reset();
}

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
    if (delivery) object["delivery"] = std::string(deliveryStepName(*delivery));
    if (attempt) object["attempt"] = *attempt;
    if (interruptions) object["interruptions"] = *interruptions;
    if (deliveredAlone) object["deliveredAlone"] = *deliveredAlone;
    if (deliverAlone) object["deliverAlone"] = *deliverAlone;
    if (drawAlone) object["drawAlone"] = *drawAlone;
    if (handedOverAs) object["handedOverAs"] = *handedOverAs;
    if (handedOverTo) object["handedOverTo"] = *handedOverTo;
    if (failure) object["failure"] = *failure;
    if (!written.empty()) {
        json::Value files = json::Value::array();
        for (const std::string& file : written) files.push_back(file);
        object["written"] = std::move(files);
    }
    if (movingTo) object["movingTo"] = *movingTo;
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
    std::optional<std::string> step;
    if (!readOptional(object, "delivery", step, readJSONString) ||
        !readOptional(object, "attempt", record.attempt, readJSONInteger<int64_t>) ||
        !readOptional(object, "interruptions", record.interruptions, readJSONInteger<int64_t>) ||
        !readOptional(object, "handedOverAs", record.handedOverAs, readJSONString) ||
        !readOptional(object, "handedOverTo", record.handedOverTo, readJSONString) ||
        !readOptional(object, "failure", record.failure, readJSONString) ||
        !readOptional(object, "movingTo", record.movingTo, readJSONString)) {
        return std::nullopt;
    }
    if (step) {
        record.delivery = deliveryStepNamed(*step);
        // A step this build does not know is from a newer one: the record is not to be acted on by guessing.
        if (!record.delivery) return std::nullopt;
    }
    for (auto [key, into] : {std::pair{"deliveredAlone", &record.deliveredAlone}, std::pair{"deliverAlone", &record.deliverAlone},
                             std::pair{"drawAlone", &record.drawAlone}}) {
        auto found = object.find(key);
        if (found == object.end() || found->is_null()) continue;
        if (!found->is_boolean()) return std::nullopt;
        *into = found->get<bool>();
    }
    if (auto files = object.find("written"); files != object.end() && !files->is_null()) {
        if (!files->is_array()) return std::nullopt;
        for (const auto& file : *files) {
            auto text = readJSONString(file);
            if (!text) return std::nullopt;
            record.written.push_back(std::move(*text));
        }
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

namespace {

// Anything at all, a dangling link included, lies at the path.
bool isTaken(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

}  // namespace

std::filesystem::path SpoolRecord::moveWithRecord(const std::filesystem::path& document, std::optional<SpoolRecord> record,
                                                  const std::filesystem::path& folder, const std::string& name) {
    for (int n = 1; n <= SpoolFiles::kMaxNumberedNames; ++n) {
        const std::filesystem::path to = folder / (n == 1 ? name : SpoolFiles::numberedName(name, n));
        if (to == document) return document;
        // A sidecar without its document would be taken for this document's.
        if (isTaken(to) || isTaken(sidecar(to))) continue;
        if (record) {
            record->movingTo = to.string();
            record->writeBeside(document);
        }
        if (!SpoolFiles::renameExclusive(document, to)) continue;
        try {
            SpoolFiles::renameExclusive(sidecar(document), sidecar(to));
        } catch (const std::exception&) {
            // The record names the new place: the next start brings it there.
        }
        return to;
    }
    throw std::filesystem::filesystem_error("rename", folder / name, std::make_error_code(std::errc::file_exists));
}

bool SpoolRecord::finishMove(const std::filesystem::path& sidecarFile) {
    std::string documentName = sidecarFile.string();
    if (!documentName.ends_with(".json")) return false;
    documentName.resize(documentName.size() - 5);
    if (isTaken(documentName)) return false;
    auto contents = readRecordFile(sidecarFile);
    if (!contents) return false;
    std::optional<SpoolRecord> record = fromJSON(*contents);
    if (!record || !record->movingTo || record->movingTo->empty()) return false;
    const std::filesystem::path to = *record->movingTo;
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(to, error)) || error) return false;
    try {
        return SpoolFiles::renameExclusive(sidecarFile, sidecar(to));
    } catch (const std::exception&) {
        return false;
    }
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
