// One printer the service offers, virtual or shared: it answers the HTTP and IPP requests sent to its resource
// path, keeps its jobs in memory and hands every document it accepts to its destination.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/serial_queue.h"
#include "printer/destination.h"
#include "printer/spool_files.h"
#include "printer/held_job.h"
#include "printer/job.h"
#include "printer/job_log.h"
#include "printer/printer_attributes.h"
#include "printer/printer_configuration.h"
#include "printer/printer_description.h"
#include "printer/remote_job_watch.h"
#include "wire/http_message.h"
#include "wire/ipp_message.h"

namespace tarnix {

struct SpoolRecord;

// Shared by every connection thread; always held by std::shared_ptr, because queued deliveries keep the
// printer alive until they have run. Locking: one lock per printer (see lock_); destinations, files and the
// job log are only ever used without it.
class VirtualPrinter final : public std::enable_shared_from_this<VirtualPrinter> {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Clock = std::function<TimePoint()>;

    static constexpr int64_t kDefaultJobHistoryLimit = 200;
    // Seconds an open multi-document job may wait for its next document.
    static constexpr int64_t kDefaultMultipleOperationTimeout = 60;
    // Jobs listed on the status page, newest first.
    static constexpr size_t kStatusPageJobs = 20;
    // client-error-not-authorized, which the code tables do not name.
    static constexpr uint16_t kNotAuthorized = 0x0403;

    // A spooled document waiting to be released. Its bytes stay in the spool file; `document.data` is empty.
    struct HeldDocument {
        ReceivedDocument document;
        // The same object as in the job table.
        std::shared_ptr<Job> job;
        RequestContext context;
        // The spool file; its sidecar lies beside it.
        std::filesystem::path file;
        // Tells other printers of this process that the file is this printer's (see SpoolFiles::Claim).
        std::shared_ptr<SpoolFiles::Claim> claim = nullptr;
    };

    // Everything a printer is told once, when it is made: CUPS sharing rebuilds printers while requests run,
    // so nothing here may change while another thread can reach the printer.
    // Counts a PDF's pages outside the service (the render helper): a phone's document is never parsed here.
    // Absent when they cannot be told; never throws.
    using PDFPageCounter = std::function<std::optional<int64_t>(std::span<const uint8_t> pdf)>;

    struct Options {
        // Host and port for requests without a Host header; "localhost:" and the configured port when absent.
        std::optional<std::string> fallbackHostAndPort = std::nullopt;
        // Normally JobNumbers::shared(); without one the printer numbers its own jobs from `firstJobID`.
        std::shared_ptr<JobNumbers> jobNumbers = nullptr;
        int32_t firstJobID = 1;
        // Without a spool folder every document is delivered inside its request.
        std::optional<std::filesystem::path> spool = std::nullopt;
        // Where delivered spool files are kept; absent means they are deleted.
        std::optional<std::filesystem::path> archive = std::nullopt;
        // Where a document whose delivery failed is kept, for printing again, when there is no archive; with
        // neither, it is deleted.
        std::optional<std::filesystem::path> failedArchive = std::nullopt;
        // Every spooled document waits until it is released.
        bool holdJobs = false;
        // How many jobs the table keeps before it drops its oldest finished ones.
        int64_t jobHistoryLimit = kDefaultJobHistoryLimit;
        // Seconds after which an idle open job is closed.
        int64_t multipleOperationTimeout = kDefaultMultipleOperationTimeout;
        // The system clock when empty.
        Clock clock = nullptr;
        // Asks about the printer's forwarded jobs in the background until they end. Without one a forwarding
        // printer makes a watch of its own that runs no rounds (most tests): its jobs are then asked about only
        // when a view shows them, and still never on the view's thread.
        std::shared_ptr<RemoteJobWatch> watch = nullptr;
        // Counts the pages of each PDF saved, for the job's impressions; without one they go uncounted.
        PDFPageCounter countPDFPages = nullptr;
    };

    VirtualPrinter(PrinterConfiguration config, std::shared_ptr<Destination> destination,
                   std::shared_ptr<JobLog> log, Options options);

    VirtualPrinter(const VirtualPrinter&) = delete;
    VirtualPrinter& operator=(const VirtualPrinter&) = delete;

