// Finishing the jobs of one user's outbox in that user's session.
#include "outbox/outbox_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/describe.h"
#include "common/file_descriptor.h"
#include "common/whole_files.h"
#include "delivery/folder_destination.h"
#include "platform/process_runner.h"
#include "printer/uuid.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

// A job folder holds files and no folders; anything deeper is not ours and is not walked further.
constexpr int kMaxRemovalDepth = 4;
// Tickets and results are a few kilobytes; a larger one is not read.
constexpr off_t kMaxRecordBytes = 1 << 20;

[[noreturn]] void failWith(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Opens `name` in `folder` as a regular file of `owner` (when given), never through a symbolic link and
// without blocking on a pipe someone put there.
FileDescriptor openOwnedFile(int folder, const std::string& name, std::optional<uid_t> owner) {
    if (!Outbox::isPlainName(name)) failWith("not a file of the job", name, EINVAL);
    FileDescriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) failWith("cannot open", name, errno);
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) failWith("cannot open", name, errno);
    if (!S_ISREG(info.st_mode) || (owner && info.st_uid != *owner)) failWith("not a file of the job", name, EPERM);
    return fd;
}

Bytes readAll(int fd, const std::string& name, std::optional<off_t> limit = std::nullopt) {
    Bytes data;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            failWith("cannot read", name, errno);
        }
        if (got == 0) return data;
        data.insert(data.end(), buffer, buffer + got);
        if (limit && static_cast<off_t>(data.size()) > *limit) failWith("cannot read", name, EFBIG);
    }
}

void writeAll(int fd, std::span<const uint8_t> data, const fs::path& path) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            failWith("cannot write", path, errno);
        }
        done += static_cast<size_t>(wrote);
    }
}

// Writes `data` as `name` in `folder` through a hidden file renamed into place.
void replaceAt(int folder, const std::string& name, std::span<const uint8_t> data) {
    const std::string hidden = ".tarnix-" + UUID::random().uuidString() + ".partial";
    FileDescriptor fd(::openat(folder, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) failWith("cannot create", hidden, errno);
    try {
        writeAll(fd.get(), data, hidden);
        if (const int error = fd.close(); error != 0) failWith("cannot write", hidden, error);
        if (::renameat(folder, hidden.c_str(), folder, name.c_str()) != 0) failWith("cannot replace", name, errno);
    } catch (...) {
        ::unlinkat(folder, hidden.c_str(), 0);
        throw;
    }
}

// Removes `name` in `folder` and, when it is a folder, everything in it, through descriptors only: a symbolic
// link is removed itself, never followed. Failures are ignored.
void removeTree(int folder, const std::string& name, int depth = 0) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    if (depth >= kMaxRemovalDepth) return;
    FileDescriptor inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner) {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it("/proc/self/fd/" + std::to_string(inner.get()), error), end; !error && it != end;
             it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        for (const std::string& entry : names) removeTree(inner.get(), entry, depth + 1);
    }
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

