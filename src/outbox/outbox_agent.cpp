// Finishing the jobs of one user's outbox in that user's session.
#include "outbox/outbox_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include "common/describe.h"
#include "common/file_descriptor.h"
#include "common/service_stop.h"
#include "common/whole_files.h"
#include "delivery/folder_destination.h"
#include "outbox/outbox_files.h"
#include "platform/process_runner.h"
#include "printer/uuid.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

// Tickets and results are a few kilobytes; a larger one is not read.
constexpr size_t kMaxRecordBytes = 1 << 20;

[[noreturn]] void failLargerThanDeclared(const std::string& name, uint64_t declared) {
    throw OutboxError(name + " is larger than the job declares (" + std::to_string(declared) + " bytes)");
}

[[noreturn]] void failWith(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Writes `data` as `name` in `folder` through a hidden file renamed into place.
void replaceAt(int folder, const std::string& name, std::span<const uint8_t> data) {
    const std::string hidden = ".tarnix-" + UUID::random().uuidString() + ".partial";
    OutboxFiles::writeNewFileAt(folder, hidden, data, 0644);
    if (::renameat(folder, hidden.c_str(), folder, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, hidden.c_str(), 0);
        failWith("cannot replace", name, error);
    }
}

std::optional<std::string> readRecordAt(int folder, const std::string& name, std::optional<uid_t> owner) {
    try {
        const Bytes text = OutboxFiles::readFileAt(folder, name, kMaxRecordBytes, owner);
        return std::string(text.begin(), text.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isInside(const fs::path& path, const fs::path& folder) {
    auto [folderEnd, pathAt] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folderEnd == folder.end();
}

// The path with "~" expanded, "." and ".." resolved and every symbolic link of the part that exists followed.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : real;
}

// What progress.json holds.
struct Progress {
    // A job file's name, the name its copy is given in the printer's folder, and the copy's inode. Written before
    // the copy is given that name, so that a stop at any point leaves a record that tells: the name holds the
    // copy (that very inode) once it was given, and anything else (nothing, or another file) before.
    struct Copy {
        std::string name;
        uint64_t inode = 0;
        // Absent in records of agents that did not write it.
        std::optional<uint64_t> size = std::nullopt;

        // Whether `info` (an lstat in the printer's folder) is this very copy: a plain file of this account with
        // its inode and, when recorded, its size (an inode is reused as soon as it is freed; a file the user put
        // under the name since hardly has both).
        bool is(const struct stat& info) const {
            return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && static_cast<uint64_t>(info.st_ino) == inode &&
                   (!size || static_cast<uint64_t>(info.st_size) == *size);
        }
    };
    std::map<std::string, Copy> moved;
    bool followUpsBegun = false;
};

std::string progressText(const Progress& progress) {
    json::Value moved = json::Value::object();
    for (const auto& [name, copy] : progress.moved) {
        json::Value entry = json::Value::object();
        entry["name"] = copy.name;
        entry["inode"] = copy.inode;
        json::putOptional(entry, "size", copy.size);
        moved[name] = std::move(entry);
    }
    json::Value value = json::Value::object();
    value["followUpsBegun"] = progress.followUpsBegun;
    value["moved"] = std::move(moved);
    return Outbox::encode(value);
}

// The agent's own progress in the job: only a file of this account (the job folder is the service account's, who
// could put anything there), and only copies it can find in the printer's folder `target` as it left them.
Progress readProgress(int jobFolder, int target) {
    Progress progress;
    const std::optional<std::string> text = readRecordAt(jobFolder, OutboxAgent::kProgressName, ::geteuid());
    if (!text) return progress;
    try {
        const json::Value value = json::parseDocument(*text);
        const json::Reader reader(value);
        progress.followUpsBegun = reader.get<bool>("followUpsBegun");
        for (const auto& [name, copy] : reader["moved"].members()) {
            Progress::Copy recorded{copy.get<std::string>("name"), copy.get<uint64_t>("inode"),
                                    copy.getOptional<uint64_t>("size")};
            if (!Outbox::isSavedFileName(recorded.name)) continue;
            struct stat info{};
            if (::fstatat(target, recorded.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !recorded.is(info)) {
                continue;
            }
            // A record of an agent that did not note sizes: the copy, this very file of ours, as found now.
            if (!recorded.size) recorded.size = static_cast<uint64_t>(info.st_size);
            progress.moved[name] = std::move(recorded);
        }
    } catch (const std::exception&) {
        return Progress{};
    }
    return progress;
}

// What withdrawing the copies of a job that failed part-way did with each, counted for the message that says so.
struct Withdrawn {
    size_t removed = 0;
    // No longer as this agent left them (the user renamed, filed away, changed or deleted them since): left alone.
    size_t changed = 0;
    // Copies an agent of before saved and whose job file it removed at once: the job's only saved copy, kept.
    size_t onlyCopies = 0;
    // Could not be removed.
    size_t stuck = 0;
};

// Removes the copies of `copies` from the open folder `target`: each only while its name still holds that very
// file (the inode and size recorded before it was named), a regular file of this account, and while the job still has the
// file it was copied from (an agent of before saving whole or nothing removed that at once); anything the user put
// there since stays.
Withdrawn withdrawCopies(int jobFolder, int target, const std::map<std::string, Progress::Copy>& copies) {
    Withdrawn withdrawn;
    for (const auto& [name, copy] : copies) {
        struct stat source{};
        if (!Outbox::isPlainName(name) || ::fstatat(jobFolder, name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
            ++withdrawn.onlyCopies;
            continue;
        }
        struct stat info{};
        if (!Outbox::isSavedFileName(copy.name) || ::fstatat(target, copy.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !copy.is(info)) {
            ++withdrawn.changed;
        } else if (::unlinkat(target, copy.name.c_str(), 0) == 0) {
            ++withdrawn.removed;
        } else {
            ++withdrawn.stuck;
        }
    }
    return withdrawn;
}

// "1 was" / "3 were", "none was": a count of files and its verb.
std::string counted(size_t count, std::string_view rest) {
    if (count == 0) return "none was " + std::string(rest);
    return std::to_string(count) + (count == 1 ? " was " : " were ") + std::string(rest);
}

// What a failed save of a job of `total` files left in the folder, after `copied` of them were in place and
// `withdrawn` tells what became of those; nothing for a job of one file.
std::string partSaved(size_t copied, size_t total, const Withdrawn& withdrawn) {
    if (total < 2) return "";
    if (copied == 0) return " None of its " + std::to_string(total) + " files was saved.";
    std::string text = " " + std::to_string(copied) + " of its " + std::to_string(total) + " files had been saved";
    if (withdrawn.removed == copied) {
        return text + " and " + (copied == 1 ? "was" : "were") + " removed again, so none of them is in the folder.";
    }
    text += "; " + counted(withdrawn.removed, "removed again");
    if (withdrawn.changed > 0) text += "; " + counted(withdrawn.changed, "moved, changed or deleted by then and left alone");
    if (withdrawn.onlyCopies > 0) text += "; " + counted(withdrawn.onlyCopies, "kept as saved before this run");
    if (withdrawn.stuck > 0) text += "; " + std::to_string(withdrawn.stuck) + " could not be removed";
    return text + ".";
}

}  // namespace

OutboxAgent::OutboxAgent(Options options) : options_(std::move(options)) {}

bool OutboxAgent::heartbeat(Clock::time_point now) {
    const std::string text =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) + "\n";
    FileDescriptor outbox;
    try {
        outbox = OutboxFiles::openFolder(options_.outbox);
    } catch (const std::exception&) {
        return false;
    }
    // Renamed over whatever stands under the name (a link or a FIFO is replaced, never opened); a folder in the
    // way is removed first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            replaceAt(outbox.get(), Outbox::heartbeatName, bytesOf(text));
            return true;
        } catch (const std::exception&) {
            OutboxFiles::removeTreeAt(outbox.get(), Outbox::heartbeatName);
        }
    }
    return false;
}

std::vector<OutboxAgent::Finished> OutboxAgent::processPending(Clock::time_point now) {
    std::vector<Finished> finished;
    FileDescriptor outbox(::open(options_.outbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat rootInfo{};
    if (!outbox || ::stat(options_.outbox.parent_path().c_str(), &rootInfo) != 0) return finished;
    const uid_t service = rootInfo.st_uid;

    std::vector<std::string> names;
    try {
        names = OutboxFiles::namesIn(outbox.get());
    } catch (const std::exception&) {
        return finished;
    }
    std::sort(names.begin(), names.end());
    // Read afresh at every step: a restart of the service with new settings rewrites it.
    knownFolders_ = ownFolders(outbox.get(), service);

    for (const std::string& name : names) {
        if (!name.starts_with("job-") || name.ends_with(".partial")) continue;
        FileDescriptor job(::openat(outbox.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat jobInfo{};
        if (!job || ::fstat(job.get(), &jobInfo) != 0 || jobInfo.st_uid != service) continue;

        const std::optional<std::string> ticketText = readRecordAt(job.get(), Outbox::ticketName, service);
        std::optional<Outbox::Ticket> ticket;
        if (ticketText) {
            try {
                ticket = Outbox::decode<Outbox::Ticket>(*ticketText);
            } catch (const std::exception&) {
            }
        }

        struct stat resultInfo{};
        if (::fstatat(job.get(), Outbox::resultName, &resultInfo, AT_SYMLINK_NOFOLLOW) == 0) {
            const auto written = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                std::chrono::seconds(resultInfo.st_mtim.tv_sec) + std::chrono::nanoseconds(resultInfo.st_mtim.tv_nsec)));
            // A job the service follows by its document's identity keeps its answer until the service has
            // recorded it, however long the service is away: a start that found no answer would save it again.
            if (ticket && ticket->documentID) continue;
            if (std::chrono::duration<double>(now - written).count() <= options_.resultLifetime) continue;
            // Files a failed save did not move stay where the user can still find them.
            bool unmoved = false;
            if (ticket) {
                for (const std::string& file : ticket->files) {
                    struct stat fileInfo{};
                    unmoved = unmoved || (Outbox::isPlainName(file) &&
                                          ::fstatat(job.get(), file.c_str(), &fileInfo, AT_SYMLINK_NOFOLLOW) == 0);
                }
            }
            if (!unmoved) {
                job.reset();
                OutboxFiles::removeTreeAt(outbox.get(), name);
            }
            continue;
        }

        // Only jobs of this user's own printers; anything else is left as it is.
        if (!ticket || ticket->printer.owner != options_.user) continue;
        Outbox::Result result = finish(*ticket, job.get(), service, now);
        try {
            replaceAt(job.get(), Outbox::resultName, bytesOf(Outbox::encode(result.toJSON())));
        } catch (const std::exception&) {
        }
        finished.push_back({name, std::move(result)});
    }
    return finished;
}

void OutboxAgent::sweep(int folder) {
    struct stat info{};
    if (::fstat(folder, &info) != 0 || !swept_.insert({info.st_dev, info.st_ino}).second) return;
    std::vector<std::string> names;
    try {
        names = OutboxFiles::namesIn(folder);
    } catch (const std::exception&) {
        return;
    }
    // Only one agent runs for a user, so a temporary of ours that exists before this agent wrote any is a
    // leftover of one that was stopped.
    const uid_t self = ::geteuid();
    for (const std::string& name : names) {
        if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) continue;
        struct stat entry{};
        if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode) &&
            entry.st_uid == self) {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
}

std::vector<fs::path> OutboxAgent::ownFolders(int outbox, uid_t service) const {
    std::vector<fs::path> folders = options_.ownFolders;
    const std::optional<Outbox::OwnPrinters> own = Outbox::readOwnPrinters(outbox, service);
    if (!own) return folders;
    for (const Outbox::OwnPrinters::Printer& printer : own->printers) {
        if (!printer.folder) continue;
        std::string text = *printer.folder;
        if (!options_.home.empty() && (text == "~" || text.starts_with("~/"))) {
            text = options_.home.string() + text.substr(1);
        }
        folders.emplace_back(text);
    }
    return folders;
}

void OutboxAgent::removeLeftovers() {
    std::vector<fs::path> folders = options_.ownFolders;
    FileDescriptor outbox(::open(options_.outbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat rootInfo{};
    if (outbox && ::stat(options_.outbox.parent_path().c_str(), &rootInfo) == 0) {
        folders = ownFolders(outbox.get(), rootInfo.st_uid);
    }
    if (!options_.home.empty()) folders.push_back(options_.home / "Downloads" / "Tarnix");
    for (const fs::path& folder : folders) {
        try {
            const FileDescriptor fd = OutboxFiles::openFolder(folder);
            sweep(fd.get());
        } catch (const std::exception&) {
        }
    }
}

std::variant<FileDescriptor, std::string> OutboxAgent::openTarget(const fs::path& folder) {
    if (!folder.is_absolute()) return std::string("it is not a full path");
    const fs::path wanted = folder.lexically_normal();
    const fs::path home = options_.home.lexically_normal();

    // The walk starts at the home as the system names it (or, for a folder of the user's own printer outside
    // it, at the root with the links the user's own setting goes through resolved) and from there follows no
    // link and enters no hidden folder, making what is missing.
    fs::path start;
    fs::path rest;
    if (!options_.home.empty() && isInside(wanted, home)) {
        start = home;
        rest = wanted.lexically_relative(home);
    } else {
        const fs::path real = resolved(wanted);
        bool own = false;
        for (const fs::path& named : knownFolders_) own = own || real == resolved(named);
        if (!own) return std::string("it is outside your home folder and none of your printers names it");
        start = "/";
        rest = real.relative_path();
    }

    FileDescriptor current(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return describe(fs::filesystem_error("cannot open", start, std::error_code(errno, std::generic_category())));
    fs::path walked = start;
    for (const fs::path& part : rest) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        walked /= name;
        if (name.starts_with(".")) return walked.string() + " is a hidden folder";
        FileDescriptor next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT) {
            if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                return describe(fs::filesystem_error("cannot create", walked, std::error_code(errno, std::generic_category())));
            }
            next.reset(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) {
            const int error = errno;
            struct stat info{};
            if (::fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
                return walked.string() + " is a symbolic link";
            }
            return describe(fs::filesystem_error("cannot open", walked, std::error_code(error, std::generic_category())));
        }
        current = std::move(next);
    }
    return current;
}

Outbox::Result OutboxAgent::finish(const Outbox::Ticket& ticket, int jobFolder, uid_t service, Clock::time_point) {
    Outbox::Result result;
    const auto done = [&result](std::optional<std::string> error) {
        result.error = std::move(error);
        result.finishedAt = Clock::now();
        return result;
    };

    std::string folderText = ticket.printer.folder.value_or("~/Downloads/Tarnix");
    if (folderText.starts_with("~")) folderText = options_.home.string() + folderText.substr(1);
    const fs::path folder(folderText);

    for (const std::string& name : ticket.files) {
        // Only names the service's saving makes: anything else (a hidden file, authorized_keys, a .desktop
        // entry) would let whoever wrote the ticket put files of its choosing among the user's.
        if (!Outbox::isSavedFileName(name)) {
            return done("Could not save into " + folder.string() + ": the job names \"" + name +
                        "\", which is not a file of the job");
        }
    }
    if (ticket.fileSizes.size() != ticket.files.size()) {
        return done("Could not save into " + folder.string() + ": the job does not declare the size of its files");
    }
    std::variant<FileDescriptor, std::string> opened = openTarget(folder);
    if (const std::string* reason = std::get_if<std::string>(&opened)) {
        return done("Could not save into " + folder.string() + ": " + *reason);
    }
    const FileDescriptor target = std::move(std::get<FileDescriptor>(opened));
    sweep(target.get());

    const VirtualPrinterSpec& entry = ticket.printer;
    std::vector<std::string> notes;
    std::vector<fs::path> moved;
    Progress progress = readProgress(jobFolder, target.get());
    const auto record = [&progress, jobFolder] {
        try {
            replaceAt(jobFolder, kProgressName, bytesOf(progressText(progress)));
        } catch (const std::exception&) {
            // Without the record a stop before the result has this job's files reported missing: no reason to
            // keep them from the user now.
        }
    };
    for (size_t index = 0; index < ticket.files.size(); ++index) {
        const std::string& name = ticket.files[index];
        const uint64_t declared = ticket.fileSizes.at(index);
        if (const auto recorded = progress.moved.find(name); recorded != progress.moved.end()) {
            // Copied by an agent that stopped before its result: the copy stands, and the job file goes with the
            // others once every file is in place.
            moved.push_back(folder / recorded->second.name);
            result.files.push_back(moved.back().string());
            continue;
        }
        // Recorded as about to be moved, but not moved: done again from the start.
        progress.moved.erase(name);
        // The text layer goes into the agent's own copy: the job's file stays the service's, and what lands in
        // the user's folder is written by the agent alone.
        std::optional<Bytes> layered;
        if (Outbox::addsTextLayer(entry, name)) {
            try {
                FileDescriptor fd = OutboxFiles::openRegularFileAt(jobFolder, name, service);
                Bytes pdf = OutboxFiles::readAll(fd.get(), name, static_cast<size_t>(declared));
                FolderDestination::TextLayerOutcome outcome;
                try {
                    outcome = FolderDestination::addTextLayer(pdf, options_.textRecognizer.get());
                } catch (const HelperStopped& error) {
                    // The agent's own helper ended under it: the PDF is kept as it arrived, and the note says why.
                    outcome.notes.push_back("Could not add searchable text (" + describe(error) +
                                            "); saved the PDF as it arrived.");
                }
                notes.insert(notes.end(), outcome.notes.begin(), outcome.notes.end());
                layered = outcome.pdf ? std::move(*outcome.pdf) : std::move(pdf);
            } catch (const std::exception&) {
                // Unreadable here: the move below reports it.
            }
        }
        try {
            moved.push_back(moveUnique(jobFolder, name, target.get(), folder, service,
                                       layered ? std::optional<std::span<const uint8_t>>(*layered) : std::nullopt,
                                       declared,
                                       [&](const std::string& copy, uint64_t inode, uint64_t size) {
                                           progress.moved[name] = Progress::Copy{copy, inode, size};
                                           record();
                                       },
                                       false));
            result.files.push_back(moved.back().string());
        } catch (const std::exception& error) {
            // Whole or nothing: the copies this job put into the folder go again, so that printing it again
            // saves every file once; the job's own files stay until the service has recorded the failure.
            progress.moved.erase(name);
            const size_t copied = progress.moved.size();
            const Withdrawn withdrawn = withdrawCopies(jobFolder, target.get(), progress.moved);
            // Copies whose job file an agent of before had already removed stay, the job's only saved copy.
            result.files.clear();
            std::erase_if(progress.moved, [&](const auto& entry) {
                struct stat source{};
                if (::fstatat(jobFolder, entry.first.c_str(), &source, AT_SYMLINK_NOFOLLOW) == 0) return true;
                result.files.push_back((folder / entry.second.name).string());
                return false;
            });
            record();
            result.notes.clear();
            std::string text = "Could not save into " + folder.string() + ": " + describe(error);
            if (const std::string part = partSaved(copied, ticket.files.size(), withdrawn); !part.empty()) {
                text += (text.ends_with(".") ? "" : ".") + part;
            }
            return done(std::move(text));
        }
    }
    // Every file is in place: only now do the job's own files go.
    for (const std::string& name : ticket.files) ::unlinkat(jobFolder, name.c_str(), 0);
    // What the service checks the save against: each copy as this agent wrote it. Read back from the folder, it
    // could already be the user's doing (a copy renamed, filed away or annotated at once), which is no failure.
    std::vector<uint64_t> sizes;
    for (const std::string& name : ticket.files) {
        const auto copy = progress.moved.find(name);
        if (copy == progress.moved.end() || !copy->second.size) break;
        sizes.push_back(*copy->second.size);
    }
    if (sizes.size() == ticket.files.size()) result.fileSizes = std::move(sizes);

    if (progress.followUpsBegun) {
        // An action that was under way may have done its part (a mail sent): none is run a second time.
        notes.push_back("The follow-up actions were cut short when the agent stopped; they were not run again.");
        result.notes = std::move(notes);
        return done(std::nullopt);
    }
    progress.followUpsBegun = true;
    record();
    try {
        const std::shared_ptr<CommandRunner> runner =
            options_.runner ? options_.runner : std::make_shared<ProcessRunner>();
        std::vector<std::string> followUpNotes =
            FollowUp::runAll(entry.followUps(), moved, *runner, options_.tools, &openers_[ticket.printer.name]);
        notes.insert(notes.end(), followUpNotes.begin(), followUpNotes.end());
    } catch (const std::exception& error) {
        result.notes = std::move(notes);
        return done(describe(error));
    }
    result.notes = std::move(notes);
    return done(std::nullopt);
}

fs::path OutboxAgent::moveUnique(int jobFolder, const std::string& name, const fs::path& folder,
                                 std::optional<uid_t> owner) {
    const FileDescriptor target = OutboxFiles::openFolder(folder);
    return moveUnique(jobFolder, name, target.get(), folder, owner);
}

fs::path OutboxAgent::moveUnique(int jobFolder, const std::string& name, int folder, const fs::path& folderPath,
                                 std::optional<uid_t> owner, std::optional<std::span<const uint8_t>> contents,
                                 std::optional<uint64_t> declaredSize,
                                 const std::function<void(const std::string&, uint64_t, uint64_t)>& placing,
                                 bool removeSource) {
    if (!Outbox::isPlainName(name)) failWith("not a file of the job", name, EINVAL);
    FileDescriptor source = OutboxFiles::openRegularFileAt(jobFolder, name, owner);
    // A file may claim a size it does not take on disk (a sparse file): counted as it is read, not as it is stored.
    const uint64_t limit = declaredSize.value_or(UINT64_MAX);
    if (struct stat info{}; ::fstat(source.get(), &info) == 0 && static_cast<uint64_t>(info.st_size) > limit) {
        failLargerThanDeclared(name, limit);
    }

    const std::string temporary = kTemporaryPrefix + UUID::random().uuidString() + kTemporarySuffix;
    FileDescriptor out(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) failWith("cannot create", folderPath / temporary, errno);
    try {
        if (contents) {
            if (const int error = writeAllBytes(out.get(), *contents); error != 0) {
                failWith("cannot write", folderPath / name, error);
            }
        } else {
            uint8_t buffer[65536];
            uint64_t copied = 0;
            for (;;) {
                const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    failWith("cannot read", name, errno);
                }
                if (got == 0) break;
                copied += static_cast<uint64_t>(got);
                if (copied > limit) failLargerThanDeclared(name, limit);
                if (const int error = writeAllBytes(out.get(), std::span<const uint8_t>(buffer, static_cast<size_t>(got)));
                    error != 0) {
                    failWith("cannot write", folderPath / name, error);
                }
            }
        }
        struct stat written{};
        if (::fstat(out.get(), &written) != 0) failWith("cannot write", folderPath / name, errno);
        if (const int error = out.close(); error != 0) failWith("cannot write", folderPath / name, error);

        const fs::path file(name);
        const std::string extension = file.extension().string();
        const std::string base = name.substr(0, name.size() - extension.size());
        int failure = EEXIST;
        for (int attempt = 1; attempt <= FolderDestination::kMaxNameNumber && failure == EEXIST; ++attempt) {
            const std::string candidate = attempt == 1 ? name : base + " (" + std::to_string(attempt) + ")" + extension;
            if (placing) {
                // Only a free name is recorded: a file already there under it must never pass for the copy.
                struct stat taken{};
                if (::fstatat(folder, candidate.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
                placing(candidate, static_cast<uint64_t>(written.st_ino), static_cast<uint64_t>(written.st_size));
            }
            failure = OutboxFiles::renameWithoutReplacing(folder, temporary, candidate);
            if (failure == 0) {
                if (removeSource) ::unlinkat(jobFolder, name.c_str(), 0);
                return folderPath / candidate;
            }
        }
        failWith("cannot move into place", folderPath / name, failure);
    } catch (...) {
        // Our own copy, which no final name points at.
        ::unlinkat(folder, temporary.c_str(), 0);
        throw;
    }
}

}  // namespace tarnix
