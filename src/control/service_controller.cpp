// Answering control requests: permissions, jobs, held jobs, kept documents, certificates and the unlock.
#include "control/service_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "access/certificate_trust.h"
#include "common/accounts.h"
#include "common/console.h"
#include "common/describe.h"
#include "common/file_descriptor.h"
#include "common/text.h"
#include "common/time_format.h"
#include "common/whole_files.h"
#include "printer/job.h"
#include "printer/printer_router.h"
#include "printer/retention.h"
#include "printer/spool_record.h"
#include "printer/virtual_printer.h"
#include "settings/sharing_names.h"
#include "support/tarnix_version.h"

namespace tarnix {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fallbacks apply when a request gives no limit, and the maxima cap what it may ask for;
// clamp() applies both.
constexpr int64_t kDefaultJobs = 50;
constexpr int64_t kMaxJobs = 500;
constexpr int64_t kDefaultHistory = 200;
constexpr int64_t kMaxHistory = 1000;
constexpr int kThumbnailPixels = 256;
// Measured from the moment of the check, not from the last use, so a steady stream of requests
// still leads to a new check.
constexpr auto kUnlockMemory = 15s;
// The gap between answering a request and running the restart or apply callback, so that the
// answer is returned before the callback is due.
constexpr auto kRestartDelay = 300ms;

// history() gives this same text for a missing document and for one the caller may not use, so the
// two must not be worded apart.
const char* const kNotKept = "That document is no longer kept.";
// A reprint or thumbnail that names no kept document: the caller left out the item, which history lists.
const char* const kNoItem = "Name the kept document with its item, as the history lists it.";

// The default for accountUID. An unknown name comes back as nullopt, which ownedEntries reads as
// owning nothing and prepare refuses.
std::optional<uid_t> lookUpAccount(const std::string& name) {
    const auto user = accounts::lookUpUser(name);
    if (!user) return std::nullopt;
    return user->uid;
}

// The result lies between 1 and high, so callers can cast it to size_t and need not handle zero.
// With a fallback of 50 and a high of 500, a missing value gives 50, 0 or -3 gives 1, and 9000
// gives 500.
int64_t clamp(std::optional<int64_t> value, int64_t fallback, int64_t high) {
    return std::clamp<int64_t>(value.value_or(fallback), 1, high);
}

// The file never exists, even for a moment, with looser rights or half its content.
void writeAtomically(const fs::path& target, const std::string& bytes, mode_t mode) {
    try {
        writeFileAtomically(target, bytes, mode);
    } catch (const fs::filesystem_error& error) {
        // Rethrown with the target's path and the original error code, so the message names the
        // file that was to be written. Exceptions of other types pass through unchanged.
        throw fs::filesystem_error("cannot write the settings", target, error.code());
    }
}

// nullopt means the file could not be opened or read. An empty file gives an empty string instead:
// inserting nothing sets the fail bit on contents, not on in. Reprinting therefore tests for
// emptiness separately.
std::optional<std::string> readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return contents.str();
}

}  // namespace

// accountUID, schedule and now are callables given working defaults here, and the rest of the
// class goes through them rather than calling the system directly. checkUnlock gets no value here;
// while it is empty, unlocked() hands callers back unchanged.
ServiceController::ServiceController(Environment environment, ServiceConfiguration settings,
                                     std::shared_ptr<PrinterRouter> router,
                                     std::vector<VirtualPrinterEntry> virtualPrinters, Callbacks callbacks,
                                     uint32_t serviceUID, CertificateTrust& trust,
                                     std::shared_ptr<KeptDocuments> keptDocuments)
    : accountUID(lookUpAccount),
      schedule([](std::chrono::milliseconds delay, std::function<void()> work) {
          // The thread is detached, so scheduling returns at once and nothing waits for the work
          // or can cancel it. The work is moved into the thread, which makes it independent of the
          // caller's stack, but whatever it refers to must still exist when the delay ends.
          std::thread([delay, work = std::move(work)] {
              std::this_thread::sleep_for(delay);
              work();
          }).detach();
      }),
      now([] { return std::chrono::system_clock::now(); }),
      environment_(std::move(environment)),
      router_(std::move(router)),
      virtualPrinters_(std::move(virtualPrinters)),
      callbacks_(std::move(callbacks)),
      serviceUID_(serviceUID),
      trust_(trust),
      keptDocuments_(std::move(keptDocuments)),
      settings_(std::move(settings)) {}

// Looks at the isAdmin flag of the peer it is given, so after an unlock it must be handed the copy
// that unlocked() returned, not the original peer.
bool ServiceController::privileged(const ControlPeer& caller) const {
    return caller.isAdmin || caller.uid == serviceUID_;
}

