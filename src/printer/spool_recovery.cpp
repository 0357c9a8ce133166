// Documents brought back into a printer as new jobs: what an earlier run left in the spool, and kept documents
// printed again from the history.
//
// Recovery reads no document's bytes: each recovered document waits in the delivery queue, or among the held
// documents, as its spool file alone, and is read back when its turn comes, like any spooled document. A
// spool full of large documents therefore costs no more memory at start than the one being delivered.
#include "printer/virtual_printer.h"
#include "common/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <system_error>

#include "common/concurrent_queue.h"
#include "common/files.h"
#include "printer/delivery_attempt.h"
#include "printer/spool_files.h"
#include "printer/spool_record.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDocumentPrefix = "job-";
constexpr std::string_view kSidecarSuffix = ".json";
// What the service leaves when it stops part-way through spooling: SpoolFiles::writeDocument's "." + name +
// ".partial", and SpoolRecord's temporary sidecars (see SpoolRecord::isTemporaryName); both hidden names of
// a spool name.
constexpr std::string_view kPartialPrefix = ".job-";
constexpr std::string_view kPartialSuffix = ".partial";
// Enough of a document's first bytes to tell its format; every signature DocumentFormat knows is shorter.
constexpr size_t kSignatureBytes = 16;

RequestContext serviceContext(const std::string& hostAndPort, std::string remoteAddress, std::string userAgent) {
    RequestContext context;
    context.hostAndPort = hostAndPort;
    context.remoteAddress = std::move(remoteAddress);
    context.userAgent = std::move(userAgent);
    context.secure = false;
    return context;
}

// The names in the folder; empty when it cannot be listed.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> list;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return list;
    for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
        if (error) break;
        list.push_back(entry->path().filename().string());
    }
    return list;
}

// Anything at all, a dangling link included, lies at the path.
bool isTaken(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// The job number of a spool name ("job-42-1.pdf", "job-42-1.pdf.json", ".job-42-1.pdf.partial" all give 42).
std::optional<int32_t> jobNumberOf(std::string_view name) {
    if (name.starts_with('.')) name.remove_prefix(1);
    if (!name.starts_with(kDocumentPrefix)) return std::nullopt;
    name.remove_prefix(kDocumentPrefix.size());
    int32_t number = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number, 10);
    if (error != std::errc() || end == name.data() + name.size() || *end != '-') return std::nullopt;
    return number;
}

// What recovery learns of a spool file without reading it whole.
struct Probe {
    enum class Kind { missing, empty, present };
    Kind kind = Kind::missing;
    // Bytes of a regular file; absent for anything else.
    std::optional<int64_t> size;
    // Its first bytes; empty when they cannot be read (the delivery task then reports why).
    Bytes signature;
};

Probe probe(const fs::path& path) {
    Probe result;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Gone is gone; any other failure is the delivery task's to report, with the file kept.
        if (errno != ENOENT && errno != ENOTDIR) result.kind = Probe::Kind::present;
        return result;
    }
    result.kind = Probe::Kind::present;
    if (S_ISREG(info.st_mode)) {
        result.size = static_cast<int64_t>(info.st_size);
        if (info.st_size == 0) {
            result.kind = Probe::Kind::empty;
            return result;
        }
    }
    ssize_t n;
    uint8_t buffer[kSignatureBytes];
    {
        FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) return result;
        do {
            n = ::read(file.get(), buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
    }
    if (n > 0) result.signature.assign(buffer, buffer + n);
    return result;
}

}  // namespace

