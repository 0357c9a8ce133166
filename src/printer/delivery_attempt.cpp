// Delivery attempts in flight, their records and their journals of written files.
#include "printer/delivery_attempt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/checked.h"
#include "common/files.h"
#include "common/service_stop.h"
#include "common/whole_files.h"
#include "common/written_file.h"
#include "json/json.h"
#include "printer/record_reading.h"
#include "printer/spool_files.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

// A journal larger than this was not written by an attempt (a line per file, a few hundred bytes each).
constexpr size_t kMaxJournalBytes = 64 << 20;

}  // namespace

// Every attempt in flight in this process, and the gate that lets one run alone.
struct AttemptRegistry {
    std::mutex lock;  // guards every field; taken before an attempt's own lock, never after
    std::condition_variable changed;
    std::vector<DeliveryAttempt*> inFlight;
    // Attempts waiting to run alone, and whether one does.
    int aloneWaiting = 0;
    bool aloneRunning = false;

    static AttemptRegistry& shared() {
        static AttemptRegistry* registry = new AttemptRegistry();  // never destroyed: attempts may end at exit
        return *registry;
    }

    // Attempts in flight that may still bring the service down: one handed over only waits for an answer.
    size_t active() const {
        return static_cast<size_t>(std::count_if(inFlight.begin(), inFlight.end(), [](DeliveryAttempt* attempt) {
            std::lock_guard guard(attempt->lock_);
            return !attempt->handedOver_;
        }));
    }
};

DeliveryAttempt::DeliveryAttempt(std::optional<fs::path> file, std::optional<SpoolRecord> record)
    : file_(std::move(file)), record_(std::move(record)) {
    if (record_) record_->upgrade();
    deliverAlone_ = record_ && record_->deliverAlone.value_or(false);
    AttemptRegistry& registry = AttemptRegistry::shared();
    std::unique_lock guard(registry.lock);
    // Looked at again now and then: an orderly stop ends every wait without a notice of its own.
    constexpr auto kLookAgain = std::chrono::milliseconds(200);
    if (deliverAlone_) {
        ++registry.aloneWaiting;
        while (!ServiceStop::underway() && (registry.aloneRunning || registry.active() > 0)) {
            registry.changed.wait_for(guard, kLookAgain);
        }
        --registry.aloneWaiting;
    } else {
        while (!ServiceStop::underway() && (registry.aloneRunning || registry.aloneWaiting > 0)) {
            registry.changed.wait_for(guard, kLookAgain);
        }
    }
    if (ServiceStop::underway() && file_) {
        registry.changed.notify_all();
        return;
    }
    const bool alone = registry.active() == 0;
    if (!alone) {
        // The others are no longer alone either: a death from now on is not laid at any one door.
        for (DeliveryAttempt* other : registry.inFlight) {
            std::lock_guard otherGuard(other->lock_);
            if (other->record_ && other->record_->deliveredAlone.value_or(false) && !other->handedOver_) {
                other->record_->deliveredAlone = false;
                other->writeRecord();
            }
        }
    }
    if (deliverAlone_) {
        registry.aloneRunning = true;
        runsAlone_ = true;
    }
    registry.inFlight.push_back(this);
    began_ = true;
    std::lock_guard own(lock_);
    if (record_ && file_) {
        record_->delivery = DeliveryStep::delivering;
        record_->attempt = checked::add<int64_t>(record_->attempt.value_or(0), 1).value_or(std::numeric_limits<int64_t>::max());
        record_->deliveredAlone = alone;
        record_->movingTo.reset();
        // Delivered all the same when it cannot be written: then a crash now is not counted, at worst.
        writeRecord();
    }
}

DeliveryAttempt::~DeliveryAttempt() {
    AttemptRegistry& registry = AttemptRegistry::shared();
    std::lock_guard guard(registry.lock);
    if (began_) std::erase(registry.inFlight, this);
    if (runsAlone_) registry.aloneRunning = false;
    registry.changed.notify_all();
}