// Privileged callers get all set and an empty printer set; others get the printers they own.
// Owning none throws the refusal text, so the methods that call this need no check of their own
// for an empty set.
ServiceController::AllowedPrinters ServiceController::allowedPrinters(const ControlPeer& caller,
                                                                      const char* refusal) const {
    if (privileged(caller)) return AllowedPrinters{.all = true, .printers = {}};
    AllowedPrinters allowed{.all = false, .printers = ownedPrinters(caller)};
    if (allowed.printers.empty()) throw ControlRefusal(refusal);
    return allowed;
}

// Printers still in the router come first. A retired printer is added only if no router printer
// has its resource path, so a queue that came back is represented by its new printer and not
// listed twice.
std::vector<std::shared_ptr<VirtualPrinter>> ServiceController::printersWithRetired() const {
    std::vector<std::shared_ptr<VirtualPrinter>> printers = router_->printers();
    if (!callbacks_.retired) return printers;
    std::set<std::string> paths;
    for (const auto& printer : printers) paths.insert(printer->config().resourcePath);
    for (auto& printer : callbacks_.retired()) {
        if (!paths.contains(printer->config().resourcePath)) printers.push_back(std::move(printer));
    }
    return printers;
}

// Returns a copy taken under the lock, so callers can read or edit it at leisure; edits reach
// settings_ only when a method stores them back.
ServiceConfiguration ServiceController::currentSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

SettingsSnapshot ServiceController::snapshot(ServiceConfiguration settings, std::optional<std::string> rejected) const {
    return SettingsSnapshot{.settings = std::move(settings),
                            .path = environment_.settingsURL.string(),
                            .fixedByCommandLine = environment_.fixedByCommandLine,
                            .rejected = std::move(rejected)};
}

// The unlock.

ControlPeer ServiceController::unlocked(const ControlPeer& caller, const std::optional<Bytes>& form, TimePoint when) {
    // Callers who are already privileged, requests without a form and a service without a checker
    // skip the unlock altogether, so checkUnlock is not run for them.
    if (!form || caller.isAdmin || caller.uid == serviceUID_ || !checkUnlock) return caller;
    // Promotes a copy: the peer that came in keeps its own rights, and the promotion lasts for the
    // request being answered.
    auto promoted = [&caller](const AdminUnlock& unlock) {
        ControlPeer peer = caller;
        peer.isAdmin = true;
        peer.unlockedBy = unlock.administrator.value_or("an administrator");
        return peer;
    };
    // A pid can be reused by the system after its process ends, so the start time and uid must
    // match as well before a remembered unlock counts.
    auto sameProcess = [&caller](const RememberedUnlock& remembered) {
        return remembered.pid == caller.pid && remembered.processStart == caller.processStart &&
               remembered.uid == caller.uid;
    };
    {
        // The lock is dropped before checkUnlock runs and taken again afterwards, so a slow check
        // does not hold up other requests that need the settings. lastUnlock_ may change in
        // between, which is why it is examined afresh below.
        std::lock_guard lock(mutex_);
        // With a check made at second 0, a request at second 14 is promoted from memory and one at
        // second 15 is checked again, because the comparison is strict and reuse does not move
        // checkedAt.
        if (lastUnlock_ && sameProcess(*lastUnlock_) && when - lastUnlock_->checkedAt < kUnlockMemory) {
            return promoted(lastUnlock_->unlock);
        }
    }
    const std::optional<AdminUnlock> unlock = checkUnlock(*form, caller);
    bool announce = false;
    {
        std::lock_guard lock(mutex_);
        if (!unlock) {
            // A failed check forgets the unlock of this same process, but leaves one that belongs
            // to another process in place.
            if (lastUnlock_ && sameProcess(*lastUnlock_)) lastUnlock_.reset();
            return caller;
        }
        // Must be worked out before lastUnlock_ is overwritten on the next statement. Renewing the
        // unlock of the same process stays quiet; since a single unlock is remembered, two
        // processes taking turns are announced at each change.
        announce = !lastUnlock_ || !sameProcess(*lastUnlock_);
        lastUnlock_ = RememberedUnlock{.pid = caller.pid,
                                       .processStart = caller.processStart,
                                       .uid = caller.uid,
                                       .unlock = *unlock,
                                       .checkedAt = when};
    }
    if (announce) {
        console::line(timefmt::iso8601Local(std::chrono::system_clock::now()) + " Settings unlocked for " +
                      console::escaped(caller.userName) + " by " + unlock->administrator.value_or("an administrator"));
    }
    return promoted(*unlock);
}

