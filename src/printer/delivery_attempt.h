// One delivery attempt of a document, as the service and the document's spool record see it.
//
// Every attempt in flight is known process-wide, so that a start after a crash can tell the document the service
// died delivering from those that merely were in flight beside it: a record says "delivered alone" only while no
// other delivery was in flight since its own began. A document found so after a death counts one interruption; all
// the others are delivered again one at a time (deliverAlone), which gives each its own verdict.
//
// An end of the render helper is told apart by what the helper held: it counts against a document whose work was
// all the helper held then. Every document whose work it cut is a suspect and is delivered again at once, beside
// everything else, its work drawn in the suspects' own helper, one suspect at a time (drawAlone, SuspectDrawing).
//
// Each step is written to the record before it is taken: delivering (attempt N) before the destination is
// called, handed over once someone else finishes it, saved with its files once the destination has it whole.
// Each file the destination is about to name is noted in the attempt's journal beside the spool file first, so
// that an attempt cut short by a failure, a stop or a crash removes exactly what it wrote (whole or nothing).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/delivery_progress.h"
#include "common/file_descriptor.h"
#include "common/file_list.h"
#include "printer/spool_record.h"

namespace tarnix {

class DeliveryAttempt final : public DeliveryProgress {
public:
    // Begins an attempt: waits, when the record asks to be delivered alone, until no other delivery is in flight
    // (and any other waits while it runs), then writes the record as delivering. `file` is the spool file (absent
    // for a document delivered straight from its request, which is only counted among those in flight).
    DeliveryAttempt(std::optional<std::filesystem::path> file, std::optional<SpoolRecord> record);
    ~DeliveryAttempt() override;
    DeliveryAttempt(const DeliveryAttempt&) = delete;
    DeliveryAttempt& operator=(const DeliveryAttempt&) = delete;

    // False when an orderly stop began before the attempt could: nothing was written, and the document stays.
    bool began() const { return began_; }

    void placing(const std::filesystem::path& target, const struct stat& folder, const struct stat& file) override;
    // Notes the place in the record (handedOverTo) before the document passes; throws when it cannot be written.
    void handingOver(const FileIdentity& place) override;
    void handedOver() override;
    // The place noted by handingOver (or by an earlier start, in the record given); absent when none was.
    std::optional<FileIdentity> handedOverTo() const;

    // For tests of a stop in the middle of a save: called with the job's name, without a lock held, before each
    // file of a spooled attempt is noted (so before it gets its name). None unless set.
    using PlacingHook = std::function<void(const std::string& jobName)>;
    static void setPlacingHook(PlacingHook hook);
    bool wasHandedOver() const;

    // The destination has it whole: the record says saved with `files`, and the journal goes.
    void saved(const FileList& files);
    // The destination took it to finish later: the record says so, with the document's identity.
    void handedOverAs(const std::string& identity);
    // The attempt failed: what it wrote is removed; the record says failed, why, and what of it stays (returned).
    std::vector<std::filesystem::path> failed(const std::string& reason);
    // The attempt was cut by an orderly stop: what it wrote is removed, and the record says received again, so
    // that the next start delivers it as if this attempt had never begun.
    void stopped();

    // Whether the attempt's work goes to the suspects' helper (the record says drawAlone): mark its thread so with
    // a SuspectDrawing::Scope.
    bool drawAlone() const;

    // The helper that did the attempt's work ended under it (HelperStopped): what the attempt wrote is removed,
    // and the record says received again, its work to be drawn alone from now on. The end counts as an
    // interruption of this document only when, by `alone`, its work was all the helper held then. Returns the
    // interruptions counted so far (of a document without a spool file too, whose record is only the caller's).
    int64_t cutShort(bool alone);

    // An orderly stop begins: every attempt in flight that was not handed over has its record say received
    // again now (its journal stays for the next start), should the process end before it ends itself.
    static void stopAll();
    // Waits up to `limit` for the attempts in flight to end; true when none is left.
    static bool waitUntilNoneInFlight(std::chrono::milliseconds limit);

    // Removes the files the journal beside a spool file names, each only while it is still the very file the
    // attempt wrote (same folder; a plain file of the same device, inode, size and modification time), then the
    // journal. Returns the files it
    // names that stay (could not be removed). Never throws.
    static std::vector<std::filesystem::path> removeWritten(const std::filesystem::path& spoolFile);

private:
    friend struct AttemptRegistry;
    // Writes the record as it stands; false when it could not be.
    bool writeRecord();

    const std::optional<std::filesystem::path> file_;
    // Guards record_, journal_, handedOver_ and stopMarked_; never held while the registry's lock is taken.
    mutable std::mutex lock_;
    std::optional<SpoolRecord> record_;
    FileDescriptor journal_;
    bool handedOver_ = false;
    bool began_ = false;
    bool deliverAlone_ = false;
    // Whether this attempt holds the registry's one place for a delivery alone; guarded by the registry's lock.
    bool runsAlone_ = false;
};

}  // namespace tarnix
