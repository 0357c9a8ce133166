// Who may print and how often: the gate's decisions on connections and requests.
#include "access/access_gate.h"

#include "printer/printer_icons.h"
#include "printer/printer_router.h"

namespace tarnix {
namespace {

constexpr const char* kProfilePath = "profile.mobileconfig";
// The IPP operation Get-Printer-Attributes, which clients send before they know a printer needs a password.
constexpr uint16_t kGetPrinterAttributes = 0x000B;

HTTPResponse textAnswer(int status, std::string reason, std::string_view text, HTTPHeaders headers = {}) {
    return HTTPResponse(status, std::move(reason), "text/plain; charset=utf-8", bytesOf(text), std::move(headers));
}

// A password check that found no turn in time: neither right nor wrong, so nothing is counted against the
// client, which may simply send the request again.
HTTPResponse busyAnswer() {
    return textAnswer(503, "Service Unavailable", "Too many password checks at once; try again in a moment.\n",
                      {{"Retry-After", "10"}});
}

std::unique_ptr<PasswordCheck> passwordCheck(const std::optional<std::string>& encoded) {
    if (!encoded) return nullptr;
    auto hash = PasswordHash::fromEncoded(*encoded);
    if (!hash) return nullptr;
    return std::make_unique<PasswordCheck>(std::move(*hash));
}

}  // namespace

AccessGate::AccessGate(const Rules& rules) : AccessGate(rules, classifier(std::make_shared<LocalNetworks>())) {}

AccessGate::Classifier AccessGate::classifier(std::shared_ptr<LocalNetworks> networks) {
    return [networks = std::move(networks)](const std::string& remote) { return networks->kindOf(remote); };
}

AccessGate::AccessGate(const Rules& rules, Classifier classifier)
    : policy_(rules.policy),
      plainIPPOffLAN_(rules.plainIPPOffLAN),
      plainIPP_(rules.plainIPP),
      password_(passwordCheck(rules.passwordHash)),
      classify_(std::move(classifier)),
      limiter_(policy_.requestsPerMinute),
      wrongPasswords_(kWrongPasswordLimit, kWrongPasswordWindow) {}

bool AccessGate::admitsConnection(const std::string& remote, bool secure) {
    const NetworkKind kind = kindOf(remote);
    if (kind > policy_.reach.farthest()) return false;
    if (!secure) {
        if (kind > NetworkKind::lan && !plainIPPOffLAN_) return false;
        if (kind != NetworkKind::loopback && !plainIPP_) return false;
    }
    return true;
}

std::optional<HTTPResponse> AccessGate::refusal(const HTTPRequest& request, const std::string& remote,
                                                TimePoint now) {
    const NetworkKind kind = kindOf(remote);
    if (!admitsConnection(remote, request.secure)) {
        const char* from = kind == NetworkKind::internet ? "the internet" : "this network";
        return textAnswer(403, "Forbidden",
                          std::string("This Tarnix does not accept printing from ") + from + ".\n");
    }
    // The computer itself is never limited and never asked for the password, not even over plain IPP.
    if (kind == NetworkKind::loopback) return std::nullopt;
    // Each phone on the home network is counted by itself; an internet host by its /64.
    const std::string key = limitKey(remote, kind);
    if (!limiter_.allow(key, now)) {
        return textAnswer(503, "Service Unavailable", "Too many requests; try again in a minute.\n",
                          {{"Retry-After", "60"}});
    }
    if (!password_) return std::nullopt;
    if (!request.secure) {
        return textAnswer(403, "Forbidden",
                          "This Tarnix needs a password, which it only accepts over IPPS (ipps://, port +1).\n");
    }
    if (isPublicRequest(request)) return std::nullopt;
    const auto header = request.header("authorization");
    if (header) {
        switch (wrongPasswords_.beginCheck(key, now, kCheckWait)) {
        case FailureCounter::Attempt::locked:
            return textAnswer(429, "Too Many Requests", "Too many wrong passwords; try again in a few minutes.\n",
                              {{"Retry-After", std::to_string(kWrongPasswordWindow.count())}});
        case FailureCounter::Attempt::busy:
            return busyAnswer();
        case FailureCounter::Attempt::begun:
            break;
        }
        // The check is under way until this ends it, whatever happens in between.
        auto outcome = FailureCounter::Outcome::notChecked;
        struct EndCheck {
            FailureCounter& counter;
            const std::string& key;
            TimePoint now;
            const FailureCounter::Outcome& outcome;
            ~EndCheck() { counter.endCheck(key, now, outcome); }
        } endCheck{wrongPasswords_, key, now, outcome};
        // A check that would run the hash also spends one of its neighbourhood's: an address of its own for every
        // ten guesses buys a host of one /64 no more. Asked only of a check that may run, so that a locked address
        // or one whose guesses are all under way spends nothing; a neighbour with the right password waits a few
        // seconds at worst, where a lock would keep it out for minutes.
        if (password_->needsFullCheck(header, now)) {
            if (const auto wait = neighbourhoodChecks_.take(neighbourhoodKey(remote), now)) {
                return textAnswer(503, "Service Unavailable",
                                  "Too many password checks from this network; try again in a few seconds.\n",
                                  {{"Retry-After", std::to_string(wait->count())}});
            }
        }
        switch (password_->check(header, now, kCheckWait)) {
        case PasswordCheck::Verdict::accepted:
            outcome = FailureCounter::Outcome::right;
            return std::nullopt;
        case PasswordCheck::Verdict::busy:
            return busyAnswer();
        case PasswordCheck::Verdict::wrong:
            outcome = FailureCounter::Outcome::wrong;
            break;
        }
    }
    return textAnswer(401, "Unauthorized", "This printer needs its password.\n",
                      {{"WWW-Authenticate", "Basic realm=\"Tarnix\""}});
}

std::optional<std::string> AccessGate::authenticatedUser(const HTTPRequest& request, const std::string& remote) {
    // Only requests that had to show the password: they passed refusal(), so their credentials are in the check's
    // cache and accepting them again costs one SHA-256, never a full check.
    if (!password_ || kindOf(remote) == NetworkKind::loopback || isPublicRequest(request)) return std::nullopt;
    const auto header = request.header("authorization");
    if (!header || !password_->accepts(header, std::chrono::system_clock::now())) return std::nullopt;
    auto credentials = BasicCredentials::parse(*header);
    if (!credentials) return std::nullopt;
    return std::move(credentials->user);
}

bool AccessGate::isPublicRequest(const HTTPRequest& request) {
    if (request.method == "GET" || request.method == "HEAD") {
        const std::string path = PrinterRouter::normalize(request.path());
        return PrinterIcons::sizeForPath(path).has_value() || path == kProfilePath;
    }
    if (request.method == "POST") {
        const SharedBytes& body = request.body;
        return body.size() >= 4 && readBE16(body.data() + 2) == kGetPrinterAttributes;
    }
    return false;
}

}  // namespace tarnix
