// The sidecar record beside every spooled or kept document: who sent it, when, in which format, and the job's
// template attributes, so that the document survives a restart and can be listed and reprinted later.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "printer/destination.h"
#include "printer/job_log.h"
#include "wire/ipp_message.h"

namespace tarnix {

// A sidecar that could not be written; the text names the file and the reason.
class SpoolRecordError : public Error {
public:
    using Error::Error;
};

// One sidecar as a value. Its JSON keys are the field names; absent optionals are left out of the file.
struct SpoolRecord {
    // Format version; anything is accepted when reading.
    int64_t version = 1;
    // Configuration name of the printer that received the document.
    std::string printer{};
    int32_t jobID = 0;
    std::string jobName{};
    std::string userName{};
    // The MIME type the client declared, as received.
    std::optional<std::string> declaredFormat = std::nullopt;
    // The MIME type the service settled on.
    std::string format{};
    // Stored with whole seconds.
    std::chrono::system_clock::time_point receivedAt{};
    // Position within the job, from 1.
    int64_t documentNumber = 1;
    // Base64 of an IPP message whose job-attributes group holds the job's template attributes.
    std::string templateAttributes{};
    // Absent when the request carried an empty address.
    std::optional<std::string> remoteAddress = std::nullopt;
    std::optional<std::string> userAgent = std::nullopt;
    // True when spooled on a printer that holds its jobs; false is never written, so keep it absent instead.
    std::optional<bool> held = std::nullopt;
    // True for a document kept because its delivery failed: it stays whatever the days to keep, until it is
    // printed again or the archive is emptied by hand. False is never written either.
    std::optional<bool> deliveryFailed = std::nullopt;
    // How many deliveries of this spooled document have begun, each counted before it begins; absent before
    // the first. A document still in the spool after two is one whose deliveries the service did not survive.
    std::optional<int64_t> deliveryAttempts = std::nullopt;
    // The document's identity (ReceivedDocument::documentID), made once when it is spooled and kept by every
    // start that delivers it again; absent in records written before there was one, and left out when not
    // letters, digits and "-".
    std::optional<std::string> documentID = std::nullopt;

    SpoolRecord() = default;

    // The record of one received document: version 1, the document's facts, the printer name, the template
    // attributes in the job's order, the context's address (absent when empty) and user agent; held absent.
    SpoolRecord(std::string printer, const ReceivedDocument& document,
                const std::vector<IPPAttribute>& templateAttributes, const RequestContext& context);

    // The attributes of the first job-attributes group of templateAttributes; empty when the text is not
    // Base64, does not decode as an IPP message, or has no such group. Never throws.
    std::vector<IPPAttribute> attributes() const;

    // The record as the sidecar file holds it: pretty-printed JSON, keys sorted, "/" not escaped, receivedAt
    // as "2025-03-01T09:30:00Z". Text that is not UTF-8 is written with U+FFFD in place of the bad bytes.
    std::string json() const;

    // A new identity for a document received at `receivedAt`: its receipt time in milliseconds (15 digits, so
    // that identities sort by arrival) and twelve random hexadecimal digits.
    static std::string newDocumentID(std::chrono::system_clock::time_point receivedAt);

    // Reads what json() writes. The keys version, printer, jobID, jobName, userName, format, receivedAt,
    // documentNumber and templateAttributes are required, each of its type, receivedAt in the form json()
    // writes with a year from 1678 to 2261, which the clock holds; optional keys may be missing; unknown keys
    // are ignored. Absent for anything else.
    static std::optional<SpoolRecord> fromJSON(std::string_view text);

    // The sidecar's location: the document's full file name with ".json" appended, in the same folder.
    static std::filesystem::path sidecar(const std::filesystem::path& document);

    // The record beside the document; absent when the sidecar is missing, unreadable or not a record.
    static std::optional<SpoolRecord> readBeside(const std::filesystem::path& document);

    // Writes the sidecar beside the document atomically: a temporary file in the same folder, then renamed
    // over the sidecar, so readers see the old record or the new one, never part of one. Throws
    // SpoolRecordError when the file cannot be written.
    void writeBeside(const std::filesystem::path& document) const;

    // Writes the sidecar as writeBeside does, but never replaces one: false (and nothing written) when the
    // sidecar's name is taken. Throws SpoolRecordError when the file cannot be written.
    bool placeBeside(const std::filesystem::path& document) const;

    // Whether a file name is one of the temporary files the two writers above use ("." + the sidecar's name
    // + "." + a unique ending); one that stays was left by a crash part-way through a write.
    static bool isTemporaryName(std::string_view fileName);

    bool operator==(const SpoolRecord&) const = default;

private:
    bool write(const std::filesystem::path& target, bool replace) const;
};

}  // namespace tarnix