    // The first job number of a run: whole seconds since 2025-01-01T00:00:00Z, from 1 to 2147483647.
    static int32_t jobIDSeed(TimePoint now);

    const PrinterConfiguration& config() const { return config_; }
    const std::shared_ptr<Destination>& destination() const { return destination_; }
    const std::shared_ptr<JobLog>& log() const { return log_; }
    TimePoint startTime() const { return startTime_; }
    const std::optional<std::filesystem::path>& spool() const { return spool_; }

    const std::string& fallbackHostAndPort() const { return fallbackHostAndPort_; }
    const std::optional<std::filesystem::path>& archive() const { return archive_; }
    bool holdJobs() const { return holdJobs_; }
    int64_t jobHistoryLimit() const { return jobHistoryLimit_; }
    int64_t multipleOperationTimeout() const { return multipleOperationTimeout_; }

    // How busy the printer is, for the status file.
    struct Activity {
        // Jobs not yet canceled, aborted or completed.
        int64_t activeJobs = 0;
        // Documents of every job still waiting to be delivered or dropped: spooled, held or queued.
        int64_t pendingDocuments = 0;
        // When the newest job was made; absent when there is none.
        std::optional<TimePoint> lastJobAt;

        bool operator==(const Activity&) const = default;
    };

    // The service is about to restart: new jobs are refused as busy. Set once, by the daemon.
    bool isDraining() const;
    void setDraining(bool draining);

    // --- State for the rest of the service ---
    // Each returns a copy of what it reads and changes no job.

    Activity activity() const;

    // The printer's IPP description as a client of this computer, addressing the fallback host and port
    // without TLS, gets it. Calls the destination, outside the lock.
    std::vector<IPPAttribute> currentAttributes() const;

    // Copies of the newest jobs still in the table, newest first, at most `limit` (none below 1).
    std::vector<Job> recentJobs(int64_t limit) const;

    // --- Forwarded jobs ---
    // A forwarded job ends only when its destination is asked how it stands, and only the watch asks, on threads
    // of its own, one ask at a time per printer. What shows jobs (the status page, Get-Job-Attributes, Get-Jobs,
    // the control channel, the status record) shows what is known and hands the unfinished jobs it shows to the
    // watch when they were not asked about within RemotePolling::kShownFreshness: their news shows the next time.
    // No view waits on a printer or CUPS, which may take a connection and never answer.

    // Hands the unfinished forwarded jobs among the newest `newest` (all when absent) not asked about lately to
    // the watch, unless an ask of this printer is under way, and returns at once.
    void refreshRemoteJobsInBackground(std::optional<int64_t> newest = std::nullopt);
    // The watch's side: the unfinished forwarded jobs among the newest `newest` (all when absent) not asked about
    // within `every`, newest first, each marked as being asked; none while an ask of this printer is under way.
    // When some are handed out an ask is under way, which askRemote() or forgetRemoteAsk() must end.
    std::vector<std::shared_ptr<Job>> takeDueRemoteJobs(std::chrono::steady_clock::duration every,
                                                        std::optional<int64_t> newest = std::nullopt);
    // Asks the destination about each of the jobs in turn, on the caller's thread, while `goOn` (when given)
    // says so before each, then ends the ask.
    void askRemote(const std::vector<std::shared_ptr<Job>>& jobs, const std::function<bool()>& goOn = {});
    // Ends the ask without asking.
    void forgetRemoteAsk(const std::vector<std::shared_ptr<Job>>& jobs);

    // --- Recovery and reprint ---

    // Brings back what an earlier run left in the spool folder, by the step each record names: a document whose
    // delivery had ended (saved, failed) only finishes leaving the spool; every other one becomes a new job that
    // is queued for delivery (alone, after a death with several in flight), held again when its sidecar says it
    // was held, or, handed over, waits for checkHandedOver(); one the service died delivering alone twice is
    // kept as a failed save instead. What a cut attempt wrote is removed first, and a move a stop parted from its
    // record is finished. In the order of the file names. The bytes are read when each document's turn comes,
    // never here. Returns how many documents came back; 0 without a spool folder. Files of jobs this printer
    // already has are left alone.
    int64_t recoverSpool();

    // Prints a kept document again as a new one-document job; returns the new job's id at once. The document
    // is spooled and delivered, or held, in the background; failures show in the job and the log.
    int32_t reprint(Bytes data, const SpoolRecord& record, const std::string& from);

