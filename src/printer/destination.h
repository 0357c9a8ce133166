// What a printer hands to its destination and gets back, and the interfaces destinations adopt. A printer
// holds its destination as a plain Destination and asks it at run time (dynamic_cast) whether it also
// forwards (ForwardingDestination) or holds documents back (HoldingDestination); a destination may do both.
//
// Every call arrives outside the printer's lock and possibly from several threads at once (request threads,
// the printer's delivery queue, the global queue for reprints and releases): implementations guard their own
// shared state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/file_list.h"
#include "common/named_enum.h"
#include "common/shared_bytes.h"
#include "common/written_file.h"
#include "printer/remote_job_status.h"
#include "wire/ipp_message.h"

namespace tarnix {

// One document as the printer hands it over. Build it with designated initializers; declaredFormat and
// clientAddress stay absent when left out.
struct ReceivedDocument {
    int32_t jobID = 0;
    std::string jobName{};
    std::string userName{};
    // The MIME type the client declared; absent when it declared none.
    std::optional<std::string> declaredFormat = std::nullopt;
    // The format the printer settled on: detected, else declared, else "application/octet-stream".
    std::string format{};
    // The document as received, shared with the request (or read back from the spool), never copied.
    SharedBytes data{};
    // When the printer accepted the document, from the printer's clock.
    std::chrono::system_clock::time_point receivedAt{};
    // Position within its job, from 1.
    int64_t documentNumber = 1;
    // The configuration name of the printer that received it.
    std::string printerName{};
    std::optional<std::string> clientAddress = std::nullopt;
    // A delivery of this very document began in an earlier run that stopped before the document left the spool:
    // the destination may already have it, and should not keep it a second time where it can tell.
    bool deliveryInterrupted = false;
    // A file of the giver's holding exactly `data`, when the document was made as one: a destination that saves
    // the document unchanged may copy the file in the kernel instead of writing `data`, which then need never be
    // looked at. The file stays the giver's, who removes it once the delivery returns.
    std::optional<std::filesystem::path> file = std::nullopt;
    // The document's own identity, which stays the same however often it is delivered again after a stop (a
    // recovered document gets a new job number, and its receipt time comes back in whole seconds): a
    // destination that keeps something of the document across a stop names it by this, so that it can tell its
    // own. Empty when the document has none; otherwise only letters, digits and "-" (see isDocumentID).
    std::string documentID{};
    // Where a delivery of this document handed it over before (the job folder a HandingOverDestination made, noted
    // in the spool record before it passed): only that very folder's answer counts as the document's. Absent when
    // it was never handed over, or by a build that did not note it.
    std::optional<FileIdentity> handedOverTo = std::nullopt;
};

// Whether `text` can be a document's identity and so part of a file name: 1 to 64 ASCII letters, digits and "-".
inline bool isDocumentID(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// What a destination did with a document: every file it wrote (none when it handed the document on, held it
// back or passed it to another process) and remarks for people, each a whole sentence ending in a full stop.
// One document a holding destination took in and later saved with others, as its printer knows it: so that the
// printer can name it in its log and find the copy it kept.
struct HeldDocumentRef {
    int32_t jobID = 0;
    // ReceivedDocument::documentID; empty when the document has none.
    std::string documentID{};
    std::chrono::system_clock::time_point receivedAt{};

    bool operator==(const HeldDocumentRef&) const = default;
};

struct Delivery {
    FileList files;
    std::vector<std::string> notes;
    // The documents a holding destination's release saved together (a combined PDF); empty otherwise.
    std::vector<HeldDocumentRef> combined{};
    // The document went to someone who finishes it later and may still fail to save it (a user's login agent):
    // the printer keeps it where it can be delivered again until the destination, a HandingOverDestination,
    // tells how it ended.
    bool handedOver = false;
    // Where it was handed over (the job folder made for it), when the destination can tell: only that very place's
    // answer is the document's.
    std::optional<FileIdentity> handedOverTo = std::nullopt;
    // The document was kept to be saved later as one with the next ones (a combining destination): nothing of it is
    // saved yet, and its save is logged with theirs.
    bool keptToCombine = false;

    bool operator==(const Delivery&) const = default;
};

// What a folder printer saves; stored and exchanged as its raw text.
enum class SaveFormatValue : uint8_t {
    document,  // "document": the document itself, as a PDF where it can be converted
    images,    // "images": photos taken out of the document, or its pages as images
};

// fromRaw takes exactly "document" or "images" (case-sensitive) and nothing else; allCases gives document, images.
class SaveFormat : public NamedEnum<SaveFormat, SaveFormatValue, std::string_view> {
public:
    using NamedEnum::NamedEnum;
    using enum SaveFormatValue;

    static constexpr std::array kCases{
        NamedCase{document, "document"},
        NamedCase{images, "images"},
    };
};

// The object that receives each document a printer accepts and decides what becomes of it.
class Destination {
public:
    virtual ~Destination() = default;

    // Deals with the document before returning. Throws when it was not dealt with as asked; a FollowUpError
    // means it was saved but an action that should have followed failed.
    virtual Delivery deliver(const ReceivedDocument& document) = 0;

    // Attributes of the real printer behind the destination, laid over the printer's own description.
    // Absent (the default) or empty leaves the description as configured.
    virtual std::optional<std::vector<IPPAttribute>> capabilities() { return std::nullopt; }

    // The document formats the destination can take right now; when present and different from the
    // configured list it replaces that list wherever the printer states or checks formats. Default: absent.
    virtual std::optional<std::vector<std::string>> liveDocumentFormats() { return std::nullopt; }

    // The folder the destination saves into, for messages that must say where; absent for the others.
    virtual std::optional<std::filesystem::path> savesTo() const { return std::nullopt; }
};

// Thrown by a forwarding destination whose printer could not be reached at all: the job never got there, and is
// told so, never as refused by the printer.
class PrinterNotReached : public Error {
public:
    using Error::Error;
};

// A destination that hands documents on to another IPP printer and can follow and cancel the job there.
class ForwardingDestination : public virtual Destination {
public:
    // Sends the document as a new job with the job's template attributes (the client's job-attributes
    // group) and returns that job's status; throws when the other side refuses it or cannot be reached.
    virtual RemoteJobStatus forward(const ReceivedDocument& document,
                                    const std::vector<IPPAttribute>& jobAttributes) = 0;

    // The current status of a job handed on earlier; absent when it cannot be told.
    virtual std::optional<RemoteJobStatus> status(int32_t remoteJob) = 0;

    // Asks the other printer to cancel the job; throws when it does not cancel it.
    virtual void cancel(int32_t remoteJob, const std::optional<std::string>& user) = 0;

    // What the job log calls a job forward() returned: where it went under which number.
    virtual ForwardedJobName forwardedJobName(int32_t remoteJob) = 0;

    // Forwards without job attributes and reports nothing: the printer itself calls forward() so that it can
    // follow the job; this serves callers that only deliver. Errors of the forward pass through unchanged.
    Delivery deliver(const ReceivedDocument& document) override {
        forward(document, {});
        return Delivery{};
    }
};

// A destination whose deliveries may end later than deliver() returns (Delivery::handedOver).
class HandingOverDestination : public virtual Destination {
public:
    // How the delivery of a document handed over earlier ended: absent while it is still under way; what was
    // saved once it was; throws as deliver() does when it failed. Does not wait.
    virtual std::optional<Delivery> outcome(const ReceivedDocument& document) = 0;
    // The caller has recorded how the delivery of `document` ended (saved, failed, or saved with an action that
    // failed): what the destination kept so that a delivery of the same document after a stop hears that same end
    // may go now. Until then it stays, however long the caller is away. Never throws.
    virtual void settled(const ReceivedDocument& document) { (void)document; }
};

// A destination that keeps documents back until it is told to let them go (the combining destination).
class HoldingDestination : public virtual Destination {
public:
    // How many documents it holds back now; 0 when none.
    virtual int64_t heldCount() const = 0;

    // Lets every held document go at once and returns what became of them; absent when nothing was held.
    // May throw. The printer calls it on a global queue, outside its lock.
    virtual std::optional<Delivery> release() = 0;
    // The documents of the latest release attempt, saved or not: after a failed one, those that are still held
    // because of it. Empty when the destination does not tell.
    virtual std::vector<HeldDocumentRef> lastAttempt() const { return {}; }
    // Waits for the work the destination runs on its own (a release or a timed combine) and starts no more;
    // before the service restarts in place.
    virtual void waitUntilIdle() {}
};

}  // namespace tarnix
