// The support report: a fixed envelope (format, product, kind, id, time, application, computer) around details
// of the application's choosing, with log excerpts, a note and a contact that only reports the user sends may
// carry. The report client checks (problem) and encodes it before anything leaves the computer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/json.h"
#include "json/json_reader.h"
#include "support_kit/report_fields.h"

namespace tarnix {

// Details of a report that carries none: written as {}, read from any value.
struct NoDetails {
    json::Value toJSON() const { return json::Value::object(); }
    static NoDetails fromJSON(const json::Reader&) { return {}; }
    bool operator==(const NoDetails&) const = default;
};

// A details type writes and reads itself as JSON (toJSON, fromJSON) and compares for equality; json::Value serves
// as free-form details.
template <class T>
concept ReportDetails = std::is_same_v<T, json::Value> || (json::WritableRecord<T> && json::ReadableRecord<T> &&
                                                           std::equality_comparable<T>);

namespace report {

struct App {
    std::string version;
    std::string build;
    std::optional<std::string> signing = std::nullopt;

    static App fromJSON(const json::Reader& reader);
    json::Value toJSON() const;
    bool operator==(const App&) const = default;
};

struct System {
    std::string os;
    std::string osVersion;
    std::string model;
    std::string architecture;

    // This computer, from DeviceInfo, read afresh on every call.
    static System current();

    static System fromJSON(const json::Reader& reader);
    json::Value toJSON() const;
    bool operator==(const System&) const = default;
};

}  // namespace report

template <ReportDetails Details>
struct SupportReport {
    using App = report::App;
    using System = report::System;
    using Clock = std::chrono::system_clock;

    static constexpr std::string_view userReport = report::kUserReport;

    int64_t format = 1;
    std::string product;
    std::string kind;
    std::string reportID;  // a UUID in text form
    Clock::time_point createdAt;
    App app;
    System system;
    Details details;
    std::optional<ReportLogs> logs;
    std::optional<std::string> note;
    std::optional<std::string> contact;

    // Note and contact lose white space at both ends, and are absent when nothing is left; logs are kept as given.
    SupportReport(std::string product, std::string kind, std::string reportID, Clock::time_point createdAt, App app,
                  System system, Details details, std::optional<ReportLogs> logs = std::nullopt,
                  std::optional<std::string> note = std::nullopt, std::optional<std::string> contact = std::nullopt)
        : product(std::move(product)),
          kind(std::move(kind)),
          reportID(std::move(reportID)),
          createdAt(createdAt),
          app(std::move(app)),
          system(std::move(system)),
          details(std::move(details)),
          logs(std::move(logs)),
          note(report::trimmed(note)),
          contact(report::trimmed(contact)) {}

    // Exactly the kind "user-report", case and all.
    bool isUserReport() const { return kind == userReport; }

    // Why the report must not be sent: "only user reports carry logs" (logs, even an empty map, a note or a
    // contact on any other kind), then "reportID must be a UUID"; nothing when it may go.
    std::optional<std::string> problem() const {
        return report::problem(isUserReport(), logs || note || contact, reportID);
    }

    // Pretty-printed JSON, keys sorted at every level, "/" plain, absent fields left out. Throws what the details'
    // own writing throws (json::WriteError).
    std::string encoded() const { return json::write(toJSON(), json::kFileStyle); }

    json::Value toJSON() const {
        json::Value object = json::Value::object();
        object["format"] = format;
        object["product"] = product;
        object["kind"] = kind;
        object["reportID"] = reportID;
        object["createdAt"] = report::writeTime(createdAt);
        object["app"] = app.toJSON();
        object["system"] = system.toJSON();
        if constexpr (std::is_same_v<Details, json::Value>) {
            object["details"] = details;
        } else {
            object["details"] = details.toJSON();
        }
        json::putOptional(object, "logs", logs);
        json::putOptional(object, "note", note);
        json::putOptional(object, "contact", contact);
        return object;
    }

    // Reads a report as written, without trimming anything and keeping the format it carries. Throws
    // json::SyntaxError or json::DecodeError naming the missing or mistyped key.
    static SupportReport decode(std::string_view text) {
        const json::Value document = json::parse(text);
        return fromJSON(json::Reader(document));
    }

    static SupportReport fromJSON(const json::Reader& reader) {
        SupportReport report(reader.get<std::string>("product"), reader.get<std::string>("kind"),
                             reader.get<std::string>("reportID"), report::readTime(reader["createdAt"]),
                             reader.get<App>("app"), reader.get<System>("system"), readDetails(reader));
        report.format = reader.get<int64_t>("format");
        report.logs = reader.getOptional<ReportLogs>("logs");
        report.note = reader.getOptional<std::string>("note");
        report.contact = reader.getOptional<std::string>("contact");
        return report;
    }

    bool operator==(const SupportReport&) const = default;

private:
    // The details key must be there; for json::Value and NoDetails any value, null included, will do.
    static Details readDetails(const json::Reader& reader) {
        (void)reader.members();  // an object at all, or wrongType
        if (!reader.value().contains("details")) {
            throw json::DecodeError(json::DecodeError::Kind::missing, withKey(reader.path(), "details"));
        }
        const json::Reader member(reader.value().at("details"), withKey(reader.path(), "details"));
        if constexpr (std::is_same_v<Details, json::Value>) {
            return member.value();
        } else {
            return Details::fromJSON(member);
        }
    }
    static json::Path withKey(json::Path path, std::string key) {
        path.push_back(std::move(key));
        return path;
    }
};

}  // namespace tarnix