// An entry belongs to its own owner if it names one, otherwise to the owner in the settings. With
// a settings owner of ann and entries owned by bob and by nobody, bob gets the first and ann the
// second. The pointers refer into virtualPrinters_, so that vector must not change while they are
// in use.
std::vector<const ServiceController::VirtualPrinterEntry*> ServiceController::ownedEntries(
    const ControlPeer& caller) const {
    std::optional<std::string> owner;
    {
        // Only the owner is copied under the lock; the account lookups that follow run without it.
        std::lock_guard lock(mutex_);
        owner = settings_.owner;
    }
    std::vector<const VirtualPrinterEntry*> owned;
    // Remembers each name's result, failed lookups included, so ten printers with one owner cost
    // one lookup per call. It lives for this call alone, so accounts created or removed later are
    // noticed next time.
    std::map<std::string, std::optional<uid_t>> known;
    for (const VirtualPrinterEntry& running : virtualPrinters_) {
        const std::optional<std::string> name = running.entry.owner ? running.entry.owner : owner;
        // With no owner on the entry or in the settings, the printer belongs to nobody and is left
        // to privileged callers.
        if (!name) continue;
        auto found = known.find(*name);
        if (found == known.end()) found = known.emplace(*name, accountUID ? accountUID(*name) : std::nullopt).first;
        if (found->second && *found->second == caller.uid) owned.push_back(&running);
    }
    return owned;
}

// Counts entries whether or not they have a printer object, unlike ownedPrinters. The owner of a
// printer that isn't running can thus read the settings while being refused the jobs.
std::set<std::string> ServiceController::ownedPaths(const ControlPeer& caller) const {
    std::set<std::string> paths;
    for (const VirtualPrinterEntry* running : ownedEntries(caller)) paths.insert(running->path);
    return paths;
}

// Holds plain addresses for comparing, without sharing ownership: they stay valid as long as the
// entries in virtualPrinters_ keep their printers.
std::set<const VirtualPrinter*> ServiceController::ownedPrinters(const ControlPeer& caller) const {
    std::set<const VirtualPrinter*> printers;
    for (const VirtualPrinterEntry* running : ownedEntries(caller)) {
        if (running->printer) printers.insert(running->printer.get());
    }
    return printers;
}

// Answering.

ControlResponse ServiceController::handle(const ControlRequest& request, const ControlPeer& peer) {
    // The unlock is inside the try as well, so a standard exception from checking the form or from
    // any operation below becomes a failure answer instead of leaving this method.
    try {
        // Everything below must use caller rather than peer, since an unlock shows only in the
        // returned copy. Passing peer on would refuse a user who has just unlocked.
        const ControlPeer caller = unlocked(peer, request.authorization, now());
        const bool isPrivileged = privileged(caller);
        ControlResponse answer(true);
        // There is no default case: an operation value that matches none of the cases drops out of
        // the switch to the failure after it.
        switch (request.op) {
            case ControlOperation::hello:
                answer.hello = ControlHello{.protocolVersion = control::kProtocolVersion,
                                            .serviceVersion = environment_.serviceVersion,
                                            .serviceBuild = environment_.serviceBuild,
                                            .system = environment_.system,
                                            .user = caller.userName,
                                            .canChangeSettings = isPrivileged,
                                            .unlockedBy = caller.unlockedBy,
                                            .settingsPath = environment_.settingsURL.string(),
                                            .port = environment_.port};
                return answer;
            case ControlOperation::status:
                // Without a status callback the answer still carries an empty object, so the
                // caller sees an answered request and not a missing field.
                answer.status = callbacks_.status ? callbacks_.status() : json::Value::object();
                return answer;
            case ControlOperation::printers:
                answer.printers = printers();
                return answer;
            case ControlOperation::jobs:
                return jobs(request, caller);
            case ControlOperation::getSettings:
                return getSettings(caller);
            case ControlOperation::setSettings:
                return setSettings(request, caller);
            case ControlOperation::archive:
                if (!isPrivileged) return ControlResponse::failure("Only an administrator can see the kept documents.");
                answer.archive = ArchiveInfo::measure(environment_.archiveRoot, environment_.keepDays);
                return answer;
            case ControlOperation::emptyArchive:
                if (!isPrivileged) return ControlResponse::failure("Only an administrator can delete the kept documents.");
                return emptyArchive();
            case ControlOperation::remoteAccess: {
                if (!isPrivileged) {
                    return ControlResponse::failure("Only an administrator can see how Tarnix is reached from elsewhere.");
                }
                // A missing callback and a callback that returns nothing lead to the same refusal
                // below.
                auto remote = callbacks_.remote ? callbacks_.remote() : std::nullopt;
                if (!remote) return ControlResponse::failure("This Tarnix does not report remote access.");
                answer.remoteAccess = std::move(remote);
                return answer;
            }
            case ControlOperation::restartForUpdate:
                // Takes neither the request nor the caller: what happens depends on the installed
                // and the running build alone.
                return restartForUpdate();
            case ControlOperation::release:
                return release(request, caller);
            case ControlOperation::cancelHeld:
                return cancelHeld(request, caller);
            case ControlOperation::history:
            case ControlOperation::thumbnail:
            case ControlOperation::reprint:
                // These three share the permission check and the mapping from archive folders to
                // printers, so one method serves them and branches on request.op.
                return history(request, caller);
            case ControlOperation::trustCertificate:
                return trustCertificate(request, caller);
        }
        return ControlResponse::failure("Tarnix doesn't know that request.");
    } catch (const std::exception& error) {
        return ControlResponse::failure(describe(error));
    }
}