bool DeliveryAttempt::writeRecord() {
    if (!record_ || !file_) return false;
    try {
        record_->writeBeside(*file_);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
DeliveryAttempt::PlacingHook& placingHook() {
    static DeliveryAttempt::PlacingHook hook;
    return hook;
}
}  // namespace

void DeliveryAttempt::setPlacingHook(PlacingHook hook) { placingHook() = std::move(hook); }

void DeliveryAttempt::placing(const fs::path& target, const struct stat& folder, const struct stat& file) {
    if (!file_) return;
    if (const PlacingHook& hook = placingHook()) {
        std::string jobName;
        {
            std::lock_guard guard(lock_);
            if (record_) jobName = record_->jobName;
        }
        hook(jobName);
    }
    std::lock_guard guard(lock_);
    const fs::path journal = SpoolFiles::attemptJournal(*file_);
    if (!journal_) {
        journal_ = FileDescriptor(::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!journal_) {
            throw fs::filesystem_error("cannot note what is written in", journal, std::error_code(errno, std::generic_category()));
        }
    }
    // Written, not flushed: a death of the process keeps what it wrote (the page cache is the kernel's), and the
    // destination's own rename that follows is no more durable against a power loss than this line.
    // One line a file: the folder's device and inode, the file's device, inode, size and modification time (in
    // nanoseconds), then its path as a JSON string.
    const FileIdentity folderIdentity = FileIdentity::of(folder);
    const WrittenFile written = WrittenFile::of(file);
    const std::string line = std::to_string(folderIdentity.device) + " " + std::to_string(folderIdentity.inode) + " " +
                             std::to_string(written.identity.device) + " " + std::to_string(written.identity.inode) +
                             " " + std::to_string(written.size) + " " + std::to_string(written.modified) + " " +
                             json::write(json::Value(target.string()), json::kLineStyle) + "\n";
    if (const int error = writeAllBytes(journal_.get(), std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
        error != 0) {
        throw fs::filesystem_error("cannot note what is written in", journal, std::error_code(error, std::generic_category()));
    }
}

void DeliveryAttempt::handingOver(const FileIdentity& place) {
    if (!file_) return;
    std::lock_guard guard(lock_);
    if (!record_) return;
    record_->handedOverTo = place.text();
    // Without the note a start could not tell the destination's own job from one put under its name.
    if (!writeRecord()) {
        record_->handedOverTo.reset();
        throw fs::filesystem_error("cannot note the hand-over in", SpoolRecord::sidecar(*file_),
                                   std::error_code(EIO, std::generic_category()));
    }
}

std::optional<FileIdentity> DeliveryAttempt::handedOverTo() const {
    std::lock_guard guard(lock_);
    if (!record_ || !record_->handedOverTo) return std::nullopt;
    return FileIdentity::parse(*record_->handedOverTo);
}

void DeliveryAttempt::handedOver() {
    {
        std::lock_guard guard(lock_);
        // A spooled document without an identity cannot be found again by a start: its attempt stays an attempt.
        if (handedOver_ || (file_ && (!record_ || !record_->documentID))) return;
        handedOver_ = true;
        if (record_ && file_) {
            record_->delivery = DeliveryStep::handedOver;
            record_->handedOverAs = record_->documentID;
            record_->deliveredAlone.reset();
            writeRecord();
            // What it wrote is the handed-over job's now.
            journal_.reset();
            removeQuietly(SpoolFiles::attemptJournal(*file_));
        }
    }
    // Waiting for an answer brings nobody down: another delivery may run beside it, even one that must run alone.
    AttemptRegistry& registry = AttemptRegistry::shared();
    std::lock_guard guard(registry.lock);
    if (runsAlone_) {
        registry.aloneRunning = false;
        runsAlone_ = false;
    }
    registry.changed.notify_all();
}

bool DeliveryAttempt::wasHandedOver() const {
    std::lock_guard guard(lock_);
    return handedOver_;
}

void DeliveryAttempt::handedOverAs(const std::string& identity) {
    {
        std::lock_guard guard(lock_);
        if (record_ && !record_->documentID && isDocumentID(identity)) record_->documentID = identity;
    }
    handedOver();
}

void DeliveryAttempt::saved(const FileList& files) {
    std::lock_guard guard(lock_);
    if (record_) {
        record_->delivery = DeliveryStep::saved;
        record_->deliveredAlone.reset();
        record_->deliverAlone.reset();
        record_->drawAlone.reset();
        record_->written.clear();
        record_->writtenIn.reset();
        if (files.size() <= SpoolRecord::kWrittenHeld) {
            for (const auto& file : files) record_->written.push_back(file.string());
            writeRecord();
        } else if (file_) {
            // A long list goes to the sidecar as it is written, and stays there only: a later write copies it.
            try {
                record_->writeBeside(*file_, files);
                record_->writtenIn = SpoolRecord::sidecar(*file_);
            } catch (const std::exception&) {
                // As writeRecord: the start after finds the journal and the step before.
            }
        }
    }
    // Only once the record says saved: a crash before finds the journal and takes the files for a cut attempt's.
    journal_.reset();
    if (file_) removeQuietly(SpoolFiles::attemptJournal(*file_));
}

std::vector<fs::path> DeliveryAttempt::failed(const std::string& reason) {
    std::lock_guard guard(lock_);
    journal_.reset();
    std::vector<fs::path> stay = file_ ? removeWritten(*file_) : std::vector<fs::path>{};
    if (record_) {
        record_->delivery = DeliveryStep::failed;
        record_->deliveredAlone.reset();
        record_->deliverAlone.reset();
        record_->drawAlone.reset();
        record_->failure = reason;
        record_->written.clear();
        record_->writtenIn.reset();
        for (const auto& file : stay) record_->written.push_back(file.string());
        writeRecord();
    }
    return stay;
}

void DeliveryAttempt::stopped() {
    std::lock_guard guard(lock_);
    journal_.reset();
    if (file_) removeWritten(*file_);
    if (record_ && !handedOver_) {
        record_->delivery = DeliveryStep::received;
        record_->deliveredAlone.reset();
        writeRecord();
    }
}

bool DeliveryAttempt::drawAlone() const {
    std::lock_guard guard(lock_);
    return record_ && record_->drawAlone.value_or(false);
}

int64_t DeliveryAttempt::cutShort(bool alone) {
    std::lock_guard guard(lock_);
    journal_.reset();
    if (file_) removeWritten(*file_);
    if (!record_) return 0;
    // Handed over, the document's fate is the agent's: nothing here counts against it or changes its record.
    if (handedOver_) return record_->interruptions.value_or(0);
    if (alone) {
        record_->interruptions = checked::add<int64_t>(record_->interruptions.value_or(0), 1)
                                     .value_or(std::numeric_limits<int64_t>::max());
    }
    // Written before the document is delivered again, so that a stop or a crash of the service between keeps both
    // the count and the suspicion for the next start.
    record_->drawAlone = true;
    record_->delivery = DeliveryStep::received;
    record_->deliveredAlone.reset();
    writeRecord();
    return record_->interruptions.value_or(0);
}

void DeliveryAttempt::stopAll() {
    AttemptRegistry& registry = AttemptRegistry::shared();
    std::lock_guard guard(registry.lock);
    for (DeliveryAttempt* attempt : registry.inFlight) {
        std::lock_guard own(attempt->lock_);
        if (!attempt->record_ || attempt->handedOver_ || attempt->record_->delivery != DeliveryStep::delivering) continue;
        attempt->record_->delivery = DeliveryStep::received;
        attempt->record_->deliveredAlone.reset();
        attempt->writeRecord();
    }
    registry.changed.notify_all();
}

bool DeliveryAttempt::waitUntilNoneInFlight(std::chrono::milliseconds limit) {
    AttemptRegistry& registry = AttemptRegistry::shared();
    std::unique_lock guard(registry.lock);
    return registry.changed.wait_for(guard, limit, [&registry] { return registry.active() == 0; });
}

std::vector<fs::path> DeliveryAttempt::removeWritten(const fs::path& spoolFile) {
    const fs::path journal = SpoolFiles::attemptJournal(spoolFile);
    std::vector<fs::path> stay;
    std::optional<std::string> text = readRecordFile(journal);
    if (!text) {
        removeQuietly(journal);
        return stay;
    }
    if (text->size() > kMaxJournalBytes) text->resize(kMaxJournalBytes);
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        // A line cut by a crash names a file that never got its name.
        if (end == std::string::npos) break;
        const std::string line = text->substr(start, end - start);
        start = end + 1;
        unsigned long long folderDevice = 0, folderInode = 0, fileDevice = 0, fileInode = 0;
        long long size = 0, modified = 0;
        int consumed = 0;
        if (std::sscanf(line.c_str(), "%llu %llu %llu %llu %lld %lld %n", &folderDevice, &folderInode, &fileDevice,
                        &fileInode, &size, &modified, &consumed) != 6) {
            continue;
        }
        fs::path target;
        try {
            const json::Value name = json::parse(std::string_view(line).substr(static_cast<size_t>(consumed)));
            if (!name.is_string()) continue;
            target = name.get<std::string>();
        } catch (const std::exception&) {
            continue;
        }
        if (!target.has_parent_path() || !target.has_filename()) continue;
        // The folder may be another account's, and its path may lead elsewhere by now (a folder renamed and a link
        // put in its place): it must be the very folder written into; the file is looked at and removed through
        // it, never through a path, and only while it is the very file written.
        // (A link is followed where the identity decides: a printer's folder the user keeps elsewhere is named
        // through one, and a path that leads to another folder now is told by that folder's identity.)
        const FileDescriptor folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) continue;
        struct stat info {};
        if (::fstat(folder.get(), &info) != 0 || !(FileIdentity{folderDevice, folderInode}).is(info)) continue;
        const WrittenFile written{FileIdentity{fileDevice, fileInode}, static_cast<int64_t>(size), static_cast<int64_t>(modified)};
        if (removeIfWritten(folder.get(), target.filename().string(), written) == WrittenRemoval::failed) {
            stay.push_back(target);
        }
    }
    removeQuietly(journal);
    return stay;
}

}  // namespace tarnix
