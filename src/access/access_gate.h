// The access gate: the remote-access settings applied to every IPP connection and HTTP request before any
// printer sees them (network reach, plain IPP or IPPS, the rate limit, the printing password, the key a client's
// connections are counted by).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access/check_budget.h"
#include "access/connection_gate.h"
#include "access/limits.h"
#include "access/local_networks.h"
#include "access/network_kind.h"
#include "access/password.h"
#include "wire/http_message.h"

namespace tarnix {

// Made once at start-up from the settings and shared by every connection thread. Its rules never change; the
// limiter, the wrong-password counter and the password check guard their own state. Open connections are counted
// by the service's ConnectionShares, under the key connectionKey() gives.
class AccessGate final : public ConnectionGate {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // The kind of network of a client address.
    using Classifier = std::function<NetworkKind(const std::string& remote)>;

    // What the gate applies, as the settings give it.
    struct Rules {
        AccessPolicy policy;
        // Plain IPP from beyond the local network, as far as the reach lets clients in.
        bool plainIPPOffLAN = false;
        // false: plain IPP is refused from every address but this computer's own.
        bool plainIPP = true;
        // The stored form of the printing password; absent, or a text that does not read as a stored hash: no
        // password is asked for.
        std::optional<std::string> passwordHash;
    };

    static constexpr int64_t kWrongPasswordLimit = 10;
    // Full password checks of one neighbourhood (an IPv6 /64 above all, whose host may take a new address for
    // every guess and so never be locked out by address): a burst of this many, then one per refill.
    static constexpr int64_t kNeighbourhoodChecks = 30;
    static constexpr std::chrono::seconds kNeighbourhoodCheckRefill{10};
    static constexpr std::chrono::seconds kWrongPasswordWindow{600};
    // How long a request with credentials waits for its client's checks under way, and then for a turn among
    // the service's checks, before it is answered 503.
    static constexpr std::chrono::milliseconds kCheckWait{10000};
    // The connection shares the service counts clients' connections in: each client's cap, and the total.
    static constexpr int64_t kConnectionsPerAddress = 32;
    static constexpr int64_t kConnectionsInAll = 512;
    // Room in a request body for the IPP attributes around the largest document.
    static constexpr int64_t kAttributeAllowance = int64_t{1} << 20;

    // Clients are classified by the fixed tables with the addresses on this computer's own networks as lan (the
    // interfaces, read again now and then).
    explicit AccessGate(const Rules& rules);
    // The same with a classifier of the caller's: tests that must stay on loopback call a loopback address lan.
    AccessGate(const Rules& rules, Classifier classifier);
    // Classified by the tables and the given networks.
    static Classifier classifier(std::shared_ptr<LocalNetworks> networks);

    // The kind of a client's network.
    NetworkKind kindOf(const std::string& remote) const { return classify_(remote); }

    // Whether the client may be served at all: its network within the reach and, over plain IPP, plain IPP
    // allowed from it. Loopback is always admitted.
    bool admitsConnection(const std::string& remote, bool secure) override;

    // The answer refusing this request (403, 503, 429 or 401 with a short text), or absent to serve it. A request
    // whose password needs a full check waits for its neighbourhood's budget of checks: without a token it gets
    // 503 with the seconds until the next, and nothing is counted against its address.
    std::optional<HTTPResponse> refusal(const HTTPRequest& request, const std::string& remote, TimePoint now);

    // What the connection loop asks: the kind, and the refusal at the present time.
    NetworkKind networkKind(const std::string& remote) override { return kindOf(remote); }
    std::optional<HTTPResponse> refusal(const HTTPRequest& request, const std::string& remote) override {
        return refusal(request, remote, std::chrono::system_clock::now());
    }
    std::optional<std::string> authenticatedUser(const HTTPRequest& request, const std::string& remote) override;
    // Only the operation in a POST's body can make it public, and that matters only where the password is asked.
    bool judgesByBody(const HTTPRequest& head) override {
        return password_ && head.secure && head.method == "POST";
    }
    // Connections are counted by the same key as every other limit.
    std::string connectionKey(const std::string& remote) override { return limitKey(remote, kindOf(remote)); }

    // The requests served without the password: GET or HEAD of a printer icon or the configuration profile,
    // and any POST whose IPP operation is Get-Printer-Attributes.
    static bool isPublicRequest(const HTTPRequest& request);

    // The largest request body: the largest document plus room for the attributes.
    int64_t maxBodyBytes() const { return policy_.maxDocumentBytes + kAttributeAllowance; }

    const AccessPolicy& policy() const { return policy_; }
    bool plainIPPOffLAN() const { return plainIPPOffLAN_; }
    bool plainIPP() const { return plainIPP_; }
    // The printing password's check, or null when no password is required.
    PasswordCheck* password() const { return password_.get(); }
    FailureCounter& wrongPasswords() { return wrongPasswords_; }

private:
    const AccessPolicy policy_;
    const bool plainIPPOffLAN_;
    const bool plainIPP_;
    const std::unique_ptr<PasswordCheck> password_;
    const Classifier classify_;
    RateLimiter limiter_;
    FailureCounter wrongPasswords_;
    CheckBudget neighbourhoodChecks_{kNeighbourhoodChecks, kNeighbourhoodCheckRefill};
};

}  // namespace tarnix
