// What serving a connection asks of the access rules: whether a peer's network may print, the key its connections
// are counted by, and the refusals of single requests (rate limit, printing password). The access gate
// implements it; the IPPS listener wraps it.
#pragma once

#include <optional>
#include <string>

#include "access/network_kind.h"
#include "wire/http_message.h"

namespace tarnix {

class ConnectionGate {
public:
    virtual ~ConnectionGate() = default;
    // Every method is one a wrapper must implement: a default here would silently drop what the wrapped gate says.
    // False: the connection is answered 403 and closed.
    virtual bool admitsConnection(const std::string& remote, bool secure) = 0;
    // The kind of network an address belongs to, as the gate classifies it.
    virtual NetworkKind networkKind(const std::string& remote) = 0;
    // The answer refusing this request, or absent when it may go on. Asked once per request: on its line and
    // headers alone (the body not yet read, so a refused upload is never taken in), or, where judgesByBody()
    // says so and the body is small, on the whole request.
    virtual std::optional<HTTPResponse> refusal(const HTTPRequest& request, const std::string& remote) = 0;
    // Whether what a request's body asks may change refusal()'s answer (a request served without the password
    // because of the operation in its body). Such a request, when its body is small, is judged once that body
    // has been read; with a larger body, or one of unknown length, it is judged on its head alone.
    virtual bool judgesByBody(const HTTPRequest& head) = 0;
    // The key a client's connections are counted by.
    virtual std::string connectionKey(const std::string& remote) = 0;
    // The user whose printing password a request that refusal() let through carried, so that the jobs it makes are
    // theirs wherever they print from next; absent when no password was given or none was asked for.
    virtual std::optional<std::string> authenticatedUser(const HTTPRequest& request, const std::string& remote) = 0;
};

}  // namespace tarnix
