// Handing a document to the owner's login agent through the outbox, and waiting for its answer.
#include "outbox/outbox_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "common/accounts.h"
#include "common/delivery_progress.h"
#include "common/describe.h"
#include "common/file_descriptor.h"
#include "common/follow_up_error.h"
#include "delivery/device_names.h"
#include "delivery/folder_destination.h"
#include "outbox/outbox_files.h"
#include "printer/uuid.h"

namespace tarnix {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// A result lists the saved files' paths and a few notes: a few kilobytes. Anything larger is not an answer.
constexpr size_t kMaxResultBytes = 256 * 1024;
// A ticket holds the printer's settings entry besides the file names.
constexpr size_t kMaxTicketBytes = 1 << 20;
// The job's files and ticket: the service's to write, the owner's (through the folder's inherited ACL, whose mask
// the group bits set) only to read.
constexpr mode_t kJobFileMode = 0644;

// What the job folder holds as its result at one poll.
struct ResultRead {
    std::optional<Outbox::Result> result;
    // Set when result.json is there but is no regular file of a readable size (a link, a FIFO, a device,
    // something huge): the job has failed, and nothing is waited for or followed.
    std::optional<std::string> odd;
};

ResultRead readResult(int jobFolder) {
    Bytes text;
    try {
        text = OutboxFiles::readFileAt(jobFolder, Outbox::resultName, kMaxResultBytes);
    } catch (const fs::filesystem_error& error) {
        // Not there yet: looked at again at the next poll.
        if (error.code().value() == ENOENT) return {};
        return {std::nullopt, error.code().message()};
    }
    try {
        return {Outbox::decode<Outbox::Result>(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())),
                std::nullopt};
    } catch (const std::exception&) {
        // Still being written by an agent that writes in place: looked at again at the next poll.
        return {};
    }
}

std::atomic<bool>& handingOver() {
    static std::atomic<bool> flag{false};
    return flag;
}

