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
#include "common/file_descriptor.h"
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

json::Value SpoolRecord::withoutList() const {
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
    if (movingTo) object["movingTo"] = *movingTo;
    return object;
}

std::string SpoolRecord::json() const {
    // Pretty with sorted keys; the writer repairs text that is not UTF-8.
    json::Value object = withoutList();
    if (!written.empty()) {
        json::Value files = json::Value::array();
        for (const std::string& file : written) files.push_back(file);
        object["written"] = std::move(files);
    }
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

namespace {

// The longest entry of a written list read: a path, escaped.
constexpr size_t kMostEntryBytes = 64 << 10;

// Splits a record's text, given a piece at a time, into the record with its top-level "written" list read as
// null, and the list's entries, each handed to `each` as its JSON text. A list of a hundred thousand page images
// thus never lies in memory whole, neither as text nor as a tree. The rest of the record is small.
class WrittenListSplitter {
public:
    explicit WrittenListSplitter(std::function<bool(std::string_view entry)> each) : each_(std::move(each)) {}

    // False once an entry is refused (by `each`, or as too long): the rest of the text is not wanted then.
    bool feed(std::string_view piece) {
        for (const char c : piece) {
            if (!take(c)) return false;
        }
        return true;
    }

    const std::string& rest() const { return rest_; }

private:
    bool take(char c) {
        if (inString_) {
            if (inList_) {
                entry_ += c;
            } else {
                rest_ += c;
                if (keyAtTop_) key_ += c;
            }
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            return entry_.size() <= kMostEntryBytes;
        }
        if (inList_) {
            if (c == '"') inString_ = true;
            if (c == '[' || c == '{') ++depth_;
            const bool closed = (c == ']' || c == '}') && depth_-- == 2;
            if (closed || (c == ',' && depth_ == 2)) {
                if (!emit(closed)) return false;
                if (closed) {
                    inList_ = false;
                    rest_ += "null";
                }
                return true;
            }
            entry_ += c;
            return entry_.size() <= kMostEntryBytes;
        }
        if (listNext_ && c == '[' && depth_ == 1) {
            // Our writers never write two lists; a record that has them is not read by guessing which counts.
            if (listsRead_++ > 0) return false;
            listNext_ = false;
            inList_ = true;
            entries_ = 0;
            ++depth_;
            return true;
        }
        rest_ += c;
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') return true;
        listNext_ = false;
        if (c == '"') {
            inString_ = true;
            keyAtTop_ = depth_ == 1;
            if (keyAtTop_) key_.clear();
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            --depth_;
        } else if (c == ':' && depth_ == 1) {
            // The key is written without escapes by our writer; a record spelling it otherwise is read whole.
            listNext_ = key_ == "written\"";
        }
        return true;
    }

    // Hands the entry just read on. Only an empty list has no entry: "[,", ",," and ",]" are no JSON.
    bool emit(bool closing) {
        const bool blank = entry_.find_first_not_of(" \n\r\t") == std::string::npos;
        const bool kept = blank ? closing && entries_ == 0 : each_(entry_);
        ++entries_;
        entry_.clear();
        return kept;
    }

    std::function<bool(std::string_view)> each_;
    std::string rest_;
    std::string entry_;
    std::string key_;  // the latest string begun at the top level, with its closing quote
    int depth_ = 0;
    size_t entries_ = 0;  // of the list being read
    int listsRead_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool keyAtTop_ = false;
    bool listNext_ = false;  // a "written" key and its colon were just read
    bool inList_ = false;
};

// A written entry's file name; absent for anything but a JSON string.
std::optional<std::string> entryName(std::string_view entry) {
    try {
        return readJSONString(json::parse(entry));
    } catch (const json::SyntaxError&) {
        return std::nullopt;
    }
}

// Feeds the file at `path` to `splitter` a piece at a time; false when it cannot be read or the splitter stopped.
bool splitFile(const std::filesystem::path& path, WrittenListSplitter& splitter) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!splitter.feed(std::string_view(buffer, static_cast<size_t>(n)))) return false;
    }
}

}  // namespace