PrinterList ServiceController::printers() const {
    // One copy serves the whole list, so a settings change made meanwhile cannot give two entries
    // owners from different settings.
    const ServiceConfiguration settings = currentSettings();
    PrinterList list;
    for (const auto& [entry, path, running] : virtualPrinters_) {
        PrinterList::Virtual printer{.name = entry.name, .path = path, .owner = std::nullopt, .description = ""};
        // Owners are reported only when environment_.system is set, with the same fallback to the
        // settings owner that ownedEntries uses.
        if (environment_.system) printer.owner = entry.owner ? entry.owner : settings.owner;
        printer.description = callbacks_.describe ? callbacks_.describe(entry) : std::string();
        list.virtualPrinters.push_back(std::move(printer));
    }
    if (callbacks_.sharing) {
        SharingListing sharing = callbacks_.sharing();
        list.shared = std::move(sharing.shared);
        list.skipped = std::move(sharing.skipped);
        list.cupsError = std::move(sharing.error);
    }
    // Both certificate fields are left unset when there is nothing to report, rather than set to
    // an empty list.
    if (auto pending = trust_.pending(); !pending.empty()) list.untrustedCertificates = std::move(pending);
    if (auto until = trust_.trustedUntilRestart(); !until.empty()) list.certificatesTrustedUntilRestart = std::move(until);
    return list;
}

ControlResponse ServiceController::jobs(const ControlRequest& request, const ControlPeer& caller) const {
    const AllowedPrinters allowed =
        allowedPrinters(caller, "Only an administrator, or someone a printer saves for, can see jobs.");
    // The full limit goes to each printer because the newest jobs may all be on one of them. With
    // a limit of 50 and three printers, up to 150 summaries can be merged, of which the sort and
    // resize below keep 50.
    const int64_t limit = clamp(request.limit, kDefaultJobs, kMaxJobs);
    std::vector<JobSummary> summaries;
    for (const auto& printer : printersWithRetired()) {
        if (!allowed.allows(printer.get())) continue;
        // Forwarded jobs are shown as far as is known; the ones shown are asked about anew, in the background.
        printer->refreshRemoteJobsInBackground(limit);
        // The copies come from one moment of each job, taken under the printer's lock.
        for (const Job& job : printer->recentJobs(limit)) summaries.push_back(JobSummary::of(job, *printer));
    }
    // Newest first, with the higher id winning a tie in time. Two printers can give jobs that are
    // equal in both, and the stable sort then leaves them in printer order. Sorting must come
    // before the resize, or the cut would drop jobs by printer and not by age.
    std::stable_sort(summaries.begin(), summaries.end(), [](const JobSummary& a, const JobSummary& b) {
        if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
        return a.id > b.id;
    });
    if (summaries.size() > static_cast<size_t>(limit)) summaries.resize(static_cast<size_t>(limit));
    ControlResponse answer(true);
    answer.jobs = std::move(summaries);
    return answer;
}

ControlResponse ServiceController::emptyArchive() const {
    // The paths are collected before anything is deleted, because a directory iterator makes no
    // promise about entries removed while it is walking. The archive folder itself stays; only
    // what is in it goes.
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(environment_.archiveRoot, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
        std::error_code removeError;
        fs::remove_all(entry, removeError);
        // Stops at the first entry that fails, with the earlier ones already deleted, so a failure
        // answer doesn't mean that nothing changed. An entry that vanished in the meantime is not
        // an error for remove_all.
        if (removeError) {
            return ControlResponse::failure("Could not delete " + entry.filename().string() + ": " +
                                            removeError.message());
        }
    }
    ControlResponse answer(true);
    answer.archive = ArchiveInfo::measure(environment_.archiveRoot, environment_.keepDays);
    return answer;
}

ControlResponse ServiceController::restartForUpdate() {
    ControlResponse answer(true);
    const auto installed = callbacks_.installedBuild ? callbacks_.installedBuild() : std::nullopt;
    // Tests for a different build, not a greater one, so going back to an earlier build counts
    // too. If either build is unknown the result is false and nothing is scheduled.
    const bool newer = environment_.serviceBuild && installed && *installed != *environment_.serviceBuild;
    answer.restarting = newer;
    if (newer && callbacks_.restartForUpdate) schedule(kRestartDelay, callbacks_.restartForUpdate);
    return answer;
}

