// The outbox through which the system service hands each user's documents to that user's login agent: its
// folder layout, the ticket and result records, the preparation of a user's folder and the heartbeat rule.
//
// On disk, below the service's "outbox" folder (ROOT, mode 0711, the service account's):
//   ROOT/OWNER                  one folder per user, 0700, with an ACL letting the user (and the service
//                               account) in, inherited by everything made inside it
//   ROOT/OWNER/.agent           the agent's heartbeat; only its modification time counts
//   ROOT/OWNER/printers.json    the owner's own printers as the service runs them (names and folders), which
//                               the agent reads in place of the settings, kept to the service
//   ROOT/OWNER/NAME.partial     a job being filled by the service, which the agent leaves alone
//   ROOT/OWNER/NAME             a job handed over: the saved files and ticket.json, which the owner may read
//                               but not change (made 0644, so the inherited ACL's mask gives the owner r--);
//                               the printer notes the folder's device and inode before it takes this name
//   ROOT/OWNER/NAME/result.json the agent's answer, which stays until the service has recorded it (a job the
//                               service follows by the document's identity) or for a while (any other)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "json/json_reader.h"
#include "settings/virtual_printer_spec.h"

namespace tarnix {

namespace Outbox {

using Clock = std::chrono::system_clock;

inline constexpr const char* heartbeatName = ".agent";
inline constexpr const char* ticketName = "ticket.json";
inline constexpr const char* resultName = "result.json";
inline constexpr const char* printersName = "printers.json";
// An agent whose heartbeat is younger than this is taken to be running: it writes one every second, but a long
// job (text recognition, a follow-up with a long time-out) holds it back.
inline constexpr double heartbeatFreshness = 15;

// What the service hands over with a job: ticket.json.
struct Ticket {
    Clock::time_point createdAt{};
    // Names (single path components) of the saved files in the job folder, in the order they were saved.
    std::vector<std::string> files;
    // The size in bytes of each of `files`, in the same order: the agent copies no more of a file than this.
    std::vector<uint64_t> fileSizes;
    int32_t jobID = 0;
    std::string jobName;
    // The printer's whole settings entry, its owner always filled in.
    VirtualPrinterSpec printer;
    int64_t version = 1;
    // The document's identity, when the service comes back for the answer however long it is away: it removes
    // the job folder itself once it has recorded the answer, so the agent never ages such a job out. Absent for
    // a document the service does not follow after it stops waiting.
    std::optional<std::string> documentID = std::nullopt;

    static Ticket fromJSON(const json::Reader& reader);
    json::Value toJSON() const;
    bool operator==(const Ticket&) const = default;
};

// What the agent answers: result.json.
struct Result {
    std::optional<std::string> error;
    // Absolute paths of the files where the agent put them.
    std::vector<std::string> files;
    // The size in bytes of each of `files` as the agent left it, in the same order, once every file was in place;
    // the service checks the files against them before it records the save. Absent from agents that did not
    // write it, and after a failed save.
    std::optional<std::vector<uint64_t>> fileSizes = std::nullopt;
    Clock::time_point finishedAt{};
    std::vector<std::string> notes;

    static Result fromJSON(const json::Reader& reader);
    json::Value toJSON() const;
    bool operator==(const Result&) const = default;
};

// What the service tells an owner's agent of that owner's printers: printers.json. Only what the agent needs to
// know which folders outside the home it may save into; never anything of other owners or of the service.
struct OwnPrinters {
    struct Printer {
        std::string name;
        // As the settings name it, "~" not expanded; absent for the default folder.
        std::optional<std::string> folder;
        bool operator==(const Printer&) const = default;
    };
    std::vector<Printer> printers;
    int64_t version = 1;

    static OwnPrinters fromJSON(const json::Reader& reader);
    json::Value toJSON() const;
    bool operator==(const OwnPrinters&) const = default;
};

// Replaces printers.json in the owner's outbox `outbox` (which the owner can write: through descriptors, the
// file written under a hidden name and renamed over whatever stands there). Throws the file error.
void writeOwnPrinters(const std::filesystem::path& outbox, const OwnPrinters& printers);
// printers.json of the open outbox `outbox` when it is a regular file of `service` of a readable size and decodes;
// absent otherwise.
std::optional<OwnPrinters> readOwnPrinters(int outbox, uid_t service);

// Tickets and results as written to disk: pretty, keys sorted, "/" plain, a final line feed.
std::string encode(const json::Value& value);
// Decodes a ticket or result; throws json::SyntaxError or json::DecodeError.
template <class Record>
Record decode(std::string_view text) {
    const json::Value value = json::parseDocument(text);
    return json::Reader(value).as<Record>();
}

// Makes ROOT (0711) and ROOT/OWNER (0700 when made) and, unless the service itself runs as OWNER, gives OWNER and
// the service's own account read, write and search rights on ROOT/OWNER through an access ACL and a default
// ACL, so that every file and folder made inside later inherits them whatever the creation mask. Throws
// FollowUpError::couldNot("let OWNER into PATH", reason) when the ACL cannot be set (a file system without
// ACLs), OutboxError when OWNER is no account here, and the file system's error when a folder cannot be made.
std::filesystem::path prepare(const std::filesystem::path& root, const std::string& owner);

// now minus the modification time of the heartbeat in `outbox`, in seconds (negative for a time in the future);
// absent when there is no heartbeat.
std::optional<double> heartbeatAge(const std::filesystem::path& outbox, Clock::time_point now);
bool agentIsRunning(const std::filesystem::path& outbox, Clock::time_point now);

// The jobs waiting in `outbox`: folders named "job-..." that are not ".partial" and hold no result yet.
int64_t waitingJobs(const std::filesystem::path& outbox);

// Whether `name` is one plain component of a path: not empty, no "/" and no NUL, not "." or "..".
bool isPlainName(std::string_view name);

// Whether `name` can be a file the service's saving made, and so one the agent may create in a user's folder: a
// plain name that does not begin with a dot, holds no control character, and ends in an extension the saving
// writes (".pdf", ".jpg", ".png", or the formats kept as they arrived: ".urf", ".pwg", ".bin"), in lower case
// as it writes them. Its " (n)", " - part N" and " - page NN" forms come before the extension and pass with it.
bool isSavedFileName(std::string_view name);

// Whether the agent saves its own copy of the job's file `name` with a searchable text layer for `printer` (a PDF of
// a printer that asks for searchable text and saves documents, not images nor to Photos): that copy's size is the
// agent's, where every other file is saved as the service handed it over, byte for byte.
bool addsTextLayer(const VirtualPrinterSpec& printer, std::string_view name);

}  // namespace Outbox

// The agent could not save a job's files into the printer's folder, so nothing or not everything was saved:
// unlike a FollowUpError (saved, then an action failed) the document was not kept, and its printer says so.
class OutboxError : public Error {
public:
    using Error::Error;
};

}  // namespace tarnix
