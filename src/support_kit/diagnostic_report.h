// The short setup report the companion application sends, with the user's consent, each time setup finishes:
// which build ran, on what kind of computer, how setup went and what state the service is in. A third kind is a
// report the user sends, the only kind that may carry logs, a note or a contact; every log line it carries has
// been through a redactor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/named_enum.h"
#include "json/json_reader.h"
#include "support_kit/redactor.h"
#include "support_kit/report_fields.h"

namespace tarnix {

struct DiagnosticReport {
    using Clock = std::chrono::system_clock;

    enum class KindValue : uint8_t { setupSucceeded, setupFailed, userReport };
    class Kind : public NamedEnum<Kind, KindValue, std::string_view> {
    public:
        using NamedEnum::NamedEnum;
        using NamedEnum::text;
        using enum KindValue;

        static constexpr std::array kCases{
            NamedCase<KindValue>{setupSucceeded, "setup-succeeded"},
            NamedCase<KindValue>{setupFailed, "setup-failed"},
            NamedCase<KindValue>{userReport, "user-report"},
        };

        // The case named by the text, exactly; absent for any other text.
        static std::optional<Kind> fromText(std::string_view text) { return fromRaw(text); }
    };

    struct App {
        std::string version;
        std::string build;
        std::string signing;

        static App fromJSON(const json::Reader& reader);
        json::Value toJSON() const;
        bool operator==(const App&) const = default;
    };

    struct System {
        std::string macOS;  // the operating system's version, under the key the report format gives it
        std::string model;
        std::string architecture;
        int64_t memoryGB = 0;

        static System fromJSON(const json::Reader& reader);
        json::Value toJSON() const;
        bool operator==(const System&) const = default;
    };

    struct Setup {
        std::string serviceStatus;
        std::string loginItemStatus;
        bool launchdHasService = false;
        bool installedByScript = false;
        int64_t attempts = 0;
        std::vector<std::string> errorCodes;
        std::optional<std::string> problem = std::nullopt;

        static Setup fromJSON(const json::Reader& reader);
        json::Value toJSON() const;
        bool operator==(const Setup&) const = default;
    };

    struct Service {
        bool running = false;
        std::optional<std::string> version = std::nullopt;
        int64_t sharedPrinters = 0;
        int64_t virtualPrinters = 0;
        std::optional<bool> cupsReachable = std::nullopt;
        std::optional<std::string> remoteReach = std::nullopt;
        std::optional<bool> passwordSet = std::nullopt;
        std::optional<bool> firewallOn = std::nullopt;

        static Service fromJSON(const json::Reader& reader);
        json::Value toJSON() const;
        bool operator==(const Service&) const = default;
    };

    // Every line of `logs` goes through `redactor` (by default one that knows no names, which still takes out
    // e-mail and IP addresses, user folders and quoted text).
    DiagnosticReport(std::string product, Kind kind, std::string reportID, Clock::time_point createdAt, App app,
                     System system, Setup setup, Service service, const std::optional<ReportLogs>& logs = std::nullopt,
                     std::optional<std::string> note = std::nullopt, std::optional<std::string> contact = std::nullopt,
                     const Redactor& redactor = Redactor());

    int64_t format = 1;
    std::string product;
    Kind kind;
    std::string reportID;
    Clock::time_point createdAt;
    App app;
    System system;
    Setup setup;
    Service service;
    std::optional<std::string> note;
    std::optional<std::string> contact;

    // The log excerpts, redacted when they were attached (or as read from a report).
    const std::optional<ReportLogs>& logs() const { return logs_; }

    // Why the report must not be sent: logs, a note or a contact on a report that is not the user's ("only user
    // reports carry logs"), then a report id that is not a UUID.
    std::optional<std::string> problem() const;

    // Pretty-printed JSON, keys sorted at every level, every "/" written as "\/", absent fields left out.
    std::string encoded() const;
    json::Value toJSON() const;
    // Reads a report; throws json::SyntaxError, or json::DecodeError naming the missing or mistyped key, the bad
    // date or kind. Unknown keys are ignored.
    static DiagnosticReport decode(std::string_view text);
    static DiagnosticReport fromJSON(const json::Reader& reader);

    bool operator==(const DiagnosticReport&) const = default;

private:
    std::optional<ReportLogs> logs_;
};

}  // namespace tarnix
