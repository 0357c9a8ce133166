// The sidecar record beside every spooled or kept document: who sent it, when, in which format, and the job's
// template attributes, so that the document survives a restart and can be listed and reprinted later.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file_list.h"
#include "json/json.h"
#include "printer/destination.h"
#include "printer/job_log.h"
#include "wire/ipp_message.h"

namespace tarnix {

// A sidecar that could not be written; the text names the file and the reason.
class SpoolRecordError : public Error {
public:
    using Error::Error;
};

// Where a spooled document's delivery stands. The record is rewritten (atomically) before each step, and a start
// after any stop acts on this alone, never on what it guesses from the files it finds.
enum class DeliveryStep : uint8_t {
    received,    // spooled; no delivery under way (none began, or the last was stopped in order)
    delivering,  // an attempt is under way; found so at a start, the service died during it
    handedOver,  // passed to someone who finishes it later (handedOverAs names it there); their fate now
    saved,       // the destination has it whole (written lists the files); it only has to leave the spool
    failed,      // its delivery failed (failure says why, written what of it stays); kept to print again
    archived,    // delivered and kept in the archive
};

// The record's text of a step, and back; absent for any other text.
std::string_view deliveryStepName(DeliveryStep step);
std::optional<DeliveryStep> deliveryStepNamed(std::string_view name);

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

    // --- The delivery's state (key "delivery" and those below, written only when set) ---
    // Absent in records written before there was one: read as deliveryFailed and deliveryAttempts say (see
    // step()). Every new step is written here, and the two old keys are then left out.
    std::optional<DeliveryStep> delivery = std::nullopt;
    // Deliveries of it begun, counted before each begins.
    std::optional<int64_t> attempt = std::nullopt;
    // Unclean deaths of the service while this document was the only delivery in flight, and ends of the render
    // helper while its work was all the helper held. At two it is kept as failed instead of being delivered (and
    // dying) again.
    std::optional<int64_t> interruptions = std::nullopt;
    // While delivering: no other delivery was in flight in the service since this one began, so a death of
    // the service now is laid at this document's door.
    std::optional<bool> deliveredAlone = std::nullopt;
    // The service died while this was one of several deliveries in flight: its next delivery runs with no
    // other beside it, so that the guilty one is told from the innocent.
    std::optional<bool> deliverAlone = std::nullopt;
    // The render helper ended while it held this document's work: until it is delivered, its work goes to the
    // helper of such documents, one at a time (SuspectDrawing), so that an end there is known to be its own.
    std::optional<bool> drawAlone = std::nullopt;
    // The identity under which it was handed over (handedOver).
    std::optional<std::string> handedOverAs = std::nullopt;
    // The place it was handed over in ("DEVICE:INODE" of the job folder the destination made, FileIdentity::text),
    // written before it passes: only that very folder's answer is taken, whatever else is put under its name.
    std::optional<std::string> handedOverTo = std::nullopt;
    // Why its delivery failed (failed).
    std::optional<std::string> failure = std::nullopt;
    // Files the destination wrote for it: all of them once saved; those that stay after a failure. A save of
    // many files (page images) is not held in memory: the sidecar lists them, and a record read from a sidecar
    // listing more than kWrittenHeld leaves `written` empty and names that sidecar in writtenIn (which is no
    // part of the JSON); writing the record, with `written` empty, copies the list from there a piece at a time.
    std::vector<std::string> written{};
    std::optional<std::filesystem::path> writtenIn = std::nullopt;
    static constexpr size_t kWrittenHeld = 64;
    // The document's next location while it moves (into the archive, or to its new name at a start): written
    // before the move, so that a start finding the record without its document finishes the move instead of
    // taking the record for an orphan.
    std::optional<std::string> movingTo = std::nullopt;

    // The step, for old records too: deliveryFailed means failed; N deliveryAttempts mean delivering, N-1
    // interruptions, delivered alone (the old count took every begun delivery for one the service died in);
    // else received.
    DeliveryStep step() const;
    // Moves an old record to the keys above (step() unchanged) and drops deliveryAttempts.
    void upgrade();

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
    // The record in the sidecar file `path`, read a piece at a time (see writtenIn); absent as for readBeside.
    static std::optional<SpoolRecord> readFile(const std::filesystem::path& path);

    // Writes the sidecar beside the document atomically: a temporary file in the same folder, then renamed
    // over the sidecar, so readers see the old record or the new one, never part of one. Throws
    // SpoolRecordError when the file cannot be written.
    void writeBeside(const std::filesystem::path& document) const;
    // The same, with `files` as the written list, written one at a time as the file is (`written` and
    // writtenIn are not looked at).
    void writeBeside(const std::filesystem::path& document, const FileList& files) const;

    // The written list of the record in `sidecar`, one file at a time to `each` (which answers false to stop);
    // false when the file cannot be read or is no record with a list of text.
    static bool forEachWritten(const std::filesystem::path& sidecar, const std::function<bool(std::string)>& each);

    // Writes the sidecar as writeBeside does, but never replaces one: false (and nothing written) when the
    // sidecar's name is taken. Throws SpoolRecordError when the file cannot be written.
    bool placeBeside(const std::filesystem::path& document) const;

    // Whether a file name is one of the temporary files the two writers above use ("." + the sidecar's name
    // + "." + a unique ending); one that stays was left by a crash part-way through a write.
    static bool isTemporaryName(std::string_view fileName);

    // Moves a document into `folder` as `name`, or as its first " (n)" variant where neither it nor its sidecar's
    // name is taken, with its sidecar after it, so that no stop splits them: the record, when there is one, is
    // first rewritten beside the document with movingTo naming the new place, and a start that finds it without
    // its document finishes the move (finishMove). Returns where the document is now. Throws
    // std::filesystem::filesystem_error or SpoolRecordError when the document was not moved; it stays as it was.
    static std::filesystem::path moveWithRecord(const std::filesystem::path& document, std::optional<SpoolRecord> record,
                                                const std::filesystem::path& folder, const std::string& name);

    // A sidecar found without its document: when its movingTo names a document that lies there without a sidecar,
    // the sidecar joins it and true is returned. False, and nothing changed, otherwise.
    static bool finishMove(const std::filesystem::path& sidecar);

    bool operator==(const SpoolRecord&) const = default;

private:
    // Writes the record, its written list from `files` when given, else from `written`, else from writtenIn.
    bool write(const std::filesystem::path& target, bool replace, const FileList* files = nullptr) const;
    // The record without its written list.
    json::Value withoutList() const;
};

}  // namespace tarnix
