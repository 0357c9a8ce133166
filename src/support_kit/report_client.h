// Sends one report to the report endpoint over HTTPS and says, in one of three outcomes, whether it arrived, was
// refused or did not get through. The report is checked and encoded before anything leaves the computer; every
// failure becomes an outcome with a text for the user, never an exception. The body is never logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support_kit/diagnostic_report.h"
#include "support_kit/support_report.h"

namespace tarnix {

// The HTTP client the reports go through (libcurl): whom it trusts and how long an exchange may take. Fixed when
// made, so one session serves any number of sends at once.
class HTTPClientSession final {
public:
    struct Options {
        // Certificates of the authorities to trust instead of the system's (tests use a CA of their own).
        std::optional<std::filesystem::path> caFile = std::nullopt;
        // The whole exchange, connecting included.
        std::chrono::milliseconds timeout = std::chrono::seconds(20);
    };

    explicit HTTPClientSession(Options options);
    static std::shared_ptr<const HTTPClientSession> standard();

    const Options& options() const { return options_; }

private:
    const Options options_;
};

struct ReportClient {
    struct Outcome {
        enum class Kind { refused, unreachable, sent };

        Kind kind = Kind::sent;
        // refused: 0 when stopped before sending, else the server's 4xx status.
        int status = 0;
        // refused and unreachable: the text for the user.
        std::string message;

        static Outcome refused(int status, std::string message) { return {Kind::refused, status, std::move(message)}; }
        static Outcome unreachable(std::string message) { return {Kind::unreachable, 0, std::move(message)}; }
        static Outcome sent() { return {Kind::sent, 0, {}}; }

        bool operator==(const Outcome&) const = default;
    };

    // Reports go only to an https address; plain http is accepted for this computer alone (127.0.0.0/8, ::1 and
    // localhost), where tests and local collectors run.
    std::string endpoint;
    std::string userAgent;
    std::shared_ptr<const HTTPClientSession> session = HTTPClientSession::standard();

    // Checks the report (problem), encodes it and posts it; refused with status 0 when it has a problem or cannot
    // be encoded, and then nothing is sent.
    template <ReportDetails Details>
    std::future<Outcome> send(const SupportReport<Details>& report) const {
        if (auto problem = report.problem()) return ready(Outcome::refused(0, std::move(*problem)));
        std::string body;
        try {
            body = report.encoded();
        } catch (const std::exception& e) {
            return ready(Outcome::refused(0, std::string("couldn't encode the report: ") + e.what()));
        }
        return post(std::move(body));
    }
    // The same for a diagnostic report, which must pass the same check.
    std::future<Outcome> send(const DiagnosticReport& report) const;

    // Posts the bytes as JSON on a worker thread: one request, no retry, redirects not followed, the server's
    // certificate and name verified.
    std::future<Outcome> post(std::string body) const;

    // The outcome of an answer: 2xx sent; 4xx refused with the body's "error" text (when the body is a JSON object
    // of texts only) or "refused"; anything else unreachable with "server answered N".
    static Outcome outcomeOf(long status, std::string_view body);

    // Whether the endpoint may receive reports: https with a host, or http to this computer.
    static bool isAllowedEndpoint(std::string_view endpoint);

private:
    static std::future<Outcome> ready(Outcome outcome);
};

}  // namespace tarnix
