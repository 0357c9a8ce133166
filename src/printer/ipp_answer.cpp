// The shape every IPP answer of the service has.
#include "printer/ipp_answer.h"

#include <utility>

namespace tarnix {

// Builds a reply that echoes the request's id and version and puts the operation group ahead of
// the caller's groups, which are moved in with their order kept.
IPPMessage ippAnswer(const IPPMessage& request, uint16_t status, const std::optional<std::string>& message,
                     std::vector<IPPAttributeGroup> groups) {
    IPPMessage reply;
    // Only the major number is tested: a 1.1 request is answered as 1.1, a 3.1 request as 2.0.
    if (request.majorVersion == 1 || request.majorVersion == 2) {
        reply.majorVersion = request.majorVersion;
        reply.minorVersion = request.minorVersion;
    } else {
        reply.majorVersion = 2;
        reply.minorVersion = 0;
    }
    reply.code = status;
    reply.requestID = request.requestID;
    // IPP requires the charset first and the natural language second, so anything else is appended
    // after them.
    IPPAttributeGroup operation(IPPGroupTag::operation,
                                {IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
                                 IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en"))});
    if (message) operation.attributes.emplace_back("status-message", IPPValue::text(*message));
    reply.groups.push_back(std::move(operation));
    for (auto& group : groups) reply.groups.push_back(std::move(group));
    return reply;
}

}  // namespace tarnix