    // --- Requests ---

    // Answers one HTTP request routed to this printer: IPP over POST, the status page over GET and HEAD.
    // Never throws; every failure is an answer.
    HTTPResponse respond(const HTTPRequest& request, const std::string& remoteAddress);

    // The request's operation and job attributes as the job log keeps them: name to the values' debug texts
    // joined by ",". Secrets (names ending in "password") are written as "<redacted>".
    static std::map<std::string, std::string> loggableAttributes(const IPPMessage& message);

    // The configuration with the document formats the destination takes right now. Calls the destination.
    PrinterConfiguration currentConfig() const;

    // --- The job table ---

    // Makes and registers a job from a Print-Job or Create-Job request; the job belongs to the client of
    // `context` (its address and the user who gave the printing password).
    std::shared_ptr<Job> newJob(const IPPMessage& request, const RequestContext& context = {});

    // The job a request names by job-id, else by the number at the end of its job-uri; absent when none.
    std::shared_ptr<Job> findJob(const IPPMessage& request) const;

    // Closes open jobs that waited longer than multipleOperationTimeout for their next document. Runs for
    // every IPP request that passes the version and request-id checks; there is no timer.
    void expireStaleJobs();

    // Puts the job into a final state in one step; a job already final is left as it is.
    void finish(const std::shared_ptr<Job>& job, IPPJobState state,
                const std::optional<std::string>& message = std::nullopt);

    // Whole seconds since the printer started (at least 1), or no-value for an absent time.
    IPPValue seconds(const std::optional<TimePoint>& time) const;

    // job-id, job-uri, job-state, job-state-message and job-state-reasons as a client is shown them.
    std::vector<IPPAttribute> jobStatusAttributes(const Job& job, const RequestContext& context) const;

    // The full description of a job for Get-Job-Attributes and Get-Jobs.
    std::vector<IPPAttribute> jobAttributes(const Job& job, const RequestContext& context) const;

    // How many jobs the table holds now.
    size_t jobCount() const;

    // --- Delivery ---

    // The message of a forwarded job that ended at the other printer, which told no message of its own.
    static constexpr const char* kPrintedMessage = "Printed.";
    static constexpr const char* kCanceledThereMessage = "Canceled at the printer.";
    static constexpr const char* kAbortedThereMessage = "The printer stopped the job before it was done.";

    // Records a remote job's status (when given) and sets the job from all its remote jobs, in one step.
    void apply(const std::optional<RemoteJobStatus>& status, const std::shared_ptr<Job>& job);

    // Pages of a PDF (counted by `countPDF`, when there is one), JPEG or Apple raster document (from its header);
    // absent when they cannot be told.
    static std::optional<int64_t> pageCount(const ReceivedDocument& document, const PDFPageCounter& countPDF);

    // Runs as each spooled document's delivery begins, once the attempt is recorded: the tests of the real
    // executable stop the service there. Set before any printer exists; none by default.
    using DeliveryStartHook = std::function<void(const ReceivedDocument&)>;
    static void setDeliveryStartHook(DeliveryStartHook hook);

    // Returns once every delivery queued before the call has run. Never from a delivery task.
    void waitForDeliveries();
    // The message of the failed save, while no save has succeeded since; absent when saving works.
    std::optional<std::string> deliveryProblem() const;
    // The printer-state-reasons keyword shown while saving fails.
    static constexpr const char* kDeliveryProblemReason = "other-warning";
    // Waits for what the destination runs on its own queue (a combine the timer or a release started) and
    // has it start no more; after waitForDeliveries, before a restart.
    void waitForDestination();

    // --- Held documents ---

    // Releases the held documents of one job (every job when absent) to the delivery queue; returns how many
    // distinct jobs were released.
    int64_t releaseHeldJobs(std::optional<int32_t> jobID);

    // Releases every held document and starts the release of a holding destination; returns released jobs
    // plus the documents the destination held. `done`, when given, is called once: when the destination's
    // release is logged, with the failure's finished text when it failed, else (or at once, when the destination
    // held nothing) with nothing.
    int64_t releaseHeld(std::function<void(const std::optional<std::string>&)> done = {});

    // Cancels a held job from this computer and deletes its held documents; false when nothing of that job
    // is held.
    bool cancelHeldJob(int32_t id, const std::string& user);

