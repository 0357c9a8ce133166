// Document delivery: from an accepted document to the destination, through the spool when the printer has
// one, and back into the job's state, the job log and the archive.
//
// No document is ever reported saved or delivered that is not: a spool file becomes visible under its real
// name only once it is complete on disk, files are moved without ever replacing another, and a spool file that
// cannot be read back stays where it is.
#include "printer/virtual_printer.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <limits>
#include <system_error>

#include "common/checked.h"
#include "common/delivery_progress.h"
#include "common/service_stop.h"
#include "common/suspect_drawing.h"
#include "common/private_folders.h"
#include "common/describe.h"
#include "common/file_descriptor.h"
#include "common/files.h"
#include "common/follow_up_error.h"
#include "common/text.h"
#include "common/whole_files.h"
#include "printer/delivery_attempt.h"
#include "printer/retention.h"
#include "printer/spool_files.h"
#include "printer/spool_record.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

// Whether there is a failure, and it is an error of the kind E.
template <typename E>
bool failedWith(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string lowerFirst(std::string text) {
    if (!text.empty()) text[0] = text::asciiLowercased(text[0]);
    return text;
}

// What a failed attempt left behind, for the failure's message: nothing when it removed all it wrote.
std::string stayingNote(const std::vector<fs::path>& stay) {
    if (stay.empty()) return "";
    std::string note = "; what it wrote before failing stays: ";
    for (size_t i = 0; i < stay.size(); ++i) note += (i == 0 ? "" : ", ") + stay[i].string();
    return note;
}

// The end of the render helper that cut the work short, when that is what failed.
std::optional<HelperStopped> helperStopped(const std::exception_ptr& failure) {
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const HelperStopped& stopped) {
        return stopped;
    } catch (...) {
        return std::nullopt;
    }
}

// Deaths of the service, or of its render helper, that a document survives: the next one that is laid at its door
// (the service's while it was delivered alone, the helper's while its work was all the helper held) keeps it to
// print again.
constexpr int64_t kInterruptedDeliveries = 2;

bool isStop(const std::exception_ptr& failure) { return failedWith<ServiceStopping>(failure); }

// Tells a destination that finishes documents later that the end of this one's delivery is recorded (spool file
// released or kept), so that what it kept to answer a delivery again after a stop may go.
void settledWith(const std::shared_ptr<Destination>& destination, const ReceivedDocument& document) {
    if (const auto handing = std::dynamic_pointer_cast<HandingOverDestination>(destination)) handing->settled(document);
}

// The same, for a document that `attempt` delivered: the destination settles the place this attempt handed the
// document over in. A document recovered from the spool carries the place an earlier attempt noted, which a stop
// may have cut before it was handed over; this attempt's own is the one its answer came from.
void settledWith(const std::shared_ptr<Destination>& destination, const ReceivedDocument& document,
                 const DeliveryAttempt& attempt) {
    const auto place = attempt.handedOverTo();
    if (!place || place == document.handedOverTo) {
        settledWith(destination, document);
        return;
    }
    ReceivedDocument settling = document;
    settling.handedOverTo = place;
    settledWith(destination, settling);
}