ControlResponse ServiceController::release(const ControlRequest& request, const ControlPeer& caller) const {
    const AllowedPrinters allowed =
        allowedPrinters(caller, "Only an administrator, or someone a printer saves for, can release held jobs.");
    // Drawn from the router's printers only. Retired printers are left out on purpose and looked
    // at further down, just to explain where a job is; cancelHeld does include them.
    std::vector<std::shared_ptr<VirtualPrinter>> selected;
    for (const auto& printer : router_->printers()) {
        const std::string& path = printer->config().resourcePath;
        if (request.printer && path != *request.printer) continue;
        if (!allowed.allows(printer.get())) continue;
        selected.push_back(printer);
    }
    // Naming a printer that doesn't exist and naming one the caller may not use give the same
    // answer. Without a named printer, an empty selection is not an error at this point.
    if (request.printer && selected.empty()) {
        return ControlResponse::failure("No printer you can release is at " + *request.printer + ".");
    }
    // What the holding printers' releases came to: the caller hears of a failure in the answer, not only in
    // the history, as long as it comes within the wait.
    struct Releases {
        std::mutex lock;
        std::condition_variable done;
        size_t running = 0;  // guarded by lock, as is failures
        std::vector<std::string> failures;
    };
    // Shared with the callbacks because a release may finish after the wait below has run out and
    // this method has returned; each callback's copy keeps the mutex and the counters alive until
    // then.
    const auto releases = std::make_shared<Releases>();
    int64_t released = 0;
    for (const auto& printer : selected) {
        // A named job is released by its id and just counted: no callback is registered, so there
        // is nothing to wait for and no failure text to collect.
        if (request.job) {
            released += printer->releaseHeldJobs(*request.job);
            continue;
        }
        {
            // Counted before releaseHeld is called, so an early callback cannot take the unsigned
            // count below zero. The guard ends before the call because the callback takes the same
            // lock, and would deadlock if it ran on this thread.
            std::lock_guard guard(releases->lock);
            releases->running += 1;
        }
        released += printer->releaseHeld([releases](const std::optional<std::string>& failure) {
            std::lock_guard guard(releases->lock);
            if (failure) releases->failures.push_back(*failure);
            releases->running -= 1;
            releases->done.notify_all();
        });
    }
    if (!request.job) {
        std::unique_lock guard(releases->lock);
        // The predicate is tested before sleeping, so releases that have already finished cost no
        // wait, and a wakeup with others still running goes back to waiting. The result is
        // ignored: on a timeout the method answers with the failures known by then.
        releases->done.wait_for(guard, std::chrono::duration<double>(environment_.releaseWait),
                                [&releases] { return releases->running == 0; });
    }
    if (request.job && released == 0 && callbacks_.retired) {
        // A job held by a printer whose queue went away would fail at once: it waits for its queue to come back
        // or to be cancelled, and the caller is told where it is.
        for (const auto& printer : callbacks_.retired()) {
            if (!allowed.allows(printer.get())) continue;
            const auto held = printer->heldJobs();
            const auto named = [&request](const HeldJob& job) { return job.id == *request.job; };
            if (std::any_of(held.begin(), held.end(), named)) {
                return ControlResponse::failure("No printer you can release is at " + printer->config().resourcePath +
                                                ".");
            }
        }
    }
    if (request.job && released == 0) {
        // Refused as cancelHeld refuses it: "released 0" would read as done.
        return ControlResponse::failure("Job " + std::to_string(*request.job) +
                                        " isn't held on a printer you can release.");
    }
    {
        // Locked again because callbacks that missed the wait may still be adding failures.
        std::lock_guard guard(releases->lock);
        if (!releases->failures.empty()) {
            std::string text;
            // Joins the texts with single spaces and ends them with one full stop: "Disk full."
            // and "No paper" become "Disk full. No paper.". A single failure makes the whole
            // answer a failure, even if other printers released their jobs.
            for (const std::string& failure : releases->failures) text += (text.empty() ? "" : " ") + failure;
            return ControlResponse::failure(text.ends_with(".") ? text : text + ".");
        }
    }
    ControlResponse answer(true);
    answer.released = released;
    return answer;
}

ControlResponse ServiceController::cancelHeld(const ControlRequest& request, const ControlPeer& caller) const {
    const AllowedPrinters allowed =
        allowedPrinters(caller, "Only an administrator, or someone a printer saves for, can cancel held jobs.");
    // Comes after the permission check, so a caller without rights hears the refusal first. Every
    // later use of request.job relies on this test.
    if (!request.job) return ControlResponse::failure("No job was named.");
    // Retired printers are searched too, so a job whose queue went away can still be cancelled.
    // The search ends at the first printer that accepts the cancellation; one that doesn't hold
    // the job is passed over.
    for (const auto& printer : printersWithRetired()) {
        const std::string& path = printer->config().resourcePath;
        if (request.printer && path != *request.printer) continue;
        if (!allowed.allows(printer.get())) continue;
        if (printer->cancelHeldJob(*request.job, caller.userName)) return ControlResponse(true);
    }
    return ControlResponse::failure("Job " + std::to_string(*request.job) + " isn't held on a printer you can change.");
}

