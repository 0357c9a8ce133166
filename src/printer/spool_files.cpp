// The file operations of the spool and the archive: complete-or-hidden writes and moves that never replace.
#include "printer/spool_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/checked.h"
#include "common/private_folders.h"
#include "common/file_descriptor.h"
#include "common/files.h"
#include "common/whole_files.h"

namespace tarnix::SpoolFiles {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwSystem(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void syncFolder(const fs::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

void writeAll(int fd, std::span<const uint8_t> data, const fs::path& path) {
    if (const int error = writeAllBytes(fd, data); error != 0) throwSystem("write", path, error);
}

}  // namespace

std::string numberedName(const std::string& name, int n) {
    std::string number = " (" + std::to_string(n) + ")";
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + number;
    return name.substr(0, dot) + number + name.substr(dot);
}

bool renameExclusive(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int error = errno;
    if (error == EEXIST) return false;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        // A file system without RENAME_NOREPLACE: a hard link refuses a taken name just the same.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        if (errno == EEXIST) return false;
        throwSystem("link", to, errno);
    }
    throwSystem("rename", to, error);
}

fs::path deliveryMarker(const fs::path& document) {
    fs::path marker = document;
    marker += kDeliveryMarkerSuffix;
    return marker;
}

fs::path attemptJournal(const fs::path& document) {
    fs::path journal = document;
    journal += kAttemptJournalSuffix;
    return journal;
}

fs::path moveWithoutReplacing(const fs::path& from, const fs::path& folder, const std::string& name) {
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        fs::path to = folder / (n == 1 ? name : numberedName(name, n));
        if (renameExclusive(from, to)) return to;
    }
    throwSystem("rename", folder / name, EEXIST);
}

namespace {

// Writes `data` to the hidden partial name of `name` in `folder` (made when missing) and flushes it to disk;
// returns the partial file. Nothing is left behind when it throws.
// Gives the file behind `wholeFile` the partial name and flushes it, when the file system allows (the same one,
// and /proc to name the descriptor by); false, and nothing left behind, otherwise.
bool linkPartial(int wholeFile, const fs::path& partial) {
    if (wholeFile < 0) return false;
    const std::string source = "/proc/self/fd/" + std::to_string(wholeFile);
    // What an interrupted run left under the name is of no use, and a link never replaces it.
    ::unlink(partial.c_str());
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, partial.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
    if (::fchmod(wholeFile, 0600) != 0 || ::fsync(wholeFile) != 0) {
        removeQuietly(partial);
        return false;
    }
    return true;
}

fs::path writePartial(const fs::path& folder, const std::string& name, std::span<const uint8_t> data,
                      int wholeFile = -1) {
    createPrivateFolders(folder);
    fs::path partial = folder / ("." + name + ".partial");
    // A document that arrived as a file of its own becomes the spool file without being written again.
    if (linkPartial(wholeFile, partial)) return partial;
    // What a phone printed is for this account alone, in the spool and in the archive it moves on to.
    FileDescriptor fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throwSystem("open", partial, errno);
    try {
        // A partial file an interrupted write left keeps its mode through O_TRUNC.
        if (::fchmod(fd.get(), 0600) != 0) throwSystem("chmod", partial, errno);
        writeAll(fd.get(), data, partial);
        if (::fsync(fd.get()) != 0) throwSystem("fsync", partial, errno);
        if (int error = fd.close()) throwSystem("close", partial, error);
    } catch (...) {
        fd.reset();
        removeQuietly(partial);
        throw;
    }
    return partial;
}

// Anything at all, a dangling link included, lies at the path.
bool isTaken(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

}  // namespace

fs::path writeDocument(const fs::path& folder, const std::string& name, std::span<const uint8_t> data) {
    fs::path partial = writePartial(folder, name, data);
    fs::path placed;
    try {
        placed = moveWithoutReplacing(partial, folder, name);
    } catch (...) {
        removeQuietly(partial);
        throw;
    }
    syncFolder(folder);
    return placed;
}

fs::path writeDocument(const fs::path& folder, const std::string& name, std::span<const uint8_t> data,
                       const PlaceCompanion& place, int wholeFile) {
    fs::path partial = writePartial(folder, name, data, wholeFile);
    try {
        for (int n = 1; n <= kMaxNumberedNames; ++n) {
            fs::path to = folder / (n == 1 ? name : numberedName(name, n));
            if (isTaken(to)) continue;
            std::optional<fs::path> companion = place(to);
            if (!companion) continue;
            bool renamed = false;
            try {
                renamed = renameExclusive(partial, to);
            } catch (...) {
                removeQuietly(*companion);
                throw;
            }
            if (renamed) {
                syncFolder(folder);
                return to;
            }
            // Taken since it was looked at: the companion placed for it is ours and goes.
            removeQuietly(*companion);
        }
        throwSystem("rename", folder / name, EEXIST);
    } catch (...) {
        removeQuietly(partial);
        throw;
    }
}

Bytes read(const fs::path& path) {
    // Held by its owner, so the descriptor is closed on every way out, a failed allocation included.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throwSystem("open", path, errno);
    Bytes data;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
        if (auto size = checked::cast<size_t>(info.st_size)) data.reserve(*size);
    }
    uint8_t buffer[1 << 16];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystem("read", path, errno);
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

namespace {

struct ClaimEntry {
    std::weak_ptr<Claim> claim;
    const Claim* owner = nullptr;
    bool settled = false;
    std::vector<std::function<void()>> takeOvers;
};

struct ClaimRegistry {
    std::mutex lock;  // guards entries
    std::map<std::string, ClaimEntry> entries;
};

ClaimRegistry& registry() {
    static ClaimRegistry* shared = new ClaimRegistry();  // never destroyed: claims may go at exit
    return *shared;
}

}  // namespace

Claim::~Claim() {
    std::vector<std::function<void()>> takeOvers;
    {
        auto& claims = registry();
        std::lock_guard guard(claims.lock);
        auto found = claims.entries.find(file_.string());
        if (found == claims.entries.end() || found->second.owner != this) return;
        if (!found->second.settled) takeOvers = std::move(found->second.takeOvers);
        claims.entries.erase(found);
    }
    for (auto& takeOver : takeOvers) {
        try {
            takeOver();
        } catch (...) {
            // The file stays in the spool; the next start takes it.
        }
    }
}

std::shared_ptr<Claim> Claims::claim(const fs::path& file) {
    auto claim = std::make_shared<Claim>(file);
    auto& claims = registry();
    std::lock_guard guard(claims.lock);
    claims.entries[file.string()] = ClaimEntry{.claim = claim, .owner = claim.get(), .settled = false, .takeOvers = {}};
    return claim;
}

void Claims::settle(const fs::path& file) {
    auto& claims = registry();
    std::lock_guard guard(claims.lock);
    auto found = claims.entries.find(file.string());
    if (found != claims.entries.end()) found->second.settled = true;
}

bool Claims::whenAbandoned(const fs::path& file, std::function<void()> takeOver) {
    auto& claims = registry();
    std::lock_guard guard(claims.lock);
    auto found = claims.entries.find(file.string());
    if (found == claims.entries.end() || found->second.claim.expired()) return false;
    // Settled means delivered or given up with a result: the file is about to go, and is nobody's to take.
    if (!found->second.settled) found->second.takeOvers.push_back(std::move(takeOver));
    return true;
}

}  // namespace tarnix::SpoolFiles
