// The wire format of the control socket: one compact JSON object per line each way, a request naming one of
// sixteen operations and exactly one answer to each, in order. Both ends (the service and the `control` and
// `password` subcommands) encode and decode through here, so the two can never disagree on a key or a form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/named_enum.h"
#include "control/control_records.h"
#include "json/json.h"
#include "settings/service_configuration.h"

namespace tarnix {

namespace control {

// Told to clients in the hello answer; nothing compares it.
inline constexpr int64_t kProtocolVersion = 1;
// The socket's file name inside the state folder.
inline constexpr std::string_view kSocketName = "control.sock";
// Neither end reads more than this at a time.
inline constexpr size_t kReadSize = 65536;
// The service drops a connection whose unanswered line has grown past this without a line feed; the test is
// made before each read, so one line may reach this plus one read.
inline constexpr size_t kMaxPendingLine = 4194303;
// The service drops a connection that sends nothing for this long.
inline constexpr int kIdleSeconds = 300;
// The subcommands wait this long for each answer.
inline constexpr int kClientAnswerSeconds = 30;

// The message in its one-line form, without the final line feed: compact, keys sorted, "/" plain.
std::string encode(const json::Value& message);

// The received bytes of one connection cut into lines. Each byte is searched for the line feed once, however
// small the pieces it arrives in, and taking a line moves no bytes: a long line trickled in a few bytes at a
// time costs what its length costs, not its length times the number of pieces.
class LineBuffer {
public:
    void append(const Bytes& received);
    // The next whole line without its line feed, or absent until one has arrived.
    std::optional<std::string> nextLine();
    // The bytes of the line not yet finished.
    size_t pending() const noexcept { return buffer_.size() - start_; }
    // Every byte looked at for a line feed so far (tests hold the search to the bytes received).
    uint64_t bytesSearched() const noexcept { return searched_; }

private:
    std::string buffer_;
    size_t start_ = 0;      // where the unfinished line begins
    size_t searchFrom_ = 0; // the bytes before this hold no line feed after start_
    uint64_t searched_ = 0;
};

}  // namespace control

// A line that is not a message of the protocol. The text is the reason alone, as the decoder found it; the
// service puts "could not read the request: " before it.
class ControlDecodeError : public Error {
public:
    using Error::Error;
};

enum class ControlOperationValue : uint8_t {
    hello,
    status,
    printers,
    jobs,
    getSettings,
    setSettings,
    archive,
    emptyArchive,
    remoteAccess,
    restartForUpdate,
    release,
    cancelHeld,
    history,
    thumbnail,
    reprint,
    trustCertificate,
};

// The operations by the names that travel on the wire; the names are exact (case matters).
class ControlOperation : public NamedEnum<ControlOperation, ControlOperationValue, std::string_view> {
public:
    using NamedEnum::NamedEnum;
    using enum ControlOperationValue;

    static constexpr std::array kCases{
        NamedCase{hello, "hello"},
        NamedCase{status, "status"},
        NamedCase{printers, "printers"},
        NamedCase{jobs, "jobs"},
        NamedCase{getSettings, "getSettings"},
        NamedCase{setSettings, "setSettings"},
        NamedCase{archive, "archive"},
        NamedCase{emptyArchive, "emptyArchive"},
        NamedCase{remoteAccess, "remoteAccess"},
        NamedCase{restartForUpdate, "restartForUpdate"},
        NamedCase{release, "release"},
        NamedCase{cancelHeld, "cancelHeld"},
        NamedCase{history, "history"},
        NamedCase{thumbnail, "thumbnail"},
        NamedCase{reprint, "reprint"},
        NamedCase{trustCertificate, "trustCertificate"},
    };

    std::string_view name() const { return text(); }
};

// One request line. Which fields an operation reads, and what it does with them, is the controller's business.
struct ControlRequest {
    ControlOperation op;
    std::optional<int64_t> limit;
    std::optional<ServiceConfiguration> settings;
    // A printer's resource path without the leading slash, such as "ipp/combine".
    std::optional<std::string> printer;
    std::optional<std::string> query;
    // A kept document's id as the history lists it.
    std::optional<std::string> item;
    // A network printer's "host:port".
    std::optional<std::string> address;
    std::optional<std::string> fingerprint;
    std::optional<bool> remember;
    std::optional<int32_t> job;
    // Sent by older clients as proof of an administrator; the service never takes it as proof (the unlock is
    // checked against the calling process itself), but it still has to read it.
    std::optional<Bytes> authorization;

    // An operation alone is a whole request.
    ControlRequest(ControlOperation op) : op(op) {}             // NOLINT(google-explicit-constructor)
    ControlRequest(ControlOperationValue op) : op(op) {}        // NOLINT(google-explicit-constructor)

    bool operator==(const ControlRequest&) const = default;

    json::Value toJSON() const;
    static ControlRequest fromJSON(const json::Reader& reader);

    std::string encode() const { return control::encode(toJSON()); }
    // Throws ControlDecodeError.
    static ControlRequest decode(std::string_view line);
};

// One answer line. A failure carries `error` and no payload.
struct ControlResponse {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<ControlHello> hello;
    // The status record in its own JSON form.
    std::optional<json::Value> status;
    std::optional<PrinterList> printers;
    std::optional<std::vector<JobSummary>> jobs;
    std::optional<SettingsSnapshot> settings;
    std::optional<ArchiveInfo> archive;
    std::optional<RemoteAccessInfo> remoteAccess;
    std::optional<bool> restarting;
    std::optional<int64_t> released;
    // The kept documents, each in the history record's own JSON form.
    std::optional<std::vector<json::Value>> history;
    std::optional<Bytes> thumbnail;
    std::optional<int32_t> jobID;

    ControlResponse() = default;
    ControlResponse(bool ok, std::optional<std::string> error = std::nullopt) : ok(ok), error(std::move(error)) {}

    static ControlResponse failure(std::string sentence) { return ControlResponse(false, std::move(sentence)); }

    bool operator==(const ControlResponse&) const = default;

    json::Value toJSON() const;
    static ControlResponse fromJSON(const json::Reader& reader);

    std::string encode() const { return control::encode(toJSON()); }
    // Throws ControlDecodeError.
    static ControlResponse decode(std::string_view line);
};

}  // namespace tarnix