// The folder `name` in `outbox` when it is a folder of the service's own (never through a link); else none.
FileDescriptor openOwnFolder(int outbox, const std::string& name) {
    FileDescriptor fd(::openat(outbox, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) return FileDescriptor();
    return fd;
}

Outbox::Ticket readTicket(int jobFolder) {
    const Bytes text = OutboxFiles::readFileAt(jobFolder, Outbox::ticketName, kMaxTicketBytes, ::geteuid());
    return Outbox::decode<Outbox::Ticket>(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

[[noreturn]] void failWith(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Whether `saved` is the name the agent gives a copy of the job's file `name`: the name itself, or its " (n)"
// form before the extension when that was taken.
bool isCopyName(const std::string& saved, const std::string& name) {
    if (saved == name) return true;
    const std::string extension = fs::path(name).extension().string();
    const std::string base = name.substr(0, name.size() - extension.size());
    if (!saved.starts_with(base + " (") || !saved.ends_with(")" + extension)) return false;
    const size_t from = base.size() + 2;
    const size_t length = saved.size() - extension.size() - 1 - from;
    if (length == 0 || length > 4) return false;
    return std::all_of(saved.begin() + static_cast<ptrdiff_t>(from), saved.begin() + static_cast<ptrdiff_t>(from + length),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

OutboxDestination::OutboxDestination(Options options) : options_(std::move(options)) {}

std::string OutboxDestination::keptNote(const std::string& owner) {
    return "Kept for " + owner + " until their login agent (tarnixd agent) runs; it is delivered then.";
}

std::string OutboxDestination::jobName(const ReceivedDocument& document) {
    if (isDocumentID(document.documentID)) return "job-" + document.documentID;
    return "job-" + std::to_string(document.jobID) + "-" + std::to_string(document.documentNumber) + "-" +
           UUID::random().uuidString().substr(0, 8);
}

void OutboxDestination::handOverWaitingJobs(bool on) { handingOver().store(on); }

void OutboxDestination::removeLeftStaging(const std::filesystem::path& outbox) {
    FileDescriptor folder;
    std::vector<std::string> names;
    try {
        folder = OutboxFiles::openFolder(outbox);
        names = OutboxFiles::namesIn(folder.get());
    } catch (const std::exception&) {
        return;
    }
    for (const std::string& name : names) {
        if (!name.starts_with("job-") || !name.ends_with(".partial")) continue;
        // Only the service's own: the owner may put anything in here, and what is theirs stays.
        if (FileDescriptor staging = openOwnFolder(folder.get(), name)) {
            OutboxFiles::removeFolder(folder.get(), name, staging.get());
        }
    }
}

void OutboxDestination::checkSaved(int jobFolder, const Outbox::Ticket& ticket, const Outbox::Result& result) const {
    // A save is judged by what was true when the agent made it: the job folder handed over, the ticket the service
    // wrote and the answer. Not by the owner's folder as it is when the answer is read, which may be half a minute
    // later or after the service was away for days: a saved file is the user's to rename, file away, annotate or
    // delete, and none of that makes the save a failure, nor the document one to print again. (Only an answer
    // that gives no sizes, from an agent of an earlier version, has nothing else to go by.)
    const std::string answer = "the answer in " + options_.owner + "'s outbox ";
    if (result.files.size() != ticket.files.size()) {
        throw OutboxError(answer + "names " + std::to_string(result.files.size()) + " saved files where the job has " +
                          std::to_string(ticket.files.size()));
    }
    for (size_t index = 0; index < result.files.size(); ++index) {
        const fs::path file(result.files[index]);
        const std::string& name = ticket.files[index];
        if (!file.is_absolute() || !isCopyName(file.filename().string(), name)) {
            throw OutboxError(answer + "names " + file.string() + " for " + name + ", which is not a copy of it");
        }
        // The agent takes each file out of the job once every copy is in place.
        struct stat left{};
        if (Outbox::isPlainName(name) && ::fstatat(jobFolder, name.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0) {
            throw OutboxError(answer + "says " + name + " was saved, but it is still in the job");
        }
        // A copy is the job's file byte for byte, so it has the size the ticket declares; only a copy the agent
        // gave a text layer has a size of its own. An answer naming a file of another size names something else
        // (another file of the owner's under the job's file name), whatever size it claims for it.
        const std::optional<uint64_t> declared =
            Outbox::addsTextLayer(ticket.printer, name) ? std::nullopt : std::optional(ticket.fileSizes.at(index));
        if (result.fileSizes) {
            if (declared && result.fileSizes->at(index) != *declared) {
                throw OutboxError(answer + "names " + file.string() + " of " + std::to_string(result.fileSizes->at(index)) +
                                  " bytes where the job's " + name + " has " + std::to_string(*declared));
            }
            continue;
        }
        checkSavedFileNow(file, name, declared);
    }
}

void OutboxDestination::checkSavedFileNow(const fs::path& file, const std::string& name,
                                          std::optional<uint64_t> declared) const {
    // An agent that does not report what it saved (one of an earlier version, still running in a session) can
    // only be taken at its word as far as the owner's folder bears it out now; as far as this account may look
    // into it (a home closed to others hides it: then the job's own state is all there is to go by).
    const std::string answer = "the answer in " + options_.owner + "'s outbox ";
    struct stat info{};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw OutboxError(answer + "names " + file.string() + ", which is not there");
        return;
    }
    if (!S_ISREG(info.st_mode)) throw OutboxError(answer + "names " + file.string() + ", which is not a plain file");
    const std::optional<accounts::User> owner = accounts::lookUpUser(options_.owner);
    if (owner && info.st_uid != owner->uid) {
        throw OutboxError(answer + "names " + file.string() + ", which is not " + options_.owner + "'s file");
    }
    if (declared && static_cast<uint64_t>(info.st_size) != *declared) {
        throw OutboxError(answer + "names " + file.string() + ", which holds " + std::to_string(info.st_size) +
                          " bytes where the job's " + name + " has " + std::to_string(*declared));
    }
}

FileDescriptor OutboxDestination::jobFolderOf(int outbox, const std::string& name, const ReceivedDocument& document,
                                              bool handedOverBefore) const {
    FileDescriptor fd(::openat(outbox, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT) return fd;
        // A link, or a file, under the job's name.
        if (error == ELOOP || error == ENOTDIR) throw OutboxError(notTheJob(name));
        failWith("cannot open", options_.outbox / name, error);
    }
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) throw OutboxError(notTheJob(name));
    if (document.handedOverTo) {
        if (!document.handedOverTo->is(info)) throw OutboxError(notTheJob(name));
    } else if (!handedOverBefore) {
        // Never handed over, as far as the printer knows: whatever has the job's name is not its job.
        throw OutboxError(notTheJob(name));
    }
    return fd;
}

std::string OutboxDestination::notTheJob(const std::string& name) const {
    return "what stands as " + name + " in " + options_.owner + "'s outbox is not the job folder Tarnix handed over";
}

std::optional<Delivery> OutboxDestination::answer(int outbox, const std::string& name, int jobFolder,
                                                  const Outbox::Ticket& ticket, const Delivery& base) const {
    ResultRead read = readResult(jobFolder);
    if (read.odd) {
        // Kept as it is for the agent, which ages finished jobs out without opening what they hold.
        throw OutboxError("the answer in " + options_.owner + "'s outbox is not one Tarnix can read (" + *read.odd + ")");
    }
    std::optional<Outbox::Result>& result = read.result;
    if (!result) return std::nullopt;
    // A job the printer follows by its identity stays, answer and all, until the printer has recorded the answer
    // (settled()): a stop in between hears the same answer at the next start instead of saving the job again.
    const bool followed = ticket.documentID.has_value();
    std::vector<fs::path> files(result->files.begin(), result->files.end());
    if (result->error && result->files.size() < ticket.files.size()) {
        // Not everything reached the owner's folder, and the printer is told that the document was not
        // saved. Unfollowed, the job's files stay where they are: they are its only copy.
        throw OutboxError(*result->error);
    }
    // A save is recorded only with the files it names, as they are: the answer is written where the owner may
    // write too, and a record that says saved with nothing saved would be false.
    checkSaved(jobFolder, ticket, *result);
    if (result->error) {
        if (!followed) OutboxFiles::removeFolder(outbox, name, jobFolder);
        FollowUpError error = FollowUpError::reported(*result->error);
        error.setSavedFiles(std::move(files));
        throw error;
    }
    if (!followed) OutboxFiles::removeFolder(outbox, name, jobFolder);
    Delivery done = base;
    done.files = std::move(files);
    done.notes.insert(done.notes.end(), result->notes.begin(), result->notes.end());
    return done;
}

std::optional<Delivery> OutboxDestination::outcome(const ReceivedDocument& document) {
    if (!isDocumentID(document.documentID)) return Delivery{};
    const std::string name = jobName(document);
    FileDescriptor outbox;
    try {
        outbox = OutboxFiles::openFolder(options_.outbox);
    } catch (const std::exception&) {
        // Not to be looked into now (out of descriptors, say): asked again later, and a start delivers it anew.
        return std::nullopt;
    }
    // Only the folder handed over, by its identity (a build that did not note it: by its owner alone). One the
    // owner moved away, or put something else in place of, gives no answer: whether the document was saved is
    // not known, and it is kept to print again.
    FileDescriptor job;
    try {
        job = jobFolderOf(outbox.get(), name, document, true);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    if (!job) {
        throw OutboxError("the job handed to " + options_.owner + "'s session is no longer in their outbox, so " +
                          "whether it was saved is not known");
    }
    Outbox::Ticket ticket;
    try {
        ticket = readTicket(job.get());
    } catch (const std::exception& error) {
        throw OutboxError("the job handed to " + options_.owner + "'s session can no longer be read (" +
                          describe(error) + ")");
    }
    if (ticket.documentID != document.documentID) throw OutboxError(notTheJob(name));
    return answer(outbox.get(), name, job.get(), ticket, Delivery{});
}

void OutboxDestination::settled(const ReceivedDocument& document) {
    if (!isDocumentID(document.documentID)) return;
    const std::string name = jobName(document);
    try {
        const FileDescriptor outbox = OutboxFiles::openFolder(options_.outbox);
        FileDescriptor job = openOwnFolder(outbox.get(), name);
        if (!job) return;
        // Only the job handed over, when the printer knows which folder that was.
        struct stat folder{};
        if (document.handedOverTo && (::fstat(job.get(), &folder) != 0 || !document.handedOverTo->is(folder))) return;
        // Only an answered job: one the agent has yet to see must reach it.
        struct stat info{};
        if (::fstatat(job.get(), Outbox::resultName, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
        OutboxFiles::removeFolder(outbox.get(), name, job.get());
    } catch (const std::exception&) {
        // Left for the next delivery of the document, which reads the same answer.
    }
}

Delivery OutboxDestination::deliver(const ReceivedDocument& document) {
    const std::string name = jobName(document);
    const std::string stagingName = name + ".partial";

    // The owner may write in the outbox, so every step below goes through descriptors: a folder renamed away
    // and a link put in its place never redirect the service's writes, reads or removals out of the outbox.
    const FileDescriptor outbox = OutboxFiles::openFolder(options_.outbox);

    Delivery saved;
    Outbox::Ticket ticket;
    FileDescriptor staging;
    if (isDocumentID(document.documentID)) {
        // The document may have been handed over already, by a start that stopped before it heard the answer:
        // that job is waited for again, never staged a second time (the agent would save both). A staging
        // folder that start left is no hand-over, and is made afresh.
        if (FileDescriptor left = openOwnFolder(outbox.get(), stagingName)) {
            OutboxFiles::removeFolder(outbox.get(), stagingName, left.get());
        }
        // Only the very folder handed over is waited for again: one the owner put under its name is never taken
        // for it, and fails the delivery (the document is kept to print again).
        if (FileDescriptor handed = jobFolderOf(outbox.get(), name, document, document.deliveryInterrupted)) {
            try {
                ticket = readTicket(handed.get());
            } catch (const std::exception& error) {
                throw OutboxError("the job handed to " + options_.owner + "'s session before the service stopped can no longer be read (" +
                                  describe(error) + ")");
            }
            if (ticket.documentID != document.documentID) throw OutboxError(notTheJob(name));
            staging = std::move(handed);
        }
    }

    if (!staging) {
        if (::mkdirat(outbox.get(), stagingName.c_str(), 0777) != 0) failWith("cannot create", options_.outbox / stagingName, errno);
        try {
            staging = OutboxFiles::openFolderAt(outbox.get(), stagingName);
            struct stat info{};
            if (::fstat(staging.get(), &info) != 0 || info.st_uid != ::geteuid()) {
                failWith("cannot create", options_.outbox / stagingName, EPERM);
            }
        } catch (...) {
            ::unlinkat(outbox.get(), stagingName.c_str(), AT_REMOVEDIR);
            throw;
        }
        // The folder destination works by path; this one names the folder held open, wherever it is moved.
        const fs::path stagingPath = "/proc/self/fd/" + std::to_string(staging.get());

        // Saved as the printer saves for itself, minus the searchable text: that, like every follow-up action,
        // belongs to the agent in the owner's session.
        const VirtualPrinterSpec& entry = options_.printer;
        try {
            FolderDestination::Options saving;
            saving.folder = stagingPath;
            saving.format = entry.saveFormat();
            saving.renderer = options_.renderer;
            saving.reader = options_.reader;
            saving.resolution = entry.resolution.value_or(VirtualPrinterSpec::kDefaultResolution);
            saving.nameTemplate = entry.nameTemplate();
            saving.deviceNames = DeviceNames::shared();
            // The owner reads the job's files through the outbox's inherited ACL, and may not change them.
            saving.fileMode = kJobFileMode;
            saved = FolderDestination(std::move(saving)).deliver(document);

            ticket.createdAt = Clock::now();
            for (const fs::path& file : saved.files) {
                const std::string fileName = file.filename().string();
                // Declared, so that the agent copies no more than this service saved whatever the file holds later.
                struct stat info{};
                if (::fstatat(staging.get(), fileName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    failWith("cannot read", options_.outbox / stagingName / fileName, errno);
                }
                ticket.files.push_back(fileName);
                ticket.fileSizes.push_back(static_cast<uint64_t>(info.st_size));
            }
            ticket.jobID = document.jobID;
            ticket.jobName = document.jobName;
            if (isDocumentID(document.documentID)) ticket.documentID = document.documentID;
            ticket.printer = entry;
            // The agent acts only on tickets naming its user as the owner, so the owner the service settled on
            // (the entry's, else the settings') is written in.
            if (!ticket.printer.owner) ticket.printer.owner = options_.owner;
            OutboxFiles::writeNewFileAt(staging.get(), Outbox::ticketName, bytesOf(Outbox::encode(ticket.toJSON())),
                                        kJobFileMode);
            // The printer notes which folder it hands over before it has the job's name, so that only this very
            // folder's answer is ever taken for the document's.
            if (DeliveryProgress* progress = DeliveryProgress::current()) {
                struct stat made{};
                if (::fstat(staging.get(), &made) != 0) failWith("cannot look at", options_.outbox / stagingName, errno);
                progress->handingOver(FileIdentity::of(made));
            }
        } catch (...) {
            OutboxFiles::removeFolder(outbox.get(), stagingName, staging.get());
            throw;
        }

        if (const int error = OutboxFiles::renameWithoutReplacing(outbox.get(), stagingName, name); error != 0) {
            // Nobody reads a staging folder, and the job is reported failed: it goes.
            OutboxFiles::removeFolder(outbox.get(), stagingName, staging.get());
            throw fs::filesystem_error("cannot hand the job over", options_.outbox / stagingName, options_.outbox / name,
                                       std::error_code(error, std::generic_category()));
        }
        if (!OutboxFiles::isSameEntry(outbox.get(), name, staging.get())) {
            // Something else was put under the staging name and got handed over: the job's own folder is emptied
            // wherever it went, and whatever now has the job's name is never read.
            OutboxFiles::removeFolder(outbox.get(), stagingName, staging.get());
            throw OutboxError("the job's folder in " + options_.owner + "'s outbox was replaced while it was filled");
        }
    }
    const int jobFolder = staging.get();
    std::optional<FileIdentity> place;
    if (struct stat handed{}; ::fstat(jobFolder, &handed) == 0) place = FileIdentity::of(handed);
    // The job is the agent's from here: the printer's attempt no longer counts a stop or a crash against it.
    if (DeliveryProgress* progress = DeliveryProgress::current()) progress->handedOver();

    const auto poll = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.pollInterval));
    Delivery delivery;
    delivery.notes = saved.notes;

    const auto answered = [&] { return answer(outbox.get(), name, jobFolder, ticket, delivery); };

    const auto firstDeadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.firstContact));
    bool alive = false;
    for (;;) {
        if (std::optional<Delivery> done = answered()) return std::move(*done);
        if (Outbox::agentIsRunning(options_.outbox, Clock::now())) {
            alive = true;
            break;
        }
        // A restart in place does not wait: the job is in the outbox, where the agent finds it.
        if (Clock::now() >= firstDeadline || handingOver().load()) break;
        std::this_thread::sleep_for(poll);
    }

    if (!alive) {
        const auto age = Outbox::heartbeatAge(options_.outbox, Clock::now());
        const std::string detail = age ? "last checked in " + std::to_string(static_cast<int64_t>(std::trunc(*age))) + " s ago"
                                       : "no check-in found";
        delivery.notes.push_back(keptNote(options_.owner));
        delivery.notes.push_back("No agent for " + options_.owner + " answered (" + detail + ").");
        delivery.handedOver = isDocumentID(document.documentID);
        delivery.handedOverTo = place;
        return delivery;
    }

    const auto resultDeadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.wait));
    while (Clock::now() < resultDeadline && !handingOver().load()) {
        if (std::optional<Delivery> done = answered()) return std::move(*done);
        std::this_thread::sleep_for(poll);
    }
    delivery.notes.push_back("Handed to " + options_.owner + "'s session, which is still working on it.");
    delivery.handedOver = isDocumentID(document.documentID);
    delivery.handedOverTo = place;
    return delivery;
}

}  // namespace tarnix
