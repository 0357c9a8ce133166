// Requests to the CUPS scheduler and the reading of its answers.
#include "cups/cups_client.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/accounts.h"

namespace tarnix {

namespace {

constexpr uint16_t kCUPSGetPrinters = 0x4002;
// Answers are sorted by this one threshold: 0x0001, a success with some attributes ignored or
// substituted, passes as success, while 0x0406 is a failure.
constexpr uint16_t kFailureFrom = 0x0100;
constexpr uint16_t kNotFound = 0x0406;

IPPValue keyword(const char* text) { return IPPValue::keyword(text); }

// The first value's text when it is a string value of any kind (with or without a language).
std::optional<std::string> firstText(const IPPAttributeGroup& group, std::string_view name) {
    return firstValueText(group.attribute(name));
}

// The ASCII ranges are spelled out so that the locale cannot change the result. Characters such as
// '/', '?', '#', '%' and ';' are not in the set and get escaped, which keeps a queue name within
// one path segment.
bool isUnreserved(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so a UTF-8 name is escaped per byte: "é" (C3 A9) becomes "%C3%A9", and a
// space becomes "%20".
std::string percentEncoded(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        // Where char is signed, a byte from 0x80 up is negative, and shifting it would give an
        // index outside kHex; the unsigned value keeps both halves within 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

// The URI goes into the request's job-uri attribute, while jobPath gives the HTTP path of the same
// job; the two must name the same id.
std::string jobURI(int32_t id) { return "ipp://localhost/jobs/" + std::to_string(id); }
std::string jobPath(int32_t id) { return "/jobs/" + std::to_string(id); }

}  // namespace

// Goes by the effective user, so a process running under another identity reports that one. An
// account that is missing or has no name gives the number as text, so the result is never empty.
std::string CUPSClient::processAccountName() {
    const uid_t uid = ::geteuid();
    if (auto user = accounts::lookUpUser(uid); user && !user->name.empty()) return std::move(user->name);
    return std::to_string(uid);
}

// The order matters: endpointFor takes the first path that exists.
const std::vector<std::string>& CUPSClient::socketPaths() {
    static const std::vector<std::string> paths{"/private/var/run/cupsd", "/var/run/cupsd", "/run/cups/cups.sock",
                                                "/var/run/cups/cups.sock"};
    return paths;
}

IPPEndpoint CUPSClient::endpointFor(const std::optional<std::string>& cupsServer,
                                    const std::vector<std::string>& candidates) {
    // An empty setting counts as unset and falls through to the sockets.
    if (cupsServer && !cupsServer->empty()) return IPPEndpoint::parse(*cupsServer);
    for (const auto& path : candidates) {
        // With an error code, exists() reports a path it cannot examine as false instead of
        // throwing, so the search goes on to the next candidate.
        std::error_code error;
        if (std::filesystem::exists(path, error)) return IPPEndpoint::unixSocket(path);
    }
    return IPPEndpoint::tcp("localhost", 631);
}

IPPEndpoint CUPSClient::defaultEndpoint() {
    const char* server = std::getenv("CUPS_SERVER");
    return endpointFor(server != nullptr ? std::optional<std::string>(server) : std::nullopt, socketPaths());
}

// In the body, defaultUser means the parameter, which has already been moved from; code added
// there must use this->defaultUser.
CUPSClient::CUPSClient(IPPEndpoint endpoint, std::string defaultUser)
    : defaultUser(std::move(defaultUser)), client_(std::move(endpoint), kReceiveTimeout) {
    // Matches the localhost in the printer and job URIs, whichever endpoint the connection goes
    // to.
    client_.hostHeader = "localhost";
}

std::string CUPSClient::printerURI(std::string_view queueName) {
    return "ipp://localhost/printers/" + percentEncoded(queueName);
}

std::string CUPSClient::printerPath(std::string_view queueName) { return "/printers/" + percentEncoded(queueName); }

IPPMessage CUPSClient::send(const IPPMessage& request, const std::string& path,
                            std::span<const uint8_t> document) const {
    return client_.send(request, path, document);
}

// The requested names are the ones queueFrom reads; a field added there needs its attribute here
// too. The listing concerns no single printer, hence no printer URI and the path "/".
std::vector<CUPSQueue> CUPSClient::queues() const {
    std::vector<IPPValue> requested;
    for (const char* name : {"printer-name", "printer-info", "printer-location", "printer-make-and-model",
                             "device-uri", "printer-uuid", "printer-type", "printer-is-temporary"}) {
        requested.push_back(keyword(name));
    }
    IPPMessage request = IPPClient::request(kCUPSGetPrinters, std::nullopt, defaultUser,
                                            {IPPAttribute("requested-attributes", std::move(requested))});
    return queuesFrom(send(request, "/"));
}

// In IPP, "all" does not cover media-col-database because of its size, so it has to be asked for
// by name.
std::vector<IPPAttribute> CUPSClient::attributes(const std::string& queueName) const {
    IPPMessage request =
        IPPClient::request(IPPOperation(IPPOperation::getPrinterAttributes).rawValue(), printerURI(queueName),
                           defaultUser,
                           {IPPAttribute("requested-attributes", {keyword("all"), keyword("media-col-database")})});
    return printerAttributesFrom(send(request, printerPath(queueName)));
}

// The same operation as attributes(), limited to three values so that asking repeatedly stays
// cheap.
std::vector<IPPAttribute> CUPSClient::state(const std::string& queueName) const {
    IPPMessage request = IPPClient::request(
        IPPOperation(IPPOperation::getPrinterAttributes).rawValue(), printerURI(queueName), defaultUser,
        {IPPAttribute("requested-attributes", {keyword("printer-state"), keyword("printer-state-reasons"),
                                               keyword("printer-is-accepting-jobs")})});
    return printerAttributesFrom(send(request, printerPath(queueName)));
}

// The job is addressed by job-uri alone, so no queue name is needed. The attributes asked for are
// the ones status() reads.
RemoteJobStatus CUPSClient::jobStatus(int32_t id) const {
    IPPMessage request = IPPClient::request(
        IPPOperation(IPPOperation::getJobAttributes).rawValue(), std::nullopt, defaultUser,
        {IPPAttribute("job-uri", IPPValue::uri(jobURI(id))),
         IPPAttribute("requested-attributes", {keyword("job-state"), keyword("job-state-reasons"),
                                               keyword("job-state-message"), keyword("job-impressions-completed")})});
    return jobStatusFrom(id, send(request, jobPath(id)));
}

// The default user stands in only when no user is given; a user that is present but empty is
// passed on as it is.
void CUPSClient::cancelJob(int32_t id, const std::optional<std::string>& user) const {
    IPPMessage request =
        IPPClient::request(IPPOperation(IPPOperation::cancelJob).rawValue(), std::nullopt, user.value_or(defaultUser),
                           {IPPAttribute("job-uri", IPPValue::uri(jobURI(id)))});
    checkCancelAnswer(send(request, jobPath(id)));
}

// The job's name and format describe the request and travel with the operation attributes;
// jobAttributes is handed over separately, as IPP keeps job settings in a group of their own.
RemoteJobStatus CUPSClient::printJob(const std::string& queueName, std::span<const uint8_t> document, const std::string& format,
                                     const std::string& jobName, const std::optional<std::string>& user,
                                     std::vector<IPPAttribute> jobAttributes) const {
    IPPMessage request = IPPClient::request(
        IPPOperation(IPPOperation::printJob).rawValue(), printerURI(queueName), user.value_or(defaultUser),
        {IPPAttribute("job-name", IPPValue::name(jobName)),
         IPPAttribute("document-format", IPPValue::mimeMediaType(format))},
        std::move(jobAttributes));
    return printJobFrom(send(request, printerPath(queueName), document));
}

// Reads leniently, since a job that exists should still be reported when details are missing. A
// job-state that is absent, not an integer or unknown gives pending, so pending can also mean that
// the answer did not say.
RemoteJobStatus CUPSClient::status(int32_t id, const IPPAttributeGroup& group) {
    IPPJobState state = IPPJobState::pending;
    if (const auto* attribute = group.attribute("job-state"); attribute != nullptr && !attribute->values.empty()) {
        if (auto number = attribute->values.front().intValue()) {
            if (auto known = IPPJobState::fromRaw(*number)) state = *known;
        }
    }
    std::vector<std::string> reasons;
    if (const auto* attribute = group.attribute("job-state-reasons")) {
        for (const auto& value : attribute->values) {
            if (auto text = value.stringValue()) reasons.push_back(std::move(*text));
        }
    }
    std::optional<std::string> message = firstText(group, "job-state-message");
    // An empty message is treated as no message, so callers have one case to test.
    if (message && message->empty()) message.reset();
    std::optional<int32_t> impressions;
    if (const auto* attribute = group.attribute("job-impressions-completed");
        attribute != nullptr && !attribute->values.empty()) {
        // A value that is not an integer leaves this empty, which keeps "not reported" distinct
        // from 0 pages.
        impressions = attribute->values.front().intValue();
    }
    return RemoteJobStatus(id, state, std::move(reasons), std::move(message), impressions);
}

// Only the name is essential, as requests address a queue by it. Missing texts become empty
// strings, but a missing UUID stays absent.
std::optional<CUPSQueue> CUPSClient::queueFrom(const IPPAttributeGroup& group) {
    std::optional<std::string> name = firstText(group, "printer-name");
    if (!name) return std::nullopt;
    CUPSQueue queue(*name, firstText(group, "printer-info").value_or(""), firstText(group, "printer-location").value_or(""),
                    firstText(group, "printer-make-and-model").value_or(""), firstText(group, "device-uri").value_or(""),
                    firstText(group, "printer-uuid"));
    if (const auto* type = group.attribute("printer-type"); type != nullptr && !type->values.empty()) {
        queue.type = type->values.front().intValue().value_or(0);
    }
    if (const auto* temporary = group.attribute("printer-is-temporary");
        temporary != nullptr && !temporary->values.empty()) {
        queue.isTemporary = temporary->values.front().boolValue().value_or(false);
    }
    return queue;
}

std::vector<CUPSQueue> CUPSClient::queuesFrom(const IPPMessage& answer) {
    // Must come before the general test, which 0x0406 would also meet: the scheduler answers this
    // way when it has no queues, and that is an empty list, not an error.
    if (answer.code == kNotFound) return {};
    if (answer.code >= kFailureFrom) throw CUPSError::status("CUPS-Get-Printers", answer);
    std::vector<CUPSQueue> queues;
    for (const auto& group : answer.groups) {
        // An answer also carries groups that describe no printer, such as the operation
        // attributes.
        if (group.tag != IPPGroupTag::printer) continue;
        if (auto queue = queueFrom(group)) queues.push_back(std::move(*queue));
    }
    return queues;
}

std::vector<IPPAttribute> CUPSClient::printerAttributesFrom(const IPPMessage& answer) {
    if (answer.code >= kFailureFrom) throw CUPSError::status("Get-Printer-Attributes", answer);
    return answer.attributesOfGroups(IPPGroupTag::printer);
}

RemoteJobStatus CUPSClient::jobStatusFrom(int32_t id, const IPPMessage& answer) {
    const IPPAttributeGroup* group = answer.group(IPPGroupTag::job);
    // A success code without a job group is an error too, so the exception may carry a code below
    // kFailureFrom.
    if (answer.code >= kFailureFrom || group == nullptr) throw CUPSError::status("Get-Job-Attributes", answer);
    return status(id, *group);
}

void CUPSClient::checkCancelAnswer(const IPPMessage& answer) {
    if (answer.code >= kFailureFrom) throw CUPSError::status("Cancel-Job", answer);
}

// The new job's id is known only from the answer. A success code, a job group and an integer
// job-id are all required; if one is missing, control falls through to the throw, so a caller
// never gets a status without a usable id.
RemoteJobStatus CUPSClient::printJobFrom(const IPPMessage& answer) {
    const IPPAttributeGroup* group = answer.group(IPPGroupTag::job);
    if (answer.code < kFailureFrom && group != nullptr) {
        if (const auto* id = group->attribute("job-id"); id != nullptr && !id->values.empty()) {
            if (auto number = id->values.front().intValue()) return status(*number, *group);
        }
    }
    throw CUPSError::status("Print-Job", answer);
}

}  // namespace tarnix