    // Takes over every held document of the printer this one replaces. The files stay where they are.
    void adoptHeld(VirtualPrinter& old);

    // Documents a holding destination keeps back now; absent when the destination does not hold.
    std::optional<int64_t> heldCount() const;
    // Distinct jobs among the held documents.
    int64_t heldJobCount() const;
    // One entry per held job, in hold order, with the receive time of its first held document.
    std::vector<HeldJob> heldJobs() const;

    // Asks the destination how each document it took over to finish later (Delivery::handedOver) ended, and
    // settles those that did: a save leaves the spool like any other delivery and is logged; a failed save is
    // kept where it can be printed again (marked failed in the history), fails its job, becomes the printer's
    // problem until a save succeeds, and is logged as failed. Returns how many are still out. Never throws.
    size_t checkHandedOver();

    // Logs the outcome of a holding destination's release: `error` when it failed, else what it delivered
    // (nothing logged when it held nothing). `automatic` for the destination's own timed release. A failure
    // becomes the printer's problem (its state says so) until a release saves; a delivery handed on to be
    // finished later changes neither. Returns the failure's text as logged, absent when it did not fail.
    std::optional<std::string> logRelease(const std::optional<Delivery>& delivery, const std::exception_ptr& error,
                                          bool automatic);

private:
    // Reaches the internal steps, for tests only.
    friend class VirtualPrinterTestPeer;

    // The document line of a held document: its job, format, size (from its spool file), client.
    JobLogEntry heldEntry(std::string operation, std::string status, const HeldDocument& held) const;
    // Marks the kept copies (in the archive) of documents a holding destination could not save as failed, with
    // `failure` as the reason, so that the history shows them so; with no failure, takes such a mark away again
    // once a later release saved them. Copies not found, or not kept, are passed over. Never throws.
    void markKeptCopies(const std::vector<HeldDocumentRef>& documents, const std::optional<std::string>& failure);

    // Answers one decoded IPP request and writes its job-log entry.
    IPPMessage handle(const IPPMessage& message, const SharedBytes& document, const RequestContext& context);

    // "ipp(s)://<host and port>/<resource path>/<id>".
    std::string jobURI(const Job& job, const RequestContext& context) const;

    // Accepts one document of the job: numbers it, settles its format, and delivers it here (without a spool
    // folder), queues it, or holds it. False when the job was already final, spooling failed, or the delivery
    // done here failed; the job's stateMessage then says why.
    bool deliver(const SharedBytes& data, const std::shared_ptr<Job>& job, const std::optional<std::string>& declaredFormat,
                 const RequestContext& context);

    // Hands one document (with its bytes) to the destination and records the outcome in the job and the log;
    // the spool file, when there is one, is archived or deleted afterwards. True when the destination took it.
    bool process(const ReceivedDocument& document, const std::shared_ptr<Job>& job, const RequestContext& context,
                 const std::optional<std::filesystem::path>& spoolFile);

    // Moves a spool file and its sidecar into the archive's day folder (keep, with an archive), else deletes
    // both. A name taken in the day folder gets " (2)", " (3)", ... before its extension; nothing is replaced.
    void release(const std::filesystem::path& file, bool keep, TimePoint receivedAt);
    // Keeps a spool file whose delivery failed where reprint finds it (the archive, else the failed-document
    // folder); deletes it when the printer has neither. Returns where it went.
    // `reason`, when given, is written into its record as why its delivery failed.
    std::optional<std::filesystem::path> keepFailed(const std::filesystem::path& file, TimePoint receivedAt,
                                                    const std::optional<std::string>& reason = std::nullopt);


    // Ends the job once all its documents are in and none is pending.
    void settle(const std::shared_ptr<Job>& job);

    // Asks a forwarding destination for the current state of each unfinished remote job of the job.
    void refreshRemote(const std::shared_ptr<Job>& job);

    struct Dispatched {
        IPPMessage answer;
        // The job the operation made or addressed.
        std::shared_ptr<Job> job;
        // The whole answer in wire form, when the operation made it so (Get-Printer-Attributes answers from
        // the encoded description); `answer` then holds its version, status and operation group only.
        std::optional<Bytes> encoded = std::nullopt;
    };
    // What a client is shown of a job.
    struct ShownState {
        IPPJobState state;
        std::vector<std::string> reasons;
        std::string message;
    };

