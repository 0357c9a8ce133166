// Handing a document to the owner's login agent through the outbox, and waiting for its answer.
#include "outbox/outbox_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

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
    if (result->error) {
        if (result->files.size() < ticket.files.size()) {
            // Not everything reached the owner's folder, and the printer is told that the document was not
            // saved. Unfollowed, the job's files stay where they are: they are its only copy.
            throw OutboxError(*result->error);
        }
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
    const FileDescriptor job = openOwnFolder(outbox.get(), name);
    if (!job) return Delivery{};
    Outbox::Ticket ticket;
    try {
        ticket = readTicket(job.get());
    } catch (const std::exception& error) {
        throw OutboxError("the job handed to " + options_.owner + "'s session can no longer be read (" +
                          describe(error) + ")");
    }
    return answer(outbox.get(), name, job.get(), ticket, Delivery{});
}

void OutboxDestination::settled(const ReceivedDocument& document) {
    if (!isDocumentID(document.documentID)) return;
    const std::string name = jobName(document);
    try {
        const FileDescriptor outbox = OutboxFiles::openFolder(options_.outbox);
        const FileDescriptor job = openOwnFolder(outbox.get(), name);
        if (!job) return;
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
        if (FileDescriptor handed = openOwnFolder(outbox.get(), name)) {
            try {
                ticket = readTicket(handed.get());
            } catch (const std::exception& error) {
                throw OutboxError("the job handed to " + options_.owner + "'s session before the service stopped can no longer be read (" +
                                  describe(error) + ")");
            }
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
            saving.resolution = entry.resolution.value_or(VirtualPrinterSpec::kDefaultResolution);
            saving.nameTemplate = entry.nameTemplate();
            saving.deviceNames = DeviceNames::shared();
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
            OutboxFiles::writeNewFileAt(staging.get(), Outbox::ticketName, bytesOf(Outbox::encode(ticket.toJSON())));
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
    return delivery;
}

}  // namespace tarnix