int64_t VirtualPrinter::recoverSpool() {
    if (!spool_) return 0;
    const fs::path folder = *spool_;

    std::vector<std::string> candidates;
    for (auto& name : names(folder)) {
        if (name.starts_with(kDocumentPrefix) && !name.ends_with(kSidecarSuffix) &&
            !name.ends_with(SpoolFiles::kDeliveryMarkerSuffix) && !name.ends_with(SpoolFiles::kAttemptJournalSuffix)) {
            candidates.push_back(std::move(name));
        }
    }
    std::sort(candidates.begin(), candidates.end());
    std::vector<std::string> second = names(folder);

    // Files of jobs this printer already has belong to this run (requests answered before recovery, documents
    // adopted from a replaced printer): they are being written, queued, held or delivered, and stay untouched.
    // Every job is registered before its first file is written, so the ids taken after both listings cover
    // every such file in them.
    std::set<int32_t> known;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, job] : jobs_) known.insert(id);
    }
    auto ours = [&known](std::string_view name) {
        auto number = jobNumberOf(name);
        return number && known.count(*number) > 0;
    };

    for (const auto& name : second) {
        if (ours(name)) continue;
        if (name.ends_with(kSidecarSuffix)) {
            std::string document = name.substr(0, name.size() - kSidecarSuffix.size());
            // A move that a stop cut between the document and its record is finished: the record names where
            // its document went. Any other record without its document is an orphan.
            if (!isTaken(folder / document) && !SpoolRecord::finishMove(folder / name)) removeQuietly(folder / name);
        } else if (name.ends_with(SpoolFiles::kAttemptJournalSuffix)) {
            // The journal of a document that has left the spool: its record said how that ended before it left.
            std::string document = name.substr(0, name.size() - SpoolFiles::kAttemptJournalSuffix.size());
            if (!isTaken(folder / document)) removeQuietly(folder / name);
        } else if (name.ends_with(SpoolFiles::kDeliveryMarkerSuffix)) {
            // The document's delivery finished, but the service stopped before the marker went.
            std::string document = name.substr(0, name.size() - SpoolFiles::kDeliveryMarkerSuffix.size());
            if (!isTaken(folder / document)) removeQuietly(folder / name);
        } else if (name.starts_with(kPartialPrefix) && name.ends_with(kPartialSuffix)) {
            // The service stopped while spooling it: an incomplete copy whose request never heard it was taken.
            removeQuietly(folder / name);
        } else if (name.starts_with(kPartialPrefix) && SpoolRecord::isTemporaryName(name)) {
            // The service stopped while writing a sidecar: the record never reached its own name.
            removeQuietly(folder / name);
        }
    }

    const RequestContext context = serviceContext(fallbackHostAndPort_, "", "Tarnix recovery");
    int64_t count = 0;
    for (const auto& name : candidates) {
        if (ours(name)) continue;
        fs::path file = folder / name;
        // Another printer of this path (retired, or the one this printer replaces) is still delivering it: it
        // is left to that delivery, and taken over only if that one ends without a result.
        const bool claimed = SpoolFiles::Claims::whenAbandoned(file, [weak = weak_from_this()] {
            if (auto self = weak.lock()) ConcurrentQueue::global().async([self] { self->recoverSpool(); });
        });
        if (claimed) continue;
        std::optional<SpoolRecord> record = SpoolRecord::readBeside(file);
        // Left by an earlier build, which marked a delivery under way so; the record's step says it now.
        const bool marked = isTaken(SpoolFiles::deliveryMarker(file));
        if (record) record->upgrade();
        const DeliveryStep step = record ? record->step() : DeliveryStep::received;

        // Its delivery had ended; only leaving the spool was cut short.
        if (step == DeliveryStep::saved || step == DeliveryStep::archived) {
            release(file, true, record->receivedAt);
            continue;
        }
        if (step == DeliveryStep::failed) {
            keepFailed(file, record->receivedAt, record->failure);
            continue;
        }

        Probe found = probe(file);
        if (found.kind != Probe::Kind::present) {
            release(file, false, clock_());
            continue;
        }
        std::string format = DocumentFormat::detect(found.signature)
                                 .value_or(record ? record->format : std::string(DocumentFormat::octetStream));

        // An attempt cut short (by a crash, or by a stop that ended the process before the attempt ended) wrote
        // only part of the document, or all of it unrecorded: whole or nothing, what it wrote goes first.
        std::vector<fs::path> stay;
        if (step != DeliveryStep::handedOver) stay = DeliveryAttempt::removeWritten(file);
        bool interrupted = marked;
        if (record && step == DeliveryStep::delivering) {
            // The service died while it was delivering this one. Alone, that counts against it; with others in
            // flight, nobody can tell which one it was, and each is delivered alone next, to find out.
            if (record->deliveredAlone.value_or(false)) {
                record->interruptions = record->interruptions.value_or(0) + 1;
            }
            record->deliverAlone = true;
            record->delivery = DeliveryStep::received;
            record->deliveredAlone.reset();
            interrupted = true;
        }
        if (record && record->attempt.value_or(0) > 0) interrupted = true;

        std::vector<IPPAttribute> attributes = record ? record->attributes() : std::vector<IPPAttribute>{};
        std::shared_ptr<Job> job;
        {
            std::lock_guard guard(lock_);
            int32_t id = numbers_->take();
            job = std::make_shared<Job>(id, record ? record->jobName : "Recovered document",
                                        record ? record->userName : "anonymous", clock_(),
                                        record ? record->declaredFormat : std::nullopt, std::move(attributes));
            job->state = IPPJobState::processing;
            job->stateReasons = {"job-printing"};
            job->stateMessage = "Recovered after a restart.";
            job->processingAt = clock_();
            job->detectedFormat = format;
            job->documentCount = 1;
            job->pendingDocuments = 1;
            job->totalBytes = found.size.value_or(0);
            job->allDocumentsReceived = true;
            // The client that sent it may still cancel it.
            if (record && record->remoteAddress && !record->remoteAddress->empty()) {
                job->clientAddress = record->remoteAddress;
            }
            // After a wrap of the numbers a new job takes the place of an old one with its number.
            if (jobs_.count(id)) std::erase(jobOrder_, id);
            jobs_[id] = job;
            jobOrder_.push_back(id);
        }

        // The bytes stay in the file until the delivery task reads them.
        ReceivedDocument document;
        document.jobID = job->id;
        document.jobName = record ? record->jobName : "Recovered document";
        document.userName = record ? record->userName : "anonymous";
        if (record) document.declaredFormat = record->declaredFormat;
        document.format = format;
        document.receivedAt = record ? record->receivedAt : clock_();
        document.documentNumber = 1;
        document.printerName = config_.name;
        if (record) document.clientAddress = record->remoteAddress;
        document.deliveryInterrupted = interrupted;
        if (record && record->handedOverTo) document.handedOverTo = FileIdentity::parse(*record->handedOverTo);
        const bool hadIdentity = record && record->documentID;
        if (record) {
            // A record from before documents had an identity gets one now, so that a stop during this delivery
            // finds the same one at the next start.
            if (!record->documentID) record->documentID = SpoolRecord::newDocumentID(document.receivedAt);
            document.documentID = *record->documentID;
        }

        // The record says what this start made of it before the document moves to its new name, and travels
        // with it (see SpoolRecord::moveWithRecord): a stop between the two finds them together at the next start.
        const std::string newName = std::string(kDocumentPrefix) + std::to_string(job->id) + "-1." +
                                    DocumentFormat::fileExtension(format);
        try {
            if (record) record->writeBeside(file);
            removeQuietly(SpoolFiles::deliveryMarker(file));
        } catch (const std::exception&) {
            // An identity nobody could find again is none.
            if (!hadIdentity) document.documentID.clear();
        }
        try {
            file = SpoolRecord::moveWithRecord(file, record, folder, newName);
        } catch (const std::exception&) {
            // Delivered from its old name.
        }

        // The service died delivering it alone twice: a third would most likely kill it again, and with it every
        // start. It waits where reprint finds it instead, and the service goes on serving. A document handed
        // over is never kept so: its fate is the one's who took it.
        constexpr int64_t kInterruptedDeliveries = 2;
        if (record && step != DeliveryStep::handedOver && record->interruptions.value_or(0) >= kInterruptedDeliveries) {
            keepInterrupted(HeldDocument{std::move(document), job, context, file, SpoolFiles::Claims::claim(file)}, stay);
            ++count;
            continue;
        }

        JobLogEntry entry = documentEntry("recover", "recover", "queued", document);
        entry.userName = document.userName;
        entry.detectedFormat = format;
        entry.bytes = found.size;
        entry.message = "Delivering a document left in the spool by an earlier run (originally job " +
                        (record ? std::to_string(record->jobID) : std::string("unknown")) + ").";
        log_->append(entry);

        HeldDocument recovered{std::move(document), job, context, file, SpoolFiles::Claims::claim(file)};
        if (step == DeliveryStep::handedOver) {
            // Someone else finishes it: the destination is asked how that ended (checkHandedOver), never given
            // it again here.
            {
                std::lock_guard guard(lock_);
                handedOver_.push_back(std::move(recovered));
                job->pendingDocuments -= 1;
            }
            settle(job);
        } else if (record && record->held.value_or(false)) {
            hold(std::move(recovered));
        } else {
            queueSpooled(std::move(recovered));
        }
        ++count;
    }
    return count;
}