    Dispatched dispatch(const IPPMessage& message, const SharedBytes& document, const RequestContext& context);
    // dispatch() and the request's job-log entry.
    Dispatched dispatchAndLog(const IPPMessage& message, const SharedBytes& document, const RequestContext& context);

    // The job operations.
    IPPMessage validateJob(const IPPMessage& request);
    Dispatched printJob(const IPPMessage& request, const SharedBytes& document, const RequestContext& context);
    Dispatched createJob(const IPPMessage& request, const RequestContext& context);
    Dispatched sendDocument(const IPPMessage& request, const SharedBytes& document, const RequestContext& context);
    Dispatched closeJob(const IPPMessage& request, const RequestContext& context);
    Dispatched getJobAttributes(const IPPMessage& request, const RequestContext& context);
    IPPMessage getJobs(const IPPMessage& request, const RequestContext& context);
    Dispatched cancelJob(const IPPMessage& request, const RequestContext& context);
    // The refusal of a request that changes somebody else's job: only the job's own user, or a client on
    // this computer, may cancel it, add documents to it or close it.
    std::optional<IPPMessage> refuseOthersJob(const IPPMessage& request, const Job& job,
                                              const RequestContext& context) const;
    // The job a request that changes a job addresses, and the answer that refuses the request when there is no
    // such job, the job is somebody else's, or (when `mustBeOpen`) the job has already ended.
    struct AddressedJob {
        std::shared_ptr<Job> job;
        std::optional<IPPMessage> refusal;
    };
    AddressedJob addressedJob(const IPPMessage& request, const RequestContext& context, bool mustBeOpen);
    // A job-log entry about one document, stamped now: event, operation and status, with the job's id and name.
    JobLogEntry documentEntry(std::string event, std::string operation, std::string status,
                              const ReceivedDocument& document) const;

    // Puts one spooled document on hold.
    void hold(HeldDocument held);
    // Removes the job's held documents, deletes their files and logs one cancel line per document with `reason`
    // as its message; the job is not settled.
    void dropHeld(const std::shared_ptr<Job>& job, const std::string& reason);
    // Queues the delivery of a spooled document: its bytes are read back from the file just before processing.
    void queueSpooled(HeldDocument spooled);
    // A spooled document whose file cannot be read: the job fails, the file stays for a later attempt.
    void failUnreadable(const HeldDocument& spooled, const std::string& reason);
    static const DeliveryStartHook& deliveryStartHook();
    // The spool file's record; a new one from the document when its sidecar is missing or unreadable.
    SpoolRecord recordFor(const std::filesystem::path& file, const ReceivedDocument& document,
                          const RequestContext& context) const;
    // A recovered document the service died delivering alone twice: not delivered again, but kept as a failed
    // save. `stay`: what its cut attempts wrote that could not be removed.
    void keepInterrupted(const HeldDocument& recovered, const std::vector<std::filesystem::path>& stay);
    // Keeps a document whose delivery was interrupted twice to print again, and says so (with `cause`, when
    // given); the job ends aborted. Its pending count is the caller's.
    void keptInterrupted(const ReceivedDocument& document, const std::shared_ptr<Job>& job,
                         const RequestContext& context, const std::filesystem::path& file,
                         const std::vector<std::filesystem::path>& stay, const std::string& cause);
    // The job-log entry of a failed delivery; its message is what the console shows, naming the job, the printer,
    // where it was going and where the document was kept.
    JobLogEntry failureEntry(const ReceivedDocument& document, const RequestContext& context, const std::string& text,
                             const std::optional<std::filesystem::path>& kept) const;
    bool isForwarding() const;
    // "Sending to the printer." or "Saving.".
    std::string processingMessage() const;
    Dispatched getPrinterAttributes(const IPPMessage& message, const RequestContext& context);
    // The description for the formats and capabilities the destination reports now, made again only when
    // they changed. Calls the destination.
    std::shared_ptr<const PrinterDescription> description() const;
    PrinterContext printerContext(const RequestContext& context) const;
    // The refusal of a job request whose document format or compression the printer does not take.
    std::optional<IPPMessage> checkJobRequest(const IPPMessage& message) const;
    static std::optional<std::vector<std::string>> requestedAttributes(const IPPMessage& message);
    static std::vector<IPPAttribute> filterJobAttributes(const std::vector<IPPAttribute>& attributes,
                                                         const std::optional<std::vector<std::string>>& requested,
                                                         bool defaultAll);
    // The HTML status page.
    std::string statusPage(const RequestContext& context) const;

