// Descriptor-relative file work for the trees that the service, the owner and the agent share.
#include "outbox/outbox_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/whole_files.h"

namespace tarnix::OutboxFiles {

namespace fs = std::filesystem;

namespace {

// A job folder holds files and no folders; anything deeper is not ours and is not walked further.
constexpr int kMaxRemovalDepth = 4;

[[noreturn]] void failWith(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void removeTree(int folder, const std::string& name, int depth) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    if (depth >= kMaxRemovalDepth) return;
    FileDescriptor inner(::openat(folder, name.c_str(), kFolderFlags));
    if (inner) {
        std::vector<std::string> names;
        try {
            names = namesIn(inner.get());
        } catch (const std::exception&) {
        }
        for (const std::string& entry : names) removeTree(inner.get(), entry, depth + 1);
    }
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

FileDescriptor openFolder(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), kFolderFlags));
    if (!fd) failWith("cannot open", path, errno);
    return fd;
}

FileDescriptor openFolderAt(int parent, const std::string& name) {
    FileDescriptor fd(::openat(parent, name.c_str(), kFolderFlags));
    if (!fd) failWith("cannot open", name, errno);
    return fd;
}

FileDescriptor openRegularFileAt(int folder, const std::string& name, std::optional<uid_t> owner) {
    FileDescriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) failWith("cannot open", name, errno);
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) failWith("cannot open", name, errno);
    if (!S_ISREG(info.st_mode)) failWith("not a regular file", name, EINVAL);
    if (owner && info.st_uid != *owner) failWith("not a file of the job", name, EPERM);
    return fd;
}

Bytes readAll(int fd, const std::string& name, std::optional<size_t> limit) {
    Bytes data;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            failWith("cannot read", name, errno);
        }
        if (got == 0) return data;
        if (limit && static_cast<size_t>(got) > *limit - data.size()) failWith("too large", name, EFBIG);
        data.insert(data.end(), buffer, buffer + got);
    }
}

Bytes readFileAt(int folder, const std::string& name, size_t limit, std::optional<uid_t> owner) {
    FileDescriptor fd = openRegularFileAt(folder, name, owner);
    return readAll(fd.get(), name, limit);
}

void writeNewFileAt(int folder, const std::string& name, std::span<const uint8_t> data, mode_t mode) {
    FileDescriptor fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) failWith("cannot create", name, errno);
    int error = writeAllBytes(fd.get(), data);
    if (const int closed = fd.close(); error == 0) error = closed;
    if (error != 0) {
        ::unlinkat(folder, name.c_str(), 0);
        failWith("cannot write", name, error);
    }
}

int renameWithoutReplacing(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int number = errno;
    if (number != EINVAL && number != ENOSYS && number != ENOTSUP) return number;
    return renameWithoutReplacingByHand(folder, from, to);
}

int renameWithoutReplacingByHand(int folder, const std::string& from, const std::string& to) {
    struct stat source{};
    if (::fstatat(folder, from.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(source.st_mode)) {
        // A hard link fails on a taken name just as the flag would.
        if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
        ::unlinkat(folder, from.c_str(), 0);
        return 0;
    }
    // A folder cannot be linked. A plain rename of a folder replaces nothing but an empty folder (a file, a link
    // or a folder with anything in it fails it), so a name found taken here is refused, and one taken in the
    // moment between the look and the rename can lose no more than an empty folder.
    struct stat taken{};
    if (::fstatat(folder, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (::renameat(folder, from.c_str(), folder, to.c_str()) == 0) return 0;
    const int error = errno;
    return error == ENOTEMPTY || error == ENOTDIR || error == EISDIR ? EEXIST : error;
}

std::vector<std::string> namesIn(int folder) {
    // The stream takes its own descriptor, so the caller's stays open and its position untouched.
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) failWith("cannot list", ".", errno);
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        const int error = errno;
        ::close(copy);
        failWith("cannot list", ".", error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int error = errno;
    ::closedir(stream);
    if (error != 0) failWith("cannot list", ".", error);
    return names;
}

bool isSameEntry(int parent, const std::string& name, int fd) {
    struct stat entry{};
    struct stat held{};
    return ::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
           entry.st_dev == held.st_dev && entry.st_ino == held.st_ino;
}

void removeTreeAt(int folder, const std::string& name) { removeTree(folder, name, 0); }

void removeFolder(int parent, const std::string& name, int fd) {
    std::vector<std::string> names;
    try {
        names = namesIn(fd);
    } catch (const std::exception&) {
    }
    for (const std::string& entry : names) removeTree(fd, entry, 1);
    if (isSameEntry(parent, name, fd)) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace tarnix::OutboxFiles
