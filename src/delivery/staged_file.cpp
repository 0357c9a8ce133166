// Files staged in a folder through its descriptor, and named once complete.
#include "delivery/staged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "printer/uuid.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throwFileError(const char* what, const fs::path& path, int number) {
    throw fs::filesystem_error(what, path, std::error_code(number, std::system_category()));
}

// Reads up to `size` bytes at `offset`; the count read, short only at the end; -1 on an error.
ssize_t readAt(int fd, uint8_t* data, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

FileDescriptor StagedFile::openFolder(const fs::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throwFileError("cannot open", folder, errno);
    return fd;
}

StagedFile::StagedFile(int folder, fs::path folderPath, const std::string& ext, mode_t mode)
    : folder_(folder), folderPath_(std::move(folderPath)) {
    file_.reset(::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (file_) return;
    const int unnamed = errno;
    // File systems without unnamed files (some network and FUSE ones) answer EOPNOTSUPP, kernels that predate
    // them EISDIR: those get a hidden name. Any other answer (a full disk, no right to write) is the save's.
    if (unnamed != EOPNOTSUPP && unnamed != EISDIR && unnamed != EINVAL) throwFileError("cannot create in", folderPath_, unnamed);
    hiddenName_ = ".tarnix-" + UUID::random().uuidString() + "." + ext + ".partial";
    file_.reset(::openat(folder_, hiddenName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file_) {
        const int error = errno;
        hiddenName_.clear();
        throwFileError("cannot create in", folderPath_, error);
    }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(other.folder_),
      folderPath_(std::move(other.folderPath_)),
      file_(std::move(other.file_)),
      hiddenName_(std::move(other.hiddenName_)),
      placed_(other.placed_) {
    other.hiddenName_.clear();
    other.placed_ = true;
}

StagedFile::~StagedFile() {
    if (placed_ || hiddenName_.empty() || !file_) return;
    struct stat own {};
    if (::fstat(file_.get(), &own) == 0) removePlaced(folder_, hiddenName_, own);
}

FileDescriptor StagedFile::writer() const {
    FileDescriptor copy(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) throw std::system_error(errno, std::generic_category(), "handing on a file to write");
    return copy;
}

struct stat StagedFile::identity() const {
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) throwFileError("cannot look at a new file in", folderPath_, errno);
    return info;
}

bool StagedFile::sameAs(const std::string& name) const {
    FileDescriptor other(::openat(folder_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat theirs {};
    struct stat own {};
    if (!other || ::fstat(other.get(), &theirs) != 0 || ::fstat(file_.get(), &own) != 0 || !S_ISREG(theirs.st_mode) ||
        theirs.st_size != own.st_size) {
        return false;
    }
    constexpr size_t kPiece = 64 * 1024;
    std::vector<uint8_t> mine(kPiece), their(kPiece);
    for (off_t at = 0; at < own.st_size;) {
        const ssize_t a = readAt(file_.get(), mine.data(), kPiece, at);
        const ssize_t b = readAt(other.get(), their.data(), kPiece, at);
        if (a <= 0 || a != b || std::memcmp(mine.data(), their.data(), static_cast<size_t>(a)) != 0) return false;
        at += a;
    }
    return true;
}

int StagedFile::place(const std::string& name) {
    if (placed_) return EEXIST;
    if (hiddenName_.empty()) {
        // A file without a name gets its first through its descriptor; a link never replaces a taken name.
        const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
        if (::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            placed_ = true;
            return 0;
        }
        const int number = errno;
        if (number != ENOENT) return number;
        // No /proc: the descriptor itself, which needs a right only some services have.
        if (::linkat(file_.get(), "", folder_, name.c_str(), AT_EMPTY_PATH) == 0) {
            placed_ = true;
            return 0;
        }
        return number;
    }
    if (::renameat2(folder_, hiddenName_.c_str(), folder_, name.c_str(), RENAME_NOREPLACE) == 0) {
        placed_ = true;
        return 0;
    }
    const int number = errno;
    if (number != EINVAL && number != ENOSYS && number != ENOTSUP) return number;
    // A file system without the no-replace flag: a hard link fails on a taken name just the same.
    if (::linkat(folder_, hiddenName_.c_str(), folder_, name.c_str(), 0) != 0) return errno;
    ::unlinkat(folder_, hiddenName_.c_str(), 0);
    placed_ = true;
    return 0;
}

void removePlaced(int folder, const std::string& name, const struct stat& identity) {
    struct stat now {};
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (now.st_dev != identity.st_dev || now.st_ino != identity.st_ino) return;
    ::unlinkat(folder, name.c_str(), 0);
}

}  // namespace tarnix