std::optional<std::string> readRecordAt(int folder, const std::string& name, std::optional<uid_t> owner) {
    try {
        FileDescriptor fd = openOwnedFile(folder, name, owner);
        const Bytes text = readAll(fd.get(), name, kMaxRecordBytes);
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

}  // namespace

OutboxAgent::OutboxAgent(Options options) : options_(std::move(options)) {}

bool OutboxAgent::heartbeat(Clock::time_point now) {
    const fs::path file = options_.outbox / Outbox::heartbeatName;
    const std::string text =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) + "\n";
    try {
        writeWholeFile(file, text);
        return true;
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    fs::remove(file, ignored);
    try {
        writeWholeFile(file, text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<OutboxAgent::Finished> OutboxAgent::processPending(Clock::time_point now) {
    std::vector<Finished> finished;
    FileDescriptor outbox(::open(options_.outbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat rootInfo{};
    if (!outbox || ::stat(options_.outbox.parent_path().c_str(), &rootInfo) != 0) return finished;
    const uid_t service = rootInfo.st_uid;

    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(options_.outbox, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    if (error) return finished;
    std::sort(names.begin(), names.end());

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
                removeTree(outbox.get(), name);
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

std::optional<std::string> OutboxAgent::refusal(const fs::path& folder) const {
    if (!folder.is_absolute()) return "it is not a full path";
    const fs::path real = resolved(folder);
    if (!options_.home.empty() && isInside(real, resolved(options_.home))) return std::nullopt;
    for (const fs::path& own : options_.ownFolders) {
        if (real == resolved(own)) return std::nullopt;
    }
    return "it is outside your home folder and none of your printers names it";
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
        if (!Outbox::isPlainName(name)) {
            return done("Could not save into " + folder.string() + ": the job names \"" + name +
                        "\", which is not a file of the job");
        }
    }
    if (const auto reason = refusal(folder)) return done("Could not save into " + folder.string() + ": " + *reason);

    const VirtualPrinterSpec& entry = ticket.printer;
    std::vector<std::string> notes;
    if (entry.searchable == true && entry.addToPhotos != true && (!entry.save || *entry.save == SaveFormat::document)) {
        for (const std::string& name : ticket.files) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!lower.ends_with(".pdf")) continue;
            Bytes pdf;
            try {
                FileDescriptor fd = openOwnedFile(jobFolder, name, service);
                pdf = readAll(fd.get(), name);
            } catch (const std::exception&) {
                continue;
            }
            FolderDestination::TextLayerOutcome outcome =
                FolderDestination::addTextLayer(pdf, options_.textRecognizer.get());
            if (outcome.pdf && *outcome.pdf != pdf) {
                try {
                    replaceAt(jobFolder, name, *outcome.pdf);
                } catch (const std::exception&) {
                }
            }
            notes.insert(notes.end(), outcome.notes.begin(), outcome.notes.end());
        }
    }

    try {
        fs::create_directories(folder);
    } catch (const std::exception& error) {
        return done("Could not save into " + folder.string() + ": " + describe(error));
    }
    std::vector<fs::path> moved;
    for (const std::string& name : ticket.files) {
        try {
            moved.push_back(moveUnique(jobFolder, name, folder, service));
            result.files.push_back(moved.back().string());
        } catch (const std::exception& error) {
            return done("Could not save into " + folder.string() + ": " + describe(error));
        }
    }

    try {
        const std::shared_ptr<CommandRunner> runner =
            options_.runner ? options_.runner : std::make_shared<ProcessRunner>();
        std::vector<std::string> followUpNotes = FollowUp::runAll(entry.followUps(), moved, *runner, options_.tools);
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
    FileDescriptor source = openOwnedFile(jobFolder, name, owner);
    const fs::path file(name);
    const std::string extension = file.extension().string();
    const std::string base = name.substr(0, name.size() - extension.size());

    for (int attempt = 1; attempt <= FolderDestination::kMaxNameNumber; ++attempt) {
        const std::string candidate = attempt == 1 ? name : base + " (" + std::to_string(attempt) + ")" + extension;
        const fs::path target = folder / candidate;
        FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) {
            if (errno == EEXIST) continue;
            failWith("cannot create", target, errno);
        }
        try {
            if (::lseek(source.get(), 0, SEEK_SET) != 0) failWith("cannot read", name, errno);
            uint8_t buffer[65536];
            for (;;) {
                const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    failWith("cannot read", name, errno);
                }
                if (got == 0) break;
                writeAll(out.get(), std::span<const uint8_t>(buffer, static_cast<size_t>(got)), target);
            }
            if (const int error = out.close(); error != 0) failWith("cannot write", target, error);
        } catch (...) {
            // Our own half-written copy, which a later try would otherwise take for a taken name.
            ::unlink(target.c_str());
            throw;
        }
        ::unlinkat(jobFolder, name.c_str(), 0);
        return target;
    }
    failWith("cannot create", folder / name, EEXIST);
}

}  // namespace tarnix
