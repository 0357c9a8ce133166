// The diagnostic report's JSON form.
#include "support_kit/diagnostic_report.h"

namespace tarnix {

namespace {

// Absent logs stay absent, while an empty collection comes back present but empty. The caller's
// logs are left as they were: the lines go into a new collection, each one through the redactor.
// The log names are copied as they are, without redaction.
std::optional<ReportLogs> redacted(const std::optional<ReportLogs>& logs, const Redactor& redactor) {
    if (!logs) return std::nullopt;
    ReportLogs out;
    for (const auto& [name, lines] : *logs) {
        // Indexing creates the entry before any line is added, so a log without lines stays in the
        // report as an empty list under its name.
        auto& kept = out[name];
        for (const auto& line : lines) kept.push_back(redactor.redact(line));
    }
    return out;
}

}  // namespace

// Only the logs are changed on the way in; note and contact are kept exactly as given. Nothing is
// checked here: a setup report built with a note is constructed all the same, and problem() is
// what tells the caller that it must not be sent. `format` keeps its default of 1.
DiagnosticReport::DiagnosticReport(std::string product, Kind kind, std::string reportID, Clock::time_point createdAt,
                                   App app, System system, Setup setup, Service service,
                                   const std::optional<ReportLogs>& logs, std::optional<std::string> note,
                                   std::optional<std::string> contact, const Redactor& redactor)
    : product(std::move(product)),
      kind(kind),
      reportID(std::move(reportID)),
      createdAt(createdAt),
      app(std::move(app)),
      system(std::move(system)),
      setup(std::move(setup)),
      service(std::move(service)),
      note(std::move(note)),
      contact(std::move(contact)),
      logs_(redacted(logs, redactor)) {}

std::optional<std::string> DiagnosticReport::problem() const {
    // Presence counts, not content: a setup-failed report whose note is an empty string still
    // passes true here.
    return report::problem(kind == Kind::userReport, logs_ || note || contact, reportID);
}

DiagnosticReport::App DiagnosticReport::App::fromJSON(const json::Reader& reader) {
    // The braces evaluate the three reads from left to right, so when several keys are missing the
    // error is about the first in this order.
    return App{reader.get<std::string>("version"), reader.get<std::string>("build"), reader.get<std::string>("signing")};
}

json::Value DiagnosticReport::App::toJSON() const {
    return json::Value{{"version", version}, {"build", build}, {"signing", signing}};
}

DiagnosticReport::System DiagnosticReport::System::fromJSON(const json::Reader& reader) {
    return System{reader.get<std::string>("macOS"), reader.get<std::string>("model"),
                  reader.get<std::string>("architecture"), reader.get<int64_t>("memoryGB")};
}

json::Value DiagnosticReport::System::toJSON() const {
    return json::Value{{"macOS", macOS}, {"model", model}, {"architecture", architecture}, {"memoryGB", memoryGB}};
}

// Every key but "problem" must be there; an absent "problem" stays absent and does not turn into
// empty text.
DiagnosticReport::Setup DiagnosticReport::Setup::fromJSON(const json::Reader& reader) {
    Setup setup;
    setup.serviceStatus = reader.get<std::string>("serviceStatus");
    setup.loginItemStatus = reader.get<std::string>("loginItemStatus");
    setup.launchdHasService = reader.get<bool>("launchdHasService");
    setup.installedByScript = reader.get<bool>("installedByScript");
    setup.attempts = reader.get<int64_t>("attempts");
    setup.errorCodes = reader.get<std::vector<std::string>>("errorCodes");
    setup.problem = reader.getOptional<std::string>("problem");
    return setup;
}

// Built key by key because a braced list could not leave "problem" out when it is absent.
json::Value DiagnosticReport::Setup::toJSON() const {
    json::Value object = json::Value::object();
    object["serviceStatus"] = serviceStatus;
    object["loginItemStatus"] = loginItemStatus;
    object["launchdHasService"] = launchdHasService;
    object["installedByScript"] = installedByScript;
    object["attempts"] = attempts;
    object["errorCodes"] = errorCodes;
    json::putOptional(object, "problem", problem);
    return object;
}

// The optional fields keep three states: a report without "firewallOn" reads as absent, which is
// not the same as false. toJSON() leaves such a field out again, so the difference survives a
// round trip.
DiagnosticReport::Service DiagnosticReport::Service::fromJSON(const json::Reader& reader) {
    Service service;
    service.running = reader.get<bool>("running");
    service.version = reader.getOptional<std::string>("version");
    service.sharedPrinters = reader.get<int64_t>("sharedPrinters");
    service.virtualPrinters = reader.get<int64_t>("virtualPrinters");
    service.cupsReachable = reader.getOptional<bool>("cupsReachable");
    service.remoteReach = reader.getOptional<std::string>("remoteReach");
    service.passwordSet = reader.getOptional<bool>("passwordSet");
    service.firewallOn = reader.getOptional<bool>("firewallOn");
    return service;
}

json::Value DiagnosticReport::Service::toJSON() const {
    json::Value object = json::Value::object();
    object["running"] = running;
    json::putOptional(object, "version", version);
    object["sharedPrinters"] = sharedPrinters;
    object["virtualPrinters"] = virtualPrinters;
    json::putOptional(object, "cupsReachable", cupsReachable);
    json::putOptional(object, "remoteReach", remoteReach);
    json::putOptional(object, "passwordSet", passwordSet);
    json::putOptional(object, "firewallOn", firewallOn);
    return object;
}

// The keys here must match those fromJSON() reads. The kind goes out as its text, such as
// "setup-failed", and logs_ goes out without another redaction, since the constructor already did
// it.
json::Value DiagnosticReport::toJSON() const {
    json::Value object = json::Value::object();
    object["format"] = format;
    object["product"] = product;
    object["kind"] = std::string(kind.text());
    object["reportID"] = reportID;
    object["createdAt"] = report::writeTime(createdAt);
    object["app"] = app.toJSON();
    object["system"] = system.toJSON();
    object["setup"] = setup.toJSON();
    object["service"] = service.toJSON();
    json::putOptional(object, "logs", logs_);
    json::putOptional(object, "note", note);
    json::putOptional(object, "contact", contact);
    return object;
}

std::string DiagnosticReport::encoded() const { return json::write(toJSON(), json::kEscapedFileStyle); }

// The parsed document is held in a local so that it lives for as long as the reader works on it.
DiagnosticReport DiagnosticReport::decode(std::string_view text) {
    const json::Value document = json::parse(text);
    return fromJSON(json::Reader(document));
}

DiagnosticReport DiagnosticReport::fromJSON(const json::Reader& reader) {
    // The reader for "kind" is kept so that a failure below is reported against that key.
    const json::Reader kindReader = reader["kind"];
    const std::string kindText = kindReader.string();
    const auto kind = Kind::fromText(kindText);
    // The unknown text is written as JSON, so it appears quoted and escaped in the message:
    // "crash" is not one of the three. This call has to throw, because *kind is dereferenced just
    // below.
    if (!kind) kindReader.fail(json::write(json::Value(kindText)) + " is not one of setup-succeeded, setup-failed, user-report");
    const int64_t format = reader.get<int64_t>("format");
    // Logs are passed as absent so that the default redactor does not run over them; they are
    // filled in below. These reads are constructor arguments, whose order of evaluation is
    // unspecified, so with several bad keys any one of them may be the one reported.
    DiagnosticReport report(reader.get<std::string>("product"), *kind, reader.get<std::string>("reportID"),
                            report::readTime(reader["createdAt"]), reader.get<App>("app"), reader.get<System>("system"),
                            reader.get<Setup>("setup"), reader.get<Service>("service"), std::nullopt,
                            reader.getOptional<std::string>("note"), reader.getOptional<std::string>("contact"));
    // The constructor takes no format, so the number read replaces the default: a report that says
    // 2 keeps 2 and is written back as 2.
    report.format = format;
    // Read as written: the lines were redacted when the report was made.
    report.logs_ = reader.getOptional<ReportLogs>("logs");
    // problem() is not consulted, so a decoded report can still break the rules for sending.
    return report;
}

}  // namespace tarnix
