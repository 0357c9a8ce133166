// Encoding and decoding of the control socket's request and answer lines.
#include "control/control_protocol.h"

#include <utility>

#include "common/base64.h"
#include "json/json_reader.h"

namespace tarnix {

namespace control {

// Turns requests and answers into single JSON lines and back, and cuts a received byte stream into
// such lines. Outgoing, a record's toJSON builds the object and encode writes it; incoming, a line
// taken from LineBuffer goes through decodeLine, which parses it and hands a reader to the
// record's fromJSON. toJSON and fromJSON name the same keys by hand, so a new field has to be
// added to both.
std::string encode(const json::Value& message) { return json::write(message, json::kLineStyle); }

void LineBuffer::append(const Bytes& received) {
    // The finished lines are dropped only here, once per read, so the bytes moved are at most those of the
    // unfinished line.
    if (start_ > 0) {
        // Both positions count from the start of buffer_, so they shift with the erased bytes.
        // searchFrom_ is never below start_, so the subtraction cannot wrap: with "a\nbc" and "a"
        // taken, start_ 2 and searchFrom_ 4 become 0 and 2.
        buffer_.erase(0, start_);
        searchFrom_ -= start_;
        start_ = 0;
    }
    buffer_.append(received.begin(), received.end());
}

// Call this until it answers absent after each append, since one read may finish several lines.
// For "a\nbc" it gives "a", then nothing; once "d\n" is appended the search resumes at the "d" and
// gives "bcd".
std::optional<std::string> LineBuffer::nextLine() {
    const size_t end = buffer_.find('\n', searchFrom_);
    // A found line feed counts as looked at, hence end + 1. "a\nbc" then "d\n" adds 2, 2 and 2,
    // which is the 6 bytes received.
    searched_ += (end == std::string::npos ? buffer_.size() : end + 1) - searchFrom_;
    if (end == std::string::npos) {
        // Everything held has been searched, so the next call looks only at bytes appended after
        // this.
        searchFrom_ = buffer_.size();
        return std::nullopt;
    }
    std::string line = buffer_.substr(start_, end - start_);
    start_ = end + 1;
    searchFrom_ = start_;
    return line;
}

}  // namespace control

namespace {

// An absent key gives an absent value, while a key whose text does not decode is an error, so a
// damaged value is not mistaken for a missing one.
std::optional<Bytes> readBytes(const json::Reader& reader, std::string_view key) {
    const auto member = reader.optional(key);
    if (!member) return std::nullopt;
    auto bytes = base64::decode(member->string());
    if (!bytes) member->fail("is not Base64");
    return bytes;
}

// An absent value writes no key at all; a present one gets its key even when it holds no bytes.
void putBytes(json::Value& object, const std::string& key, const std::optional<Bytes>& bytes) {
    if (bytes) object[key] = base64::encode(*bytes);
}

// Reads one line as an object of the protocol; every fault becomes a ControlDecodeError with the reason alone.
template <class Record>
Record decodeLine(std::string_view line) {
    json::Value document;
    try {
        document = json::parse(line);
    } catch (const json::SyntaxError& error) {
        throw ControlDecodeError(error.message());
    }
    // Valid JSON such as "[]" or "7" parses without error, so it has to be refused here, before a
    // reader looks for keys in it.
    if (!document.is_object()) throw ControlDecodeError("the message is not a JSON object");
    try {
        // fromJSON runs inside the try because its readers report a missing key or a wrong type by
        // throwing; callers then have one error type to catch.
        return Record::fromJSON(json::Reader(document));
    } catch (const json::DecodeError& error) {
        throw ControlDecodeError(error.describe());
    } catch (const Error& error) {
        // The settings' own checks while reading them (a key the settings do not define, and the like).
        throw ControlDecodeError(error.message());
    }
}

}  // namespace

// Only "op" is always written. The other keys appear when their field is set, so an operation
// alone encodes as {"op":"status"}, for example.
json::Value ControlRequest::toJSON() const {
    json::Value object{{"op", std::string(op.name())}};
    json::putOptional(object, "limit", limit);
    if (settings) object["settings"] = settings->toJSON();
    json::putOptional(object, "printer", printer);
    json::putOptional(object, "query", query);
    json::putOptional(object, "item", item);
    json::putOptional(object, "address", address);
    json::putOptional(object, "fingerprint", fingerprint);
    json::putOptional(object, "remember", remember);
    json::putOptional(object, "job", job);
    putBytes(object, "authorization", authorization);
    return object;
}

ControlRequest ControlRequest::fromJSON(const json::Reader& reader) {
    const json::Reader opReader = reader["op"];
    const auto op = ControlOperation::fromRaw(opReader.string());
    // fail() leaves by throwing, which the next line relies on when it dereferences op.
    if (!op) opReader.fail("names no operation");
    ControlRequest request(*op);
    request.limit = reader.getOptional<int64_t>("limit");
    request.settings = reader.getOptional<ServiceConfiguration>("settings");
    request.printer = reader.getOptional<std::string>("printer");
    request.query = reader.getOptional<std::string>("query");
    request.item = reader.getOptional<std::string>("item");
    request.address = reader.getOptional<std::string>("address");
    request.fingerprint = reader.getOptional<std::string>("fingerprint");
    request.remember = reader.getOptional<bool>("remember");
    request.job = reader.getOptional<int32_t>("job");
    request.authorization = readBytes(reader, "authorization");
    return request;
}

ControlRequest ControlRequest::decode(std::string_view line) { return decodeLine<ControlRequest>(line); }

// A plain success encodes as {"ok":true}; the fields that are not set leave no key.
json::Value ControlResponse::toJSON() const {
    json::Value object{{"ok", ok}};
    json::putOptional(object, "error", error);
    json::putOptional(object, "hello", hello);
    json::putOptional(object, "status", status);
    json::putOptional(object, "printers", printers);
    json::putOptional(object, "jobs", jobs);
    json::putOptional(object, "settings", settings);
    json::putOptional(object, "archive", archive);
    json::putOptional(object, "remoteAccess", remoteAccess);
    json::putOptional(object, "restarting", restarting);
    json::putOptional(object, "released", released);
    json::putOptional(object, "history", history);
    putBytes(object, "thumbnail", thumbnail);
    json::putOptional(object, "jobID", jobID);
    return object;
}

ControlResponse ControlResponse::fromJSON(const json::Reader& reader) {
    // "ok" is the one key an answer must have. Which payload belongs to which operation is not
    // checked here, so the caller has to test the field it expects.
    ControlResponse response(reader.get<bool>("ok"));
    response.error = reader.getOptional<std::string>("error");
    response.hello = reader.getOptional<ControlHello>("hello");
    if (const auto status = reader.optional("status")) {
        // The status is kept as raw JSON, so being an object is all that is checked of it; its own
        // keys are left to whoever reads it.
        if (!status->value().is_object()) status->failWrongType();
        response.status = status->value();
    }
    response.printers = reader.getOptional<PrinterList>("printers");
    response.jobs = reader.getOptional<std::vector<JobSummary>>("jobs");
    response.settings = reader.getOptional<SettingsSnapshot>("settings");
    response.archive = reader.getOptional<ArchiveInfo>("archive");
    response.remoteAccess = reader.getOptional<RemoteAccessInfo>("remoteAccess");
    response.restarting = reader.getOptional<bool>("restarting");
    response.released = reader.getOptional<int64_t>("released");
    if (const auto history = reader.optional("history")) {
        // The list is created before the loop so that an empty array gives a present, empty
        // history, distinct from an answer without one.
        response.history.emplace();
        for (const auto& item : history->elements()) {
            // One element that is not an object fails the whole answer; none is skipped.
            if (!item.value().is_object()) item.failWrongType();
            response.history->push_back(item.value());
        }
    }
    response.thumbnail = readBytes(reader, "thumbnail");
    response.jobID = reader.getOptional<int32_t>("jobID");
    return response;
}

ControlResponse ControlResponse::decode(std::string_view line) { return decodeLine<ControlResponse>(line); }

}  // namespace tarnix
