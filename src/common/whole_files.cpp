// Whole-file reads and writes through one owned descriptor, retrying interrupted and short transfers.
#include "common/whole_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/file_descriptor.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failWith(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

Bytes readWholeFile(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) failWith("cannot open", path, errno);
    Bytes data;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            failWith("cannot read", path, errno);
        }
        if (got == 0) break;
        data.insert(data.end(), buffer, buffer + got);
    }
    return data;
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