std::optional<SpoolRecord> SpoolRecord::readFile(const std::filesystem::path& path) {
    std::vector<std::string> held;
    size_t count = 0;
    WrittenListSplitter splitter([&](std::string_view entry) {
        std::optional<std::string> name = entryName(entry);
        if (!name) return false;
        if (++count <= kWrittenHeld) held.push_back(std::move(*name));
        return true;
    });
    if (!splitFile(path, splitter)) return std::nullopt;
    std::optional<SpoolRecord> record = fromJSON(splitter.rest());
    if (!record) return std::nullopt;
    if (count > kWrittenHeld) {
        record->writtenIn = path;
    } else if (count > 0) {
        record->written = std::move(held);
    }
    return record;
}

bool SpoolRecord::forEachWritten(const std::filesystem::path& sidecarFile, const std::function<bool(std::string)>& each) {
    bool refused = false;
    bool stopped = false;
    WrittenListSplitter splitter([&](std::string_view entry) {
        std::optional<std::string> name = entryName(entry);
        refused = !name;
        stopped = name && !each(std::move(*name));
        return name && !stopped;
    });
    if (!splitFile(sidecarFile, splitter)) return stopped;
    // The rest is read as a record, so that a file holding a list of text and nothing else is none.
    return !refused && fromJSON(splitter.rest()).has_value();
}

std::optional<SpoolRecord> SpoolRecord::readBeside(const std::filesystem::path& document) {
    return readFile(sidecar(document));
}

void SpoolRecord::writeBeside(const std::filesystem::path& document) const {
    // The sidecar's own name is replaced on purpose: a record is rewritten as a whole.
    write(sidecar(document), true);
}

void SpoolRecord::writeBeside(const std::filesystem::path& document, const FileList& files) const {
    write(sidecar(document), true, &files);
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
    std::optional<SpoolRecord> record = readFile(sidecarFile);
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

bool SpoolRecord::write(const std::filesystem::path& target, bool replace, const FileList* files) const {
    // A long list is written as it is read, a piece at a time, after the rest of the record (whose keys are sorted,
    // so "written" comes last either way): the same JSON as json() writes.
    const bool streamed = files != nullptr || (written.empty() && writtenIn);
    const std::string contents = streamed ? json::write(withoutList(), json::kFileStyle) : json();
    const auto fill = [&](int fd) {
        if (!streamed) return writeAllBytes(fd, std::span(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
        // The object's closing brace comes after the list.
        const size_t close = contents.rfind('}');
        std::string piece = contents.substr(0, contents.find_last_not_of(" \n", close - 1) + 1);
        bool first = true;
        int error = 0;
        const auto add = [&](std::string_view name) {
            piece += first ? ",\n  \"written\" : [\n    " : ",\n    ";
            piece += json::write(json::Value(std::string(name)), json::kFileStyle);
            first = false;
            if (piece.size() >= 65536) {
                error = writeAllBytes(fd, std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
                piece.clear();
            }
            return error == 0;
        };
        if (files != nullptr) {
            for (const auto& file : *files) {
                if (!add(file.string())) break;
            }
        } else {
            // A list that can no longer be read is left out rather than failing the record, which holds the
            // document's delivery state: the files themselves are where they were saved.
            (void)forEachWritten(*writtenIn, [&](std::string name) { return add(name); });
        }
        if (error != 0) return error;
        piece += first ? "\n}" : "\n  ]\n}";
        return writeAllBytes(fd, std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    };
    // Private like the spooled document it describes: it names the job, its owner and where it came from.
    try {
        return writeFileAtomicallyBy(target, fill, 0600, replace);
    } catch (const std::filesystem::filesystem_error& failure) {
        fail(target, failure.code().value());
    }
}

}  // namespace tarnix