ControlResponse ServiceController::history(const ControlRequest& request, const ControlPeer& caller) const {
    const AllowedPrinters allowed =
        allowedPrinters(caller, "Only an administrator, or someone a printer saves for, can see the job history.");
    // Keeping nothing still keeps the documents whose delivery failed: they are listed, pictured and printed
    // again as any kept document is, and nothing else is.
    const bool onlyFailed = environment_.keepDays < 1;
    // Used at several points when only failed deliveries are kept, so that a missing item, a
    // missing file and a document that isn't a kept failure all give the same answer.
    const auto notKeeping = [] {
        return ControlResponse::failure(
            "Tarnix isn't keeping documents, so there is no job history. Set keepDocumentsDays in the settings file (or "
            "--keep-days) to keep them.");
    };
    if (!keptDocuments_) {
        if (onlyFailed) return notKeeping();
        return ControlResponse::failure("This Tarnix does not keep a job history.");
    }

    // The archive names each printer's folder by the slug of the printer's resource path. A folder two printers'
    // paths would name is nobody's: its documents cannot be told apart, so only those who may see every
    // printer's see them.
    std::map<std::string, std::string> printerOfFolder;
    std::set<std::string> sharedFolders;
    std::map<std::string, const VirtualPrinter*> printerAtPath;
    const auto printers = router_->printers();
    for (const auto& printer : printers) {
        const std::string& path = printer->config().resourcePath;
        const std::string folder = sharing::printerFolder(path);
        // emplace doesn't replace an existing entry, so a false result means an earlier printer
        // already claimed this folder.
        if (!printerOfFolder.emplace(folder, path).second) sharedFolders.insert(folder);
        printerAtPath.emplace(path, printer.get());
    }
    // Erased after the loop, not during it. If three paths shared a folder and the entry were
    // erased at the second, the third would claim the folder for itself.
    for (const std::string& folder : sharedFolders) printerOfFolder.erase(folder);
    // A missing path stands for a folder that no current printer, or more than one, would name;
    // callers limited to their own printers are refused it. Otherwise the path is turned back into
    // the printer and compared with the allowed ones.
    auto mayUse = [&](const std::optional<std::string>& path) {
        if (allowed.all) return true;
        if (!path) return false;
        const auto found = printerAtPath.find(*path);
        return found != printerAtPath.end() && allowed.allows(found->second);
    };

    if (request.op == ControlOperation::history) {
        const int64_t limit = clamp(request.limit, kDefaultHistory, kMaxHistory);
        ControlResponse answer(true);
        // Passes mayUse along with the folder map, so the listing is filtered by the same rule
        // that guards thumbnails and reprints below.
        answer.history = keptDocuments_->items(environment_.archiveRoot, printerOfFolder, request.query, limit, mayUse);
        if (onlyFailed) {
            // Keeps an item only if its failed field is present, boolean and true; a field of
            // another type counts as not failed, and the type test keeps get<bool> from throwing.
            std::erase_if(*answer.history, [](const json::Value& item) {
                const auto failed = item.find("failed");
                return failed == item.end() || !failed->is_boolean() || !failed->get<bool>();
            });
            if (answer.history->empty()) return notKeeping();
        }
        return answer;
    }

    if (onlyFailed && !request.item) return notKeeping();
    if (!request.item) return ControlResponse::failure(kNoItem);
    const auto file = keptDocuments_->file(*request.item, environment_.archiveRoot);
    if (onlyFailed && (!file || !Retention::isKeptFailure(*file))) return notKeeping();
    if (!file) return ControlResponse::failure(kNotKept);
    const std::string folder = keptDocuments_->folder(*request.item);
    // Stays empty if the folder has no single printer. A caller who may use all printers gets past
    // the check below even so, and can still reprint by naming a printer.
    std::optional<std::string> printerPath;
    if (const auto found = printerOfFolder.find(folder); found != printerOfFolder.end()) printerPath = found->second;
    // Someone else's document answers exactly as a missing one, so that nothing about it shows.
    if (!mayUse(printerPath)) return ControlResponse::failure(kNotKept);

    if (request.op == ControlOperation::thumbnail) {
        // Caught here and not in handle, so that a document that can't be pictured is reported as
        // such.
        try {
            ControlResponse answer(true);
            answer.thumbnail = keptDocuments_->thumbnail(*file, kThumbnailPixels);
            return answer;
        } catch (const std::exception& error) {
            return ControlResponse::failure("No picture of that document: " + describe(error));
        }
    }

    // Reprint.
    const auto record = SpoolRecord::readBeside(*file);
    const auto bytes = readWhole(*file);
    // All three are needed: the record describes the job to be queued, and an empty file would
    // leave nothing to print.
    if (!record || !bytes || bytes->empty()) return ControlResponse::failure("That document can't be read back.");
    // A printer named in the request wins over the one the document came from. Without either
    // there is nowhere to send it, which happens when the original folder has no single printer
    // any more.
    const std::optional<std::string> target = request.printer ? request.printer : printerPath;
    if (!target) return ControlResponse::failure("The printer it was printed on is gone; choose another.");
    for (const auto& printer : printers) {
        if (printer->config().resourcePath != *target) continue;
        // mayUse covered the document; this covers the printer it is going to, which can be a
        // different one. A caller needs rights to both.
        if (!allowed.allows(printer.get())) break;
        ControlResponse answer(true);
        answer.jobID = printer->reprint(bytesOf(*bytes), *record, record->printer);
        // Reached only once reprint has returned. If it throws, the failure mark is still on the
        // record and the document stays a kept failure.
        if (record->deliveryFailed.value_or(false)) {
            // The copy just queued is kept in its turn should it fail again; this one is an ordinary kept
            // document from now on, gone with its day (or at the next start, when nothing is kept).
            SpoolRecord cleared = *record;
            cleared.deliveryFailed.reset();
            try {
                cleared.writeBeside(*file);
            } catch (const std::exception&) {
                // Still marked: it stays, as it would have without the reprint.
            }
        }
        return answer;
    }
    return ControlResponse::failure("No printer you can print on is at " + *target + ".");
}