    // An answer to `request`: its version (2.0 when that is not 1.x or 2.x) and request-id, the status, an
    // operation group with charset, language and the message when there is one, then `groups`.
    static IPPMessage answer(const IPPMessage& request, IPPStatus status, const std::optional<std::string>& message,
                             std::vector<IPPAttributeGroup> groups = {});
    static IPPMessage answer(const IPPMessage& request, uint16_t status, const std::optional<std::string>& message,
                             std::vector<IPPAttributeGroup> groups = {});
    // The first value of an operation attribute of the request when it is of the kind asked for; absent when
    // the attribute is missing, has no values or holds another kind.
    static std::optional<std::string> operationText(const IPPMessage& request, std::string_view name);
    static std::optional<int32_t> operationInteger(const IPPMessage& request, std::string_view name);
    static std::optional<bool> operationBoolean(const IPPMessage& request, std::string_view name);

    // The destination's imported capabilities and the formats it takes right now; absent when it has none or
    // fails to tell: a destination that throws must not take a request's answer with it.
    std::optional<std::vector<IPPAttribute>> guardedCapabilities() const;
    std::optional<std::vector<std::string>> guardedLiveDocumentFormats() const;

    // The open jobs that have waited longer than multipleOperationTimeout at `now` for their next document.
    std::vector<std::shared_ptr<Job>> staleJobs(TimePoint now) const;
    // Closes each of `jobs` that is still stale at `now`, looking again under the lock: a document may have
    // been accepted since the jobs were picked, and closing its job then would drop the document unlogged.
    void expire(const std::vector<std::shared_ptr<Job>>& jobs, TimePoint now);

    // All need lock_ held.
    bool isStale(const Job& job, TimePoint now) const;
    void finishLocked(Job& job, IPPJobState state, const std::optional<std::string>& message);
    void trimHistory();
    ShownState shown(const Job& job) const;

    const PrinterConfiguration config_;
    const std::shared_ptr<Destination> destination_;
    const std::shared_ptr<JobLog> log_;
    const Clock clock_;
    const TimePoint startTime_;
    const std::optional<std::filesystem::path> spool_;
    const std::shared_ptr<JobNumbers> numbers_;
    const std::string fallbackHostAndPort_;
    const std::optional<std::filesystem::path> archive_;
    const std::optional<std::filesystem::path> failedArchive_;
    const bool holdJobs_;
    const int64_t jobHistoryLimit_;
    const int64_t multipleOperationTimeout_;
    const std::shared_ptr<RemoteJobWatch> watch_;
    const PDFPageCounter countPDFPages_;
    // Spooled and released documents are delivered on it one at a time, in arrival order.
    std::unique_ptr<SerialQueue> deliveryQueue_;

    // Guards description_; a leaf, never held while the description is made or the destination asked.
    mutable std::mutex descriptionLock_;
    mutable std::shared_ptr<const PrinterDescription> description_;

    // Guards draining_, remoteAskUnderway_, held_, handedOver_, jobs_, jobOrder_ and every field of every Job of
    // this printer. Held only for short reads and updates. JobNumbers' lock is taken inside it; no other lock is.
    mutable std::mutex lock_;
    bool draining_ = false;
    // Jobs of this printer are being asked about (see takeDueRemoteJobs).
    bool remoteAskUnderway_ = false;
    // Why the last save failed, until one succeeds: shown in the printer's state reasons, so that the next
    // phone sees the printer in trouble before it sends anything.
    std::optional<std::string> deliveryProblem_;
    // Documents waiting to be released, in hold order.
    std::vector<HeldDocument> held_;
    // Documents the destination took over to finish later; each spool file stays, claimed, until it tells how
    // that ended (checkHandedOver). `document.data` is empty.
    std::vector<HeldDocument> handedOver_;
    std::map<int32_t, std::shared_ptr<Job>> jobs_;
    // Job ids in creation order, oldest first; each id at most once.
    std::vector<int32_t> jobOrder_;
};

}  // namespace tarnix
