// The one owner of a file descriptor.
#include "common/file_descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace tarnix {

void FileDescriptor::reset(int fd) noexcept {
    // An EINTR from close is not retried: Linux has released the descriptor already, and a retry could close one
    // that another thread opened in the meantime.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
}

int FileDescriptor::close() noexcept {
    if (fd_ < 0) return 0;
    const int fd = release();
    return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace tarnix