ControlResponse ServiceController::trustCertificate(const ControlRequest& request, const ControlPeer& caller) {
    if (!privileged(caller)) return ControlResponse::failure("Only an administrator can trust a printer's certificate.");
    // Line breaks are not trimmed: they make the address unusable, as they should.
    const std::string address = request.address ? text::asciiLowercased(text::trimmed(*request.address)) : std::string();
    // A missing fingerprint and one that normalize rejects both end up as nullopt, and are refused
    // together below.
    const auto fingerprint = request.fingerprint ? CertificateTrust::normalize(*request.fingerprint) : std::nullopt;
    if (address.empty() || !fingerprint) {
        return ControlResponse::failure(
            "Say which printer (host:port) and which certificate (its SHA-256 fingerprint) to trust.");
    }
    // Remembering has to be asked for. Without it the trust goes to trust_ alone, and neither the
    // settings in memory nor the file change.
    if (!request.remember.value_or(false)) {
        trust_.trustUntilRestart(address, *fingerprint);
        return ControlResponse(true);
    }
    // Works on a copy and in a fixed order: validate, save, settings_, trust_. If validation or
    // saving throws, the running settings and the trusted certificates are as they were.
    ServiceConfiguration updated = currentSettings();
    if (!updated.trustedCertificates) updated.trustedCertificates.emplace();
    (*updated.trustedCertificates)[address] = *fingerprint;
    try {
        updated.validate();
        save(updated);
    } catch (const std::exception& error) {
        return ControlResponse::failure(describe(error));
    }
    {
        std::lock_guard lock(mutex_);
        settings_ = updated;
    }
    trust_.trustAlways(address, *fingerprint);
    ControlResponse answer(true);
    answer.settings = snapshot(std::move(updated), std::nullopt);
    return answer;
}

// Settings.

ControlResponse ServiceController::getSettings(const ControlPeer& caller) const {
    const bool isPrivileged = privileged(caller);
    // Owning any printer entry is enough to read the settings, though changing them takes a
    // privileged caller.
    if (!isPrivileged && ownedPaths(caller).empty()) {
        return ControlResponse::failure("Only an administrator can see Tarnix's settings.");
    }
    ServiceConfiguration settings = currentSettings();
    // Removed from the copy that goes into the answer; settings_ keeps the hash.
    if (!isPrivileged && settings.remoteAccess) settings.remoteAccess->passwordHash.reset();
    ControlResponse answer(true);
    answer.settings = snapshot(std::move(settings), SettingsSnapshot::readRejection(environment_.settingsURL));
    return answer;
}

