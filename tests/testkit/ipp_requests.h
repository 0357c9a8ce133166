// What the tests of the real tarnixd send as a phone would: IPP requests with the operation group every client
// opens with, posted over HTTP on a socket or with curl inside a network namespace, and the answers read back.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "platform/process_runner.h"
#include "testkit/file_contents.h"
#include "testkit/network_namespace.h"
#include "testkit/temp_dir.h"
#include "wire/byte_stream.h"
#include "wire/http_reader.h"
#include "wire/ipp_codec.h"
#include "wire/ipp_message.h"

namespace tarnix::test {

// An IPP/2.0 request about the printer at `printerURI` by `user`: charset, language, printer-uri and
// requesting-user-name, then `more` in the same operation group.
inline IPPMessage ippRequest(uint16_t operation, const std::string& printerURI, const std::string& user,
                             std::vector<IPPAttribute> more = {}, uint32_t requestID = 1) {
    IPPMessage message;
    message.majorVersion = 2;
    message.minorVersion = 0;
    message.code = operation;
    message.requestID = requestID;
    std::vector<IPPAttribute> attributes{
        IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
        IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")),
        IPPAttribute("printer-uri", IPPValue::uri(printerURI)),
        IPPAttribute("requesting-user-name", IPPValue::name(user))};
    for (IPPAttribute& attribute : more) attributes.push_back(std::move(attribute));
    message.groups.emplace_back(IPPGroupTag::operation, std::move(attributes));
    return message;
}

// What a Print-Job of a PDF adds to the operation group.
inline std::vector<IPPAttribute> pdfJobAttributes(const std::string& jobName) {
    return {IPPAttribute("job-name", IPPValue::name(jobName)),
            IPPAttribute("document-format", IPPValue::mimeMediaType("application/pdf"))};
}

// The encoded request followed by the document, as one HTTP body.
inline Bytes ippBody(const IPPMessage& request, const Bytes& document = {}) {
    Bytes body = IPPEncoder::encode(request);
    append(body, document);
    return body;
}

// The bytes of an HTTP/1.1 POST of an IPP body to `target` ("/ipp/print"); `moreHeaders` are whole header lines
// ("Connection: close\r\n") put before Content-Length.
inline Bytes httpPost(const std::string& target, const std::string& host, const Bytes& body,
                      const std::string& moreHeaders = "") {
    Bytes request = bytesOf("POST " + target + " HTTP/1.1\r\nHost: " + host +
                            "\r\nContent-Type: application/ipp\r\n" + moreHeaders +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    append(request, body);
    return request;
}

// One answer: the HTTP status (0 when none came) and, for a 200 whose body decodes, the IPP message.
struct IPPAnswer {
    int http = 0;
    std::optional<IPPMessage> message;
    // What curl printed, for the failure messages of tests that post with it.
    std::string output;

    // The IPP status code, -1 without an IPP answer.
    int ipp() const { return message ? message->code : -1; }
    std::optional<int32_t> jobID() const {
        const IPPAttribute* id = message ? message->attribute("job-id", IPPGroupTag::job) : nullptr;
        if (id == nullptr || id->values.empty()) return std::nullopt;
        return id->values.front().intValue();
    }
};

inline IPPAnswer ippAnswer(int http, const Bytes& body) {
    IPPAnswer answer{.http = http, .message = std::nullopt, .output = {}};
    if (http == 200) answer.message = IPPDecoder::decode(body).message;
    return answer;
}

// Reads the next HTTP answer from `stream`.
inline IPPAnswer readIPPAnswer(const std::shared_ptr<ByteStream>& stream) {
    HTTPRequestReader reader(stream, 1 << 20);
    const HTTPRequestReader::Response response = reader.nextResponse();
    return ippAnswer(response.status, response.body);
}

// POSTs `body` to `url` with curl run inside `ns`, with further curl options (a trusted certificate,
// credentials, the interface to send from). The request and the answer pass through files in `dir` whose names
// begin with `files` (posts at the same time need names of their own).
inline IPPAnswer postWithCurl(const NetworkNamespace& ns, const TempDir& dir, const std::string& url,
                              const Bytes& body, const std::vector<std::string>& options = {},
                              const std::string& files = "") {
    const std::filesystem::path request = dir / (files + "request.ipp");
    const std::filesystem::path answer = dir / (files + "answer.ipp");
    std::ofstream(request, std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    std::filesystem::remove(answer);
    std::vector<std::string> arguments{"netns", "exec", ns.name(), "curl", "-sS", "--max-time", "60",
                                       "-H", "Content-Type: application/ipp", "--data-binary", "@" + request.string(),
                                       "-o", answer.string(), "-w", "%{http_code}"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(url);
    const CommandResult result = ProcessRunner().run("/usr/sbin/ip", arguments, 120);
    IPPAnswer posted{.http = 0, .message = std::nullopt, .output = result.output};
    try {
        posted.http = std::stoi(result.output.substr(result.output.size() >= 3 ? result.output.size() - 3 : 0));
    } catch (const std::exception&) {
        return posted;
    }
    if (posted.http == 200) {
        try {
            posted.message = IPPDecoder::decode(readBytes(answer)).message;
        } catch (const std::exception&) {
        }
    }
    return posted;
}

}  // namespace tarnix::test
