// Whole-file reads and writes through one owned descriptor, retrying interrupted and short transfers.
#include "common/whole_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <system_error>

#include "common/file_descriptor.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failWith(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Appends what is left to read of `fd` to `data`; more than `maxBytes` in all fails with EFBIG (the file may
// grow while it is read).
void readAllFrom(int fd, const fs::path& path, Bytes& data, size_t maxBytes) {
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            failWith("cannot read", path, errno);
        }
        if (got == 0) break;
        if (static_cast<size_t>(got) > maxBytes - data.size()) failWith("too large", path, EFBIG);
        data.insert(data.end(), buffer, buffer + got);
    }
}

}  // namespace

Bytes readWholeFile(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) failWith("cannot open", path, errno);
    Bytes data;
    readAllFrom(fd.get(), path, data, SIZE_MAX);
    return data;
}

Bytes readWholeFile(const fs::path& path, size_t maxBytes) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) failWith("cannot open", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) failWith("cannot read", path, errno);
    if (!S_ISREG(info.st_mode)) failWith("not a regular file", path, EINVAL);
    if (static_cast<uint64_t>(info.st_size) > maxBytes) failWith("too large", path, EFBIG);
    Bytes data;
    data.reserve(static_cast<size_t>(info.st_size));
    readAllFrom(fd.get(), path, data, maxBytes);
    return data;
}

SharedBytes mapWholeFile(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) failWith("cannot open", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) failWith("cannot read", path, errno);
    if (!S_ISREG(info.st_mode)) failWith("not a regular file", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    const auto size = static_cast<size_t>(info.st_size);
    if (size == 0) return SharedBytes();
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED) failWith("cannot read", path, errno);
    // The readers of a mapped document mostly go front to back.
    ::madvise(address, size, MADV_SEQUENTIAL);
    std::shared_ptr<const void> mapping(address, [size](const void* start) { ::munmap(const_cast<void*>(start), size); });
    return SharedBytes::keptBy(std::move(mapping), std::span(static_cast<const uint8_t*>(address), size));
}

int writeAllBytes(int fd, std::span<const uint8_t> data) noexcept {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(wrote);
    }
    return 0;
}

namespace {

// Puts `temporary` at `path` without replacing anything there; false when the name is taken. A file system
// without RENAME_NOREPLACE gets a hard link, which refuses a taken name just the same.
bool renameWithoutReplacing(const std::string& temporary, const fs::path& path, int& error) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
    error = errno;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        if (::link(temporary.c_str(), path.c_str()) == 0) {
            ::unlink(temporary.c_str());
            error = 0;
            return true;
        }
        error = errno;
    }
    if (error == EEXIST) error = 0;
    return false;
}

// Writes the bytes to a hidden temporary beside `path`, created exclusively and given `mode` before any byte is
// written, flushes it, and places it at `path` (replacing what is there or not). False when `replace` is off and
// the name is taken. Nothing but the whole file is ever left behind.
bool placeAtomically(const fs::path& path, const std::function<int(int fd)>& fill, mode_t mode, bool replace) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) failWith("cannot create a file beside", path, errno);
    int error = ::fchmod(fd.get(), mode) != 0 ? errno : 0;
    if (error == 0) error = fill(fd.get());
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (const int closed = fd.close(); error == 0 && closed != 0) error = closed;
    bool placed = false;
    if (error == 0) {
        if (replace) {
            placed = ::rename(temporary.c_str(), path.c_str()) == 0;
            if (!placed) error = errno;
        } else {
            placed = renameWithoutReplacing(temporary, path, error);
        }
    }
    if (!placed) ::unlink(temporary.c_str());
    if (error != 0) failWith("cannot write", path, error);
    if (!placed) return false;
    // The rename is durable only once the folder is; a folder that cannot be synced (some network file systems)
    // still holds the whole file under one of its two names.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
    return true;
}

std::span<const uint8_t> viewOf(std::string_view text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool placeAtomically(const fs::path& path, std::span<const uint8_t> data, mode_t mode, bool replace) {
    return placeAtomically(path, [data](int fd) { return writeAllBytes(fd, data); }, mode, replace);
}

}  // namespace

void writeFileAtomically(const fs::path& path, std::span<const uint8_t> data, mode_t mode) {
    (void)placeAtomically(path, data, mode, true);
}

bool writeFileAtomicallyBy(const fs::path& path, const std::function<int(int fd)>& fill, mode_t mode, bool replace) {
    return placeAtomically(path, fill, mode, replace);
}

void writeFileAtomically(const fs::path& path, std::string_view text, mode_t mode) {
    writeFileAtomically(path, viewOf(text), mode);
}

bool writeNewFileAtomically(const fs::path& path, std::span<const uint8_t> data, mode_t mode) {
    return placeAtomically(path, data, mode, false);
}

bool writeNewFileAtomically(const fs::path& path, std::string_view text, mode_t mode) {
    return writeNewFileAtomically(path, viewOf(text), mode);
}

void writeWholeFile(const fs::path& path, std::span<const uint8_t> data, bool exclusive, mode_t mode) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    FileDescriptor fd(::open(path.c_str(), flags, mode));
    if (!fd) failWith("cannot create", path, errno);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(fd.get(), data.data() + done, data.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            failWith("cannot write", path, errno);
        }
        done += static_cast<size_t>(wrote);
    }
    if (const int error = fd.close(); error != 0) failWith("cannot write", path, error);
}

void writeWholeFile(const fs::path& path, std::string_view text, bool exclusive, mode_t mode) {
    writeWholeFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), exclusive, mode);
}

}  // namespace tarnix