ControlResponse ServiceController::setSettings(const ControlRequest& request, const ControlPeer& caller) {
    if (!privileged(caller)) return ControlResponse::failure("Only an administrator can change Tarnix's settings.");
    if (!request.settings) return ControlResponse::failure("No settings were sent.");
    ServiceConfiguration prepared;
    try {
        // A failure here comes before anything is written or stored, so rejected settings leave
        // the service as it was.
        prepared = prepare(*request.settings, caller);
    } catch (const std::exception& error) {
        return ControlResponse::failure(describe(error));
    }
    const ServiceConfiguration current = currentSettings();
    // Compared after prepare, which may fill in the version, an owner and the printers' paths;
    // comparing the raw request could report a change where there is none. Equal settings are
    // neither written nor followed by a restart.
    if (prepared.normalized() == current.normalized()) {
        ControlResponse answer(true);
        answer.restarting = false;
        answer.settings = snapshot(current, std::nullopt);
        return answer;
    }
    try {
        // The file is written before settings_ is updated, so a failed write leaves memory and
        // disk agreeing on the old settings.
        save(prepared);
    } catch (const std::exception& error) {
        return ControlResponse::failure(describe(error));
    }
    const auto changes = ServiceConfiguration::changedSettings(current, prepared);
    std::string changed;
    // Builds the comma-separated list for the log line. It can be empty although the normalized
    // forms differed, and the line then reads "formatting only".
    for (const auto& key : changes) changed += (changed.empty() ? "" : ", ") + key;
    console::line(timefmt::iso8601Local(std::chrono::system_clock::now()) + " Settings changed by " +
                  console::escaped(caller.userName) +
                  (caller.unlockedBy ? ", unlocked by " + console::escaped(*caller.unlockedBy) : std::string()) + ": " +
                  (changed.empty() ? "formatting only" : changed));
    {
        std::lock_guard lock(mutex_);
        // Must be copied before prepared is moved into the snapshot below.
        settings_ = prepared;
    }
    // A service that cannot restart itself says so: the saved settings then wait for its next start.
    ControlResponse answer(true);
    answer.restarting = static_cast<bool>(callbacks_.apply);
    answer.settings = snapshot(std::move(prepared), std::nullopt);
    // Scheduled, not called, so that the answer is returned before the callback is due.
    if (callbacks_.apply) schedule(kRestartDelay, callbacks_.apply);
    return answer;
}

ServiceConfiguration ServiceController::prepare(ServiceConfiguration settings, const ControlPeer& caller) const {
    settings.version = 1;
    // Makes the caller the owner when none was given, before validation sees the settings. Saving
    // as uid 0 is the exception: the owner is then left unset rather than becoming that account.
    if (environment_.system && !settings.owner && caller.uid != 0) settings.owner = caller.userName;
    settings.validate();
    if (settings.remoteAccess) settings.remoteAccess->validateForSaving();
    if (environment_.system) {
        // A set, so an owner named by several printers is looked up once.
        std::set<std::string> owners;
        if (settings.owner) owners.insert(*settings.owner);
        for (const auto& entry : settings.printers.value_or(std::vector<VirtualPrinterSpec>{})) {
            if (entry.owner) owners.insert(*entry.owner);
        }
        for (const auto& name : owners) {
            // Without a lookup function no name can be confirmed, so settings that name an owner
            // are refused.
            if (!accountUID || !accountUID(name)) {
                throw ServiceConfiguration::Problem("There's no account named " + name +
                                                    " on this computer, so Tarnix couldn't save files for it.");
            }
        }
    }
    // The chosen paths are settled from both the entries now running and the settings last saved,
    // which can differ while saved settings wait for a restart.
    if (settings.printers) {
        const auto previous = currentSettings().printers.value_or(std::vector<VirtualPrinterSpec>{});
        std::vector<std::pair<VirtualPrinterSpec, std::string>> running;
        for (const VirtualPrinterEntry& printer : virtualPrinters_) running.emplace_back(printer.entry, printer.path);
        settings.printers = VirtualPrinterSpec::pinPaths(*settings.printers, running, previous);
    }
    return settings;
}

void ServiceController::save(const ServiceConfiguration& settings) const {
    // Built before the disk is touched, so an exception here leaves the files as they are.
    const std::string bytes = settings.fileText();
    const fs::path& file = environment_.settingsURL;
    // A bare file name has an empty parent path, which create_directories can't use; "." stands in
    // for it.
    fs::create_directories(file.parent_path().empty() ? fs::path(".") : file.parent_path());
    const mode_t mode = environment_.system ? 0640 : 0600;
    // The copy a fresh start that refuses the new settings puts back: the file as it stands, or, when the service
    // runs without one, the defaults it runs with. Without it such a start would have nothing to go back to.
    const std::string old = readWhole(file).value_or(ServiceConfiguration().fileText());
    fs::path previous = file;
    // Appends to the whole name and doesn't replace the extension: "a.json" becomes
    // "a.json.previous", next to the original.
    previous += ".previous";
    try {
        // Has to come before the new settings are written, although old is already in memory: a
        // stop between the two writes then leaves the old settings in both files, not new ones
        // without a copy to go back to.
        writeAtomically(previous, old, mode);
    } catch (const std::exception&) {
        // A save without a fresh copy still goes on.
    }
    writeAtomically(file, bytes, mode);
    std::error_code ignored;
    // Runs only after the new file is in place, since a failed write above throws past it. The
    // rejection note concerned earlier settings, and getSettings would go on reporting it; failing
    // to remove it doesn't undo the save.
    fs::remove(SettingsSnapshot::rejectionURL(file), ignored);
}

}  // namespace tarnix
