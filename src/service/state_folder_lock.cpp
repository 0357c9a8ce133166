// The lock of the state folder, taken once per process and kept across a restart in place.
#include "service/state_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/file_descriptor.h"

namespace tarnix {

namespace {

namespace fs = std::filesystem;

// Written on the main thread during start-up, read by the thread that restarts; never closed.
std::atomic<int> held{-1};
// The descriptor a restart in place handed over, until take() keeps or closes it.
int handedOver = -1;

bool sameFile(int first, int second) {
    struct stat a {}, b {};
    return ::fstat(first, &a) == 0 && ::fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Why the state folder is not there, naming the folder whose creation failed and what to do about it.
std::string creationFailure(const fs::path& stateDir, const fs::path& where, int error) {
    std::string text = "cannot create the state folder " + stateDir.string() + ": ";
    const fs::path parent = where.parent_path();
    if ((error == EACCES || error == EPERM || error == EROFS) && !parent.empty()) {
        text += errorText(error) + " (this account cannot make folders in " + parent.string() + ")";
    } else if (struct stat info{}; error == ENOTDIR && ::lstat(where.c_str(), &info) == 0) {
        text += where.string() + " is not a folder";
    } else if (error == ENOTDIR || error == ENOENT || error == ELOOP) {
        text += "a part of " + where.string() + " is not a folder";
    } else {
        text += (where == stateDir.lexically_normal() ? "" : where.string() + ": ") + errorText(error);
    }
    return text + "; choose a folder this account can write with --state-dir";
}

}  // namespace

namespace StateFolderLock {

void adoptHandedOver() {
    const char* value = std::getenv(kHandedOver);
    if (value == nullptr) return;
    const std::string_view text(value);
    int fd = 0;
    bool number = !text.empty() && text.size() <= 9;
    for (const char c : text) {
        if (c < '0' || c > '9') number = false;
        if (number) fd = fd * 10 + (c - '0');
    }
    ::unsetenv(kHandedOver);
    // Only a descriptor above the standard streams that is open can be the lock; take() still checks it is.
    if (!number || fd <= 2 || ::fcntl(fd, F_GETFD) < 0) return;
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    handedOver = fd;
}

void makeFolder(const fs::path& stateDir, bool shared) {
    fs::path folderPath = stateDir.lexically_normal();
    if (!folderPath.has_filename()) folderPath = folderPath.parent_path();
    // Each missing folder from the top down; the first one that cannot be made is the one to name, with its own
    // error (a lock file in a folder that is not there would only say that it is missing).
    fs::path walked;
    std::optional<std::pair<fs::path, int>> failed;
    for (const fs::path& part : folderPath) {
        walked /= part;
        if (walked == folderPath) break;
        if (::mkdir(walked.c_str(), 0755) != 0 && errno != EEXIST && !failed) failed.emplace(walked, errno);
    }
    bool made = false;
    if (!failed) {
        made = ::mkdir(folderPath.c_str(), shared ? 0755 : 0700) == 0;
        if (!made && errno != EEXIST) failed.emplace(folderPath, errno);
    }
    FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!folder || ::fstat(folder.get(), &info) != 0) {
        const int openError = errno;
        // A link to a folder is left as it is, as before: the lock goes in the folder it names.
        if (struct stat followed{}; ::stat(folderPath.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode)) return;
        const auto [where, error] = failed.value_or(std::pair<fs::path, int>(folderPath, openError));
        throw Error(creationFailure(stateDir, where, error));
    }
    // mkdir's mode went through the creation mask, which may have left out rights the folder needs.
    const mode_t current = info.st_mode & 07777;
    const mode_t wanted = shared ? 0755 : made ? 0700 : current & ~mode_t{022};
    if (current != wanted) (void)::fchmod(folder.get(), wanted);
}

void take(const fs::path& stateDir) {
    std::error_code ignored;
    fs::create_directories(stateDir, ignored);
    const fs::path file = stateDir / kFileName;
    FileDescriptor fresh(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fresh) {
        const int error = errno;
        std::string text = "cannot lock the state folder " + stateDir.string() + ": " + errorText(error);
        if (error == EACCES || error == EPERM || error == EROFS) {
            text += " (this account cannot write in " + stateDir.string() +
                    "); choose a folder this account can write with --state-dir";
        }
        throw Error(text);
    }
    // The descriptor handed over holds the lock already (a lock belongs to the open file, which the exec kept):
    // locking it again cannot fail for another process, and closing it first would let one in.
    int fd = fresh.get();
    if (handedOver >= 0) {
        if (sameFile(handedOver, fresh.get())) {
            fd = handedOver;
        } else {
            ::close(handedOver);
        }
        handedOver = -1;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        if (fd != fresh.get()) ::close(fd);
        if (error == EWOULDBLOCK) {
            throw StateFolderBusy("another tarnixd is already running with the state folder " + stateDir.string() +
                                  "; stop it first, or give this one a state folder of its own with --state-dir");
        }
        throw Error("cannot lock the state folder " + stateDir.string() + ": " + errorText(error));
    }
    if (fd == fresh.get()) fd = fresh.release();
    held = fd;
}

int heldDescriptor() { return held; }

}  // namespace StateFolderLock

}  // namespace tarnix