int32_t VirtualPrinter::reprint(Bytes data, const SpoolRecord& record, const std::string& from) {
    std::vector<IPPAttribute> attributes = record.attributes();
    std::shared_ptr<Job> job;
    {
        std::lock_guard guard(lock_);
        int32_t id = numbers_->take();
        job = std::make_shared<Job>(id, record.jobName, record.userName, clock_(), record.declaredFormat,
                                    std::move(attributes));
        if (jobs_.count(id)) std::erase(jobOrder_, id);
        jobs_[id] = job;
        jobOrder_.push_back(id);
        trimHistory();
    }
    RequestContext context = serviceContext(fallbackHostAndPort_, record.remoteAddress.value_or(""),
                                            "Tarnix job history");

    JobLogEntry entry;
    entry.time = clock_();
    entry.event = "document";
    entry.operation = "reprint";
    entry.status = "queued";
    entry.jobID = job->id;
    entry.jobName = record.jobName;
    entry.userName = record.userName;
    entry.detectedFormat = record.format;
    entry.bytes = static_cast<int64_t>(data.size());
    std::string original = "(originally job " + std::to_string(record.jobID) + ").";
    entry.message = from == config_.name ? "Printing again " + original
                                         : "Printing again, from " + from + " " + original;
    log_->append(entry);

    auto self = shared_from_this();
    ConcurrentQueue::global().async(
        [self, job, context, declaredFormat = record.declaredFormat, data = SharedBytes(std::move(data))]() mutable {
            self->deliver(data, job, declaredFormat, context);
            // Spooled or delivered by now: the bytes are not needed while the job settles.
            data.reset();
            {
                std::lock_guard guard(self->lock_);
                job->allDocumentsReceived = true;
            }
            self->settle(job);
        });
    return job->id;
}

}  // namespace tarnix
