// Sidecar records: building one from a received document, JSON in and out, and the file beside the document.
#include "printer/spool_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

#include "common/base64.h"
#include "common/time_format.h"
#include "json/json.h"
#include "json/json_time.h"
#include "printer/record_writing.h"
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

template <class Int>
std::optional<Int> readInteger(const json::Value& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
        return static_cast<Int>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<int64_t>();
        if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) return std::nullopt;
        return static_cast<Int>(v);
    }
    return std::nullopt;
}

bool readString(const json::Value& object, const char* key, std::string& into) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return false;
    into = found->get<std::string>();
    return true;
}

// A missing optional key stays absent; null counts as missing; a value of another type fails the record.
bool readOptionalString(const json::Value& object, const char* key, std::optional<std::string>& into) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    into = found->get<std::string>();
    return true;
}

template <class Int>
bool readRequiredInteger(const json::Value& object, const char* key, Int& into) {
    auto found = object.find(key);
    if (found == object.end()) return false;
    auto value = readInteger<Int>(*found);
    if (!value) return false;
    into = *value;
    return true;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string contents;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return contents;
}

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw SpoolRecordError("Could not write " + path.string() + ": " + std::strerror(error));
}

// A temporary name beside the sidecar that no other writer in this or another process uses at the same time.
std::string temporaryName(const std::filesystem::path& sidecar) {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string name(".");
    name.append(sidecar.filename().string());
    name.append(".");
    name.append(std::to_string(::getpid()));
    name.append(".");
    name.append(std::to_string(counter.fetch_add(1)));
    name.append(".");
    name.append(std::to_string(random() & 0xFFFFFF));
    return (sidecar.parent_path() / name).string();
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
      held(std::nullopt) {}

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
    return json::write(object, json::kFileStyle);
}

std::optional<SpoolRecord> SpoolRecord::fromJSON(std::string_view text) {
    json::Value object;
    try {
        object = json::parse(text);
    } catch (const json::SyntaxError&) {
        return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;
    SpoolRecord record;
    std::string receivedAt;
    if (!readRequiredInteger(object, "version", record.version) || !readString(object, "printer", record.printer) ||
        !readRequiredInteger(object, "jobID", record.jobID) || !readString(object, "jobName", record.jobName) ||
        !readString(object, "userName", record.userName) || !readString(object, "format", record.format) ||
        !readString(object, "receivedAt", receivedAt) ||
        !readRequiredInteger(object, "documentNumber", record.documentNumber) ||
        !readString(object, "templateAttributes", record.templateAttributes) ||
        !readOptionalString(object, "declaredFormat", record.declaredFormat) ||
        !readOptionalString(object, "remoteAddress", record.remoteAddress) ||
        !readOptionalString(object, "userAgent", record.userAgent)) {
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
    return record;
}

std::filesystem::path SpoolRecord::sidecar(const std::filesystem::path& document) {
    std::filesystem::path result = document;
    result += ".json";
    return result;
}

std::optional<SpoolRecord> SpoolRecord::readBeside(const std::filesystem::path& document) {
    auto contents = readFile(sidecar(document));
    if (!contents) return std::nullopt;
    return fromJSON(*contents);
}

void SpoolRecord::writeBeside(const std::filesystem::path& document) const {
    const std::filesystem::path target = sidecar(document);
    const std::string contents = json();
    // The temporary file takes its mode from the process's umask, as the sidecar would when written directly.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryName(target);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) fail(target, errno);
    }
    if (fd < 0) fail(target, EEXIST);
    int error = 0;
    if (!writeRecord(fd, contents) || ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    // The sidecar's own name is replaced on purpose: a record is rewritten as a whole.
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        fail(target, error);
    }
}

}  // namespace tarnix