int32_t clampToInt32(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

JobLogEntry VirtualPrinter::documentEntry(std::string event, std::string operation, std::string status,
                                          const ReceivedDocument& document) const {
    JobLogEntry entry;
    entry.time = clock_();
    entry.event = std::move(event);
    entry.operation = std::move(operation);
    entry.status = std::move(status);
    entry.jobID = document.jobID;
    entry.jobName = document.jobName;
    return entry;
}

namespace {
VirtualPrinter::DeliveryStartHook& startHook() {
    static VirtualPrinter::DeliveryStartHook hook;
    return hook;
}
}  // namespace

void VirtualPrinter::setDeliveryStartHook(DeliveryStartHook hook) { startHook() = std::move(hook); }

const VirtualPrinter::DeliveryStartHook& VirtualPrinter::deliveryStartHook() { return startHook(); }

bool VirtualPrinter::isForwarding() const {
    return std::dynamic_pointer_cast<ForwardingDestination>(destination_) != nullptr;
}

std::string VirtualPrinter::processingMessage() const {
    return isForwarding() ? "Sending to the printer." : "Saving.";
}

bool VirtualPrinter::deliver(const SharedBytes& data, const std::shared_ptr<Job>& job,
                             const std::optional<std::string>& declaredFormat, const RequestContext& context) {
    std::string format = DocumentFormat::detect(data).value_or(declaredFormat.value_or(std::string(DocumentFormat::octetStream)));
    std::string message = processingMessage();
    auto size = static_cast<int64_t>(data.size());

    ReceivedDocument document;
    std::vector<IPPAttribute> templateAttributes;
    {
        std::lock_guard guard(lock_);
        if (job->state.isTerminal()) return false;
        TimePoint now = clock_();
        job->state = IPPJobState::processing;
        job->stateReasons = {"job-printing"};
        job->stateMessage = message;
        if (!job->processingAt) job->processingAt = now;
        job->detectedFormat = format;
        job->documentCount += 1;
        job->pendingDocuments += 1;
        job->lastActivity = now;
        job->totalBytes = checked::add(job->totalBytes, size).value_or(std::numeric_limits<int64_t>::max());
        document.jobID = job->id;
        document.jobName = job->name;
        document.userName = job->userName;
        document.documentNumber = job->documentCount;
        templateAttributes = job->templateAttributes;
    }
    document.declaredFormat = declaredFormat;
    document.format = format;
    document.receivedAt = clock_();
    document.printerName = config_.name;
    if (!context.remoteAddress.empty()) document.clientAddress = context.remoteAddress;

    if (!spool_) {
        document.data = data;
        return process(document, job, context, std::nullopt);
    }

    // The bytes go to the spool file only; what waits in the queue or among the held documents carries the
    // file's location, so waiting documents cost no memory.
    std::string name = "job-" + std::to_string(document.jobID) + "-" + std::to_string(document.documentNumber) +
                       "." + DocumentFormat::fileExtension(format);
    fs::path file;
    // Made before the record, which keeps it: every later start that delivers this document again names it so.
    document.documentID = SpoolRecord::newDocumentID(document.receivedAt);
    try {
        SpoolRecord record(config_.name, document, templateAttributes, context);
        if (holdJobs_) record.held = true;
        // The sidecar is in place before its document: a document found without one would come back after a
        // crash as an anonymous job, and on a holding printer it would be delivered without being released.
        file = SpoolFiles::writeDocument(
            *spool_, name, data,
            [&record](const fs::path& placed) {
                return record.placeBeside(placed) ? std::optional<fs::path>(SpoolRecord::sidecar(placed))
                                                  : std::nullopt;
            },
            data.wholeFile());
    } catch (const std::exception& error) {
        {
            std::lock_guard guard(lock_);
            job->pendingDocuments -= 1;
        }
        finish(job, IPPJobState::aborted, "Could not spool the document: " + describe(error));
        JobLogEntry entry = documentEntry("error", "spool", "failed", document);
        entry.detectedFormat = format;
        entry.bytes = size;
        entry.remoteAddress = context.remoteAddress;
        entry.userAgent = context.userAgent;
        entry.message = describe(error);
        log_->append(entry);
        return false;
    }

    HeldDocument spooled{std::move(document), job, context, file, SpoolFiles::Claims::claim(file)};
    if (holdJobs_) {
        hold(std::move(spooled));
    } else {
        queueSpooled(std::move(spooled));
    }
    return true;
}

void VirtualPrinter::queueSpooled(HeldDocument spooled) {
    auto self = shared_from_this();
    deliveryQueue_->async([self, spooled = std::move(spooled)]() mutable {
        SharedBytes data;
        try {
            // Mapped, not read: the spooled file is the service's own and nobody shortens it, and a document of
            // hundreds of megabytes costs the page cache, which the kernel may take back, rather than the heap.
            data = mapWholeFile(spooled.file);
        } catch (const std::exception& error) {
            self->failUnreadable(spooled, describe(error));
            return;
        }
        spooled.document.data = std::move(data);
        self->process(spooled.document, spooled.job, spooled.context, spooled.file);
    });
}

void VirtualPrinter::failUnreadable(const HeldDocument& spooled, const std::string& reason) {
    // The file may be fine again later (descriptors exhausted, a disk that came back): it stays in the spool,
    // with its sidecar, for the next start to pick up, and the log says where it is.
    finish(spooled.job, IPPJobState::aborted, "The spooled document could not be read back.");
    JobLogEntry entry = documentEntry("error", "deliver", "failed", spooled.document);
    entry.declaredFormat = spooled.document.declaredFormat;
    entry.detectedFormat = spooled.document.format;
    entry.remoteAddress = spooled.context.remoteAddress;
    entry.userAgent = spooled.context.userAgent;
    entry.message = "Could not read the spooled document back (" + reason + "); it stays in the spool as " +
                    spooled.file.string() + ".";
    log_->append(entry);
    {
        std::lock_guard guard(lock_);
        spooled.job->pendingDocuments -= 1;
    }
    settle(spooled.job);
}

bool VirtualPrinter::process(const ReceivedDocument& document, const std::shared_ptr<Job>& job,
                             const RequestContext& context, const std::optional<fs::path>& spoolFile) {
    auto done = [&](bool delivered) {
        {
            std::lock_guard guard(lock_);
            job->pendingDocuments -= 1;
        }
        settle(job);
        return delivered;
    };

    bool final;
    std::vector<IPPAttribute> templateAttributes;
    {
        std::lock_guard guard(lock_);
        final = job->state.isTerminal();
        templateAttributes = job->templateAttributes;
    }
    if (final) {
        if (spoolFile) release(*spoolFile, false, document.receivedAt);
        return done(false);
    }
    if (document.data.empty()) {
        finish(job, IPPJobState::aborted, "The spooled document could not be read back.");
        if (spoolFile) release(*spoolFile, false, document.receivedAt);
        return done(false);
    }

    // An orderly stop has begun: a spooled document is not begun now but left, as it is, for the next start.
    if (spoolFile && ServiceStop::underway()) return false;

    JobLogEntry entry;
    entry.jobID = document.jobID;
    entry.jobName = document.jobName;
    entry.declaredFormat = document.declaredFormat;
    entry.detectedFormat = document.format;
    entry.bytes = static_cast<int64_t>(document.data.size());
    entry.remoteAddress = context.remoteAddress;
    entry.userAgent = context.userAgent;

    // A document without a spool file has no record on disk: what its attempts learn is kept here.
    std::optional<SpoolRecord> unspooled;
    if (!spoolFile) unspooled = SpoolRecord(config_.name, document, templateAttributes, context);
    for (;;) {
        // From here the record says delivering until it says how the attempt ended, and every file the destination
        // places is noted first (see DeliveryAttempt).
        DeliveryAttempt attempt(spoolFile, spoolFile ? std::optional(recordFor(*spoolFile, document, context)) : unspooled);
        if (!attempt.began()) return false;
        const DeliveryProgress::Scope listening(&attempt);
        // A suspect of a helper's end has its work drawn in the suspects' helper, one suspect at a time; the turn
        // goes back with this attempt, so that one cut again lets the next suspect go first.
        const SuspectDrawing::Scope suspect(attempt.drawAlone());
        if (spoolFile && deliveryStartHook()) deliveryStartHook()(document);

        std::exception_ptr failure;
        auto forwarding = std::dynamic_pointer_cast<ForwardingDestination>(destination_);
        if (forwarding) {
            std::optional<RemoteJobStatus> status;
            try {
                status = forwarding->forward(document, templateAttributes);
            } catch (...) {
                failure = std::current_exception();
            }
            if (status) {
                bool canceled;
                std::string user;
                {
                    std::lock_guard guard(lock_);
                    job->remoteJobIDs.push_back(status->id);
                    if (!job->state.isTerminal()) job->stateMessage = "Sent to the printer.";
                    canceled = job->state == IPPJobState::canceled;
                    user = job->userName;
                }
                // The spool file goes at once, before anything else can take time (see below).
                if (spoolFile) {
                    attempt.saved({});
                    release(*spoolFile, !canceled, document.receivedAt);
                }
                if (canceled) {
                    try {
                        forwarding->cancel(status->id, user);
                    } catch (...) {
                        // The job is canceled here whatever the other printer says.
                    }
                } else {
                    apply(status, job);
                    // From now on the job is asked about until it ends, whether or not a client asks.
                    if (watch_) watch_->watch(shared_from_this());
                }
                entry.time = clock_();
                entry.event = "document";
                entry.operation = "forward";
                entry.status = "forwarded";
                entry.userName = document.userName;
                entry.savedTo = forwarding->forwardedJobName(status->id).text();
                log_->append(entry);
                return done(true);
            }
        } else {
            std::optional<Delivery> delivery;
            try {
                delivery = destination_->deliver(document);
            } catch (...) {
                failure = std::current_exception();
            }
            if (delivery) {
                {
                    std::lock_guard guard(lock_);
                    deliveryProblem_.reset();
                }
                // The document is out of the spool before anything else: a service killed between the save and
                // this step finds the spool file, with its delivery marker, at its next start. Counting the pages,
                // the job's state and the job log (which prints and writes a file) all come after, so that window
                // is a few system calls wide rather than the time they take.
                const bool handedOver = spoolFile && delivery->handedOver &&
                                        std::dynamic_pointer_cast<HandingOverDestination>(destination_) != nullptr;
                if (handedOver) {
                    // Not saved yet, and it may still fail: the spool file stays, its record saying handed over,
                    // until checkHandedOver() learns how it ended (a start before then asks the destination too).
                    // Its fate is the destination's: no stop or crash counts against it from here.
                    attempt.handedOverAs(document.documentID);
                    ReceivedDocument waiting = document;
                    waiting.data.reset();
                    // Its answer is taken only from the place it was handed over in.
                    if (auto place = attempt.handedOverTo()) waiting.handedOverTo = place;
                    std::lock_guard guard(lock_);
                    handedOver_.push_back(HeldDocument{std::move(waiting), job, context, *spoolFile,
                                                       SpoolFiles::Claims::claim(*spoolFile)});
                } else if (spoolFile) {
                    attempt.saved(delivery->files);
                    release(*spoolFile, true, document.receivedAt);
                }
                auto pages = pageCount(document, countPDFPages_);
                {
                    std::lock_guard guard(lock_);
                    job->addSavedFiles(delivery->files);
                    job->notes.insert(job->notes.end(), delivery->notes.begin(), delivery->notes.end());
                    if (pages) {
                        job->impressionsCompleted =
                            clampToInt32(checked::add<int64_t>(job->impressionsCompleted.value_or(0), *pages)
                                             .value_or(std::numeric_limits<int64_t>::max()));
                    }
                }
                const std::string savedTo = JobLogEntry::savedFiles(delivery->files);
                entry.time = clock_();
                entry.event = "document";
                // Kept to be combined is not saved either: the combined PDF's save is logged when it is made.
                entry.operation = delivery->keptToCombine ? "combine" : "deliver";
                // Handed over is not saved: it is kept (for an owner who is not logged in, say) until the answer
                // comes, which is logged as the save or the failure it is.
                entry.status = delivery->handedOver || delivery->keptToCombine ? "kept" : "saved";
                entry.userName = document.userName;
                entry.savedTo = savedTo;
                if (!delivery->notes.empty()) {
                    std::string notes;
                    for (const auto& note : delivery->notes) {
                        if (!notes.empty()) notes += " ";
                        notes += note;
                    }
                    entry.message = notes;
                }
                log_->append(entry);
                if (!handedOver) settledWith(destination_, document, attempt);
                return done(true);
            }
        }

        // Cut by an orderly stop (or failed because the stop took what it needed, its helpers): not this document's
        // failure. What the attempt wrote goes, and the document waits in the spool for the next start.
        if (spoolFile && (ServiceStop::underway() || isStop(failure))) {
            attempt.stopped();
            return false;
        }

        // Cut by the end of the render helper, which did this document's work beside others': delivered again at
        // once, beside every other delivery, its work drawn in the suspects' helper. The end counts against the
        // document only when its work was all the helper held then; twice so, and it is kept to print again
        // rather than tried a third time.
        if (const auto cut = helperStopped(failure); cut && !ServiceStop::underway()) {
            const int64_t interruptions = attempt.cutShort(cut->alone());
            if (unspooled) {
                unspooled->interruptions = interruptions;
                unspooled->drawAlone = true;
            }
            if (interruptions < kInterruptedDeliveries) continue;
            if (spoolFile) {
                const std::string note = "(" + describe(failure) + " alone)";
                keptInterrupted(document, job, context, *spoolFile, {}, note);
                return done(false);
            }
        }

        std::string text = describe(failure);
        std::string message;
        bool followUp = false;
        if (forwarding) {
            // A printer that could not be reached refused nothing: the job never got there.
            message = (failedWith<PrinterNotReached>(failure) ? "Not sent to the printer: "
                                                                : "The printer refused the job: ") +
                      text;
        } else {
            followUp = failedWith<FollowUpError>(failure);
            message = followUp ? "Saved, but " + lowerFirst(text) : "Could not save: " + text;
        }
        // A saved document whose follow-up failed is in the folder already; any other stays where it can be
        // printed again once the cause is mended.
        const bool saved = !forwarding && followUp;
        std::optional<fs::path> kept;
        if (spoolFile && saved) {
            attempt.saved({});
            release(*spoolFile, false, document.receivedAt);
        } else if (spoolFile) {
            // Whole or nothing: what this attempt wrote is removed before the document is kept to print again.
            const std::string note = stayingNote(attempt.failed(text));
            text += note;
            message += note;
            kept = keepFailed(*spoolFile, document.receivedAt);
        }
        if (!forwarding && !saved) {
            std::lock_guard guard(lock_);
            deliveryProblem_ = message;
        }
        finish(job, IPPJobState::aborted, message);
        log_->append(failureEntry(document, context, text, kept));
        settledWith(destination_, document, attempt);
        return done(false);
    }
}

JobLogEntry VirtualPrinter::failureEntry(const ReceivedDocument& document, const RequestContext& context,
                                         const std::string& text, const std::optional<fs::path>& kept) const {
    JobLogEntry entry = documentEntry("error", "deliver", "failed", document);
    entry.declaredFormat = document.declaredFormat;
    entry.detectedFormat = document.format;
    if (!document.data.empty()) entry.bytes = static_cast<int64_t>(document.data.size());
    entry.remoteAddress = context.remoteAddress;
    entry.userAgent = context.userAgent;
    // The console shows this line alone: it names the job, the printer and where it was going.
    std::string where = "job " + std::to_string(document.jobID) + " on " + config_.name;
    if (auto folder = destination_->savesTo()) where += " to " + folder->string();
    entry.message = text + " (" + where + (kept ? "; kept as " + kept->string() : std::string()) + ")";
    return entry;
}

SpoolRecord VirtualPrinter::recordFor(const fs::path& file, const ReceivedDocument& document,
                                      const RequestContext& context) const {
    // A document that lost its sidecar gets a new one, so that its delivery is recorded all the same.
    std::optional<SpoolRecord> record = SpoolRecord::readBeside(file);
    if (!record) {
        std::vector<IPPAttribute> templateAttributes;
        {
            std::lock_guard guard(lock_);
            if (auto found = jobs_.find(document.jobID); found != jobs_.end()) {
                templateAttributes = found->second->templateAttributes;
            }
        }
        record = SpoolRecord(config_.name, document, templateAttributes, context);
    }
    return *record;
}

void VirtualPrinter::keptInterrupted(const ReceivedDocument& document, const std::shared_ptr<Job>& job,
                                     const RequestContext& context, const fs::path& file,
                                     const std::vector<fs::path>& stay, const std::string& cause) {
    const std::string text =
        "delivery was interrupted twice" + (cause.empty() ? "" : " " + cause) + "; kept to print again" + stayingNote(stay);
    const std::string message = "Could not save: " + text;
    std::optional<fs::path> kept = keepFailed(file, document.receivedAt, text);
    if (!isForwarding()) {
        std::lock_guard guard(lock_);
        deliveryProblem_ = message;
    }
    finish(job, IPPJobState::aborted, message);
    JobLogEntry entry = failureEntry(document, context, text, kept);
    log_->append(entry);
}

void VirtualPrinter::keepInterrupted(const HeldDocument& recovered, const std::vector<fs::path>& stay) {
    keptInterrupted(recovered.document, recovered.job, recovered.context, recovered.file, stay, "");
    {
        std::lock_guard guard(lock_);
        recovered.job->pendingDocuments -= 1;
    }
    settle(recovered.job);
}

size_t VirtualPrinter::checkHandedOver() {
    const auto handing = std::dynamic_pointer_cast<HandingOverDestination>(destination_);
    std::vector<HeldDocument> waiting;
    {
        std::lock_guard guard(lock_);
        waiting = handedOver_;
    }
    size_t out = 0;
    for (const HeldDocument& item : waiting) {
        std::optional<Delivery> delivery;
        std::exception_ptr failure;
        try {
            delivery = handing ? handing->outcome(item.document) : std::optional<Delivery>(Delivery{});
            if (!delivery) {
                ++out;
                continue;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard guard(lock_);
            std::erase_if(handedOver_, [&item](const HeldDocument& held) { return held.file == item.file; });
        }
        // The document's bytes left memory when it was handed over; its size is its spool file's, which stays
        // until the outcome is recorded here, whether this run or an earlier one handed it over.
        JobLogEntry entry = heldEntry("deliver", "saved", item);
        if (delivery) {
            release(item.file, true, item.document.receivedAt);
            {
                std::lock_guard guard(lock_);
                item.job->addSavedFiles(delivery->files);
                item.job->notes.insert(item.job->notes.end(), delivery->notes.begin(), delivery->notes.end());
            }
            const std::string savedTo = JobLogEntry::savedFiles(delivery->files);
            std::string notes;
            for (const auto& note : delivery->notes) notes += (notes.empty() ? "" : " ") + note;
            entry.savedTo = savedTo;
            if (!notes.empty()) entry.message = notes;
            log_->append(entry);
            if (handing) handing->settled(item.document);
            continue;
        }

        const std::string text = describe(failure);
        const bool followUp = failedWith<FollowUpError>(failure);
        const std::string message = followUp ? "Saved, but " + lowerFirst(text) : "Could not save: " + text;
        std::optional<fs::path> kept;
        if (followUp) {
            release(item.file, false, item.document.receivedAt);
        } else {
            kept = keepFailed(item.file, item.document.receivedAt, text);
        }
        {
            std::lock_guard guard(lock_);
            if (!followUp) deliveryProblem_ = message;
            // The job ended as handed over; it ends now as what became of it.
            item.job->state = IPPJobState::aborted;
            item.job->stateReasons = {"aborted-by-system"};
            item.job->stateMessage = message;
        }
        entry.event = "error";
        entry.status = "failed";
        std::string where = "job " + std::to_string(item.document.jobID) + " on " + config_.name;
        if (auto folder = destination_->savesTo()) where += " to " + folder->string();
        entry.message = text + " (" + where + (kept ? "; kept as " + kept->string() : std::string()) + ")";
        log_->append(entry);
        if (handing) handing->settled(item.document);
    }
    return out;
}

std::optional<fs::path> VirtualPrinter::keepFailed(const fs::path& file, TimePoint receivedAt,
                                                   const std::optional<std::string>& reason) {
    SpoolFiles::Claims::settle(file);
    const std::optional<fs::path>& root = archive_ ? archive_ : failedArchive_;
    // Left by an earlier build's delivery; the record says what became of the document now.
    removeQuietly(SpoolFiles::deliveryMarker(file));
    removeQuietly(SpoolFiles::attemptJournal(file));
    if (root) {
        try {
            fs::path day = *root / Retention::dayFolder(receivedAt);
            createPrivateFolders(day);
            // Marked, so that neither the days to keep nor a start that keeps nothing removes it. Its attempts
            // were the spool's business: a reprint is a new document whose count starts afresh.
            std::optional<SpoolRecord> record = SpoolRecord::readBeside(file);
            if (record) {
                record->upgrade();
                record->delivery = DeliveryStep::failed;
                record->deliveryFailed = true;
                if (reason) record->failure = *reason;
                record->attempt.reset();
                record->interruptions.reset();
                record->deliveredAlone.reset();
                record->deliverAlone.reset();
                record->drawAlone.reset();
            }
            return SpoolRecord::moveWithRecord(file, std::move(record), day, file.filename().string());
        } catch (const std::exception&) {
            // Left in the spool, with its record (which says failed once the attempt wrote so): the next start
            // keeps it again, or delivers it again when the record could not say so.
            return file;
        }
    }
    removeQuietly(file);
    removeQuietly(SpoolRecord::sidecar(file));
    return std::nullopt;
}

std::optional<std::string> VirtualPrinter::deliveryProblem() const {
    std::lock_guard guard(lock_);
    return deliveryProblem_;
}

void VirtualPrinter::release(const fs::path& file, bool keep, TimePoint receivedAt) {
    SpoolFiles::Claims::settle(file);
    fs::path sidecar = SpoolRecord::sidecar(file);
    removeQuietly(SpoolFiles::deliveryMarker(file));
    removeQuietly(SpoolFiles::attemptJournal(file));
    if (keep && archive_) {
        try {
            fs::path day = *archive_ / Retention::dayFolder(receivedAt);
            createPrivateFolders(day);
            std::optional<SpoolRecord> record = SpoolRecord::readBeside(file);
            if (record) {
                record->upgrade();
                record->delivery = DeliveryStep::archived;
                record->deliveredAlone.reset();
                record->deliverAlone.reset();
                record->drawAlone.reset();
            }
            // The sidecar follows its document's (possibly numbered) name, whatever stops the service between.
            SpoolRecord::moveWithRecord(file, std::move(record), day, file.filename().string());
            return;
        } catch (const std::exception&) {
            // Not kept: deleted below like any other spool file.
        }
    }
    removeQuietly(file);
    removeQuietly(sidecar);
}

void VirtualPrinter::settle(const std::shared_ptr<Job>& job) {
    bool ready;
    bool remote;
    bool hasDocuments;
    {
        std::lock_guard guard(lock_);
        ready = !job->state.isTerminal() && job->allDocumentsReceived && job->pendingDocuments == 0;
        remote = !job->remoteJobIDs.empty();
        hasDocuments = job->documentCount > 0;
    }
    if (!ready) return;
    if (remote) {
        apply(std::nullopt, job);
    } else if (hasDocuments) {
        finish(job, IPPJobState::completed);
    } else {
        finish(job, IPPJobState::aborted, "Job had no documents.");
    }
}

void VirtualPrinter::apply(const std::optional<RemoteJobStatus>& status, const std::shared_ptr<Job>& job) {
    std::lock_guard guard(lock_);
    if (status) job->remoteStatuses.insert_or_assign(status->id, *status);
    if (job->state == IPPJobState::canceled) return;

    std::vector<const RemoteJobStatus*> known;
    for (int32_t id : job->remoteJobIDs) {
        auto found = job->remoteStatuses.find(id);
        if (found != job->remoteStatuses.end()) known.push_back(&found->second);
    }
    if (known.empty()) return;

    const RemoteJobStatus* chosen = nullptr;
    for (const auto* candidate : known) {
        if (!candidate->state.isTerminal() &&
            (!chosen || candidate->state.rawValue() > chosen->state.rawValue())) {
            chosen = candidate;
        }
    }
    if (!chosen) {
        for (IPPJobState wanted : {IPPJobState::aborted, IPPJobState::canceled}) {
            for (const auto* candidate : known) {
                if (!chosen && candidate->state == wanted) chosen = candidate;
            }
        }
        if (!chosen) chosen = known.back();
    }

    bool anyImpressions = false;
    int64_t impressions = 0;
    for (const auto* candidate : known) {
        if (candidate->impressionsCompleted) {
            anyImpressions = true;
            impressions += *candidate->impressionsCompleted;
        }
    }
    if (anyImpressions) job->impressionsCompleted = clampToInt32(impressions);

    IPPJobState state = chosen->state;
    if (state == IPPJobState::completed && (job->pendingDocuments > 0 || !job->allDocumentsReceived)) {
        job->state = IPPJobState::processing;
        job->stateReasons = {"job-printing"};
        return;
    }
    job->state = state;
    std::vector<std::string> reasons;
    if (state.isTerminal()) {
        for (const auto& reason : chosen->reasons) {
            if (reason != "processing-to-stop-point" && reason != "none") reasons.push_back(reason);
        }
        if (reasons.empty()) {
            reasons = {state == IPPJobState::completed  ? "job-completed-successfully"
                       : state == IPPJobState::canceled ? "job-canceled-by-user"
                                                        : "aborted-by-system"};
        }
    } else {
        reasons = chosen->reasons;
    }
    if (!reasons.empty()) job->stateReasons = std::move(reasons);
    if (chosen->message) {
        job->stateMessage = *chosen->message;
    } else if (state.isTerminal()) {
        // Ended there without a word of its own (CUPS tells none): the message it had ("Sent to the printer.")
        // would tell nothing of how it ended.
        job->stateMessage = state == IPPJobState::completed  ? kPrintedMessage
                            : state == IPPJobState::canceled ? kCanceledThereMessage
                                                             : kAbortedThereMessage;
    }
    if (state.isTerminal() && !job->completedAt) job->completedAt = clock_();
    if (state.isTerminal()) trimHistory();
}

void VirtualPrinter::refreshRemote(const std::shared_ptr<Job>& job) {
    auto forwarding = std::dynamic_pointer_cast<ForwardingDestination>(destination_);
    std::vector<int32_t> unfinished;
    {
        std::lock_guard guard(lock_);
        if (job->state.isTerminal() || !forwarding) return;
        job->remoteAskedAt = std::chrono::steady_clock::now();
        for (int32_t id : job->remoteJobIDs) {
            auto found = job->remoteStatuses.find(id);
            if (found == job->remoteStatuses.end() || !found->second.state.isTerminal()) unfinished.push_back(id);
        }
    }
    for (int32_t id : unfinished) {
        std::optional<RemoteJobStatus> status;
        try {
            status = forwarding->status(id);
        } catch (const std::exception&) {
            // Cannot be told now; the next ask tries again.
        }
        if (status) apply(status, job);
    }
}

std::vector<std::shared_ptr<Job>> VirtualPrinter::takeDueRemoteJobs(std::chrono::steady_clock::duration every,
                                                                    std::optional<int64_t> newest) {
    std::vector<std::shared_ptr<Job>> due;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    if (remoteAskUnderway_) return due;
    int64_t walked = 0;
    for (auto it = jobOrder_.rbegin(); it != jobOrder_.rend() && (!newest || walked < *newest); ++it, ++walked) {
        auto found = jobs_.find(*it);
        if (found == jobs_.end() || !RemotePolling::due(*found->second, now, every)) continue;
        found->second->remoteAsking = true;
        due.push_back(found->second);
    }
    remoteAskUnderway_ = !due.empty();
    return due;
}

void VirtualPrinter::askRemote(const std::vector<std::shared_ptr<Job>>& jobs, const std::function<bool()>& goOn) {
    // However the asking ends, the printer's next ask may start.
    struct Ending {
        VirtualPrinter& printer;
        const std::vector<std::shared_ptr<Job>>& jobs;
        ~Ending() { printer.forgetRemoteAsk(jobs); }
    } ending{*this, jobs};
    for (const auto& job : jobs) {
        if (goOn && !goOn()) return;
        refreshRemote(job);
    }
}

void VirtualPrinter::forgetRemoteAsk(const std::vector<std::shared_ptr<Job>>& jobs) {
    std::lock_guard guard(lock_);
    for (const auto& job : jobs) job->remoteAsking = false;
    remoteAskUnderway_ = false;
}

void VirtualPrinter::refreshRemoteJobsInBackground(std::optional<int64_t> newest) {
    if (!watch_ || !isForwarding()) return;
    auto due = takeDueRemoteJobs(RemotePolling::kShownFreshness, newest);
    if (!due.empty()) watch_->ask(shared_from_this(), std::move(due));
}

std::optional<int64_t> VirtualPrinter::pageCount(const ReceivedDocument& document, const PDFPageCounter& countPDF) {
    if (document.format == DocumentFormat::pdf) return countPDF ? countPDF(document.data) : std::nullopt;
    if (document.format == DocumentFormat::jpeg) return 1;
    if (document.format == DocumentFormat::urf) {
        if (document.data.size() < 12) return std::nullopt;
        uint32_t pages = readBE32(document.data.data() + 8);
        if (pages == 0) return std::nullopt;
        return pages;
    }
    return std::nullopt;
}

void VirtualPrinter::waitForDeliveries() {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!deliveryQueue_->async([done] { done->set_value(); })) return;
    finished.wait();
}

void VirtualPrinter::waitForDestination() {
    if (auto holding = std::dynamic_pointer_cast<HoldingDestination>(destination_)) holding->waitUntilIdle();
}

}  // namespace tarnix
