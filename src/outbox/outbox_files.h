// File work inside a tree that another account can write (an outbox, a job folder, a user's folder seen from the
// agent): every step is relative to a folder descriptor, never follows a symbolic link, never waits on a FIFO or
// device, and bounds what it reads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/file_descriptor.h"

namespace tarnix::OutboxFiles {

// Opens the folder at `path`; a symbolic link in its last component is refused (ELOOP). Throws
// std::filesystem::filesystem_error.
FileDescriptor openFolder(const std::filesystem::path& path);
// Opens the folder `name` in `parent`, never through a symbolic link. Throws std::filesystem::filesystem_error.
FileDescriptor openFolderAt(int parent, const std::string& name);

// Opens `name` in `folder` for reading when it is a regular file (of `owner` when given): a link is refused with
// ELOOP, a FIFO, device or folder with EINVAL (and never waited on), another owner's file with EPERM. Throws
// std::filesystem::filesystem_error.
FileDescriptor openRegularFileAt(int folder, const std::string& name, std::optional<uid_t> owner = std::nullopt);
// What is left to read from `fd`; more than `limit` bytes fail with EFBIG. Throws std::filesystem::filesystem_error
// naming `name`.
Bytes readAll(int fd, const std::string& name, std::optional<size_t> limit = std::nullopt);
// openRegularFileAt and readAll with a limit in one.
Bytes readFileAt(int folder, const std::string& name, size_t limit, std::optional<uid_t> owner = std::nullopt);

// Creates `name` in `folder` exclusively (an existing entry, a link included, fails with EEXIST) with `mode` before
// the creation mask, and writes `data`; a write that fails removes the file again. Throws
// std::filesystem::filesystem_error.
void writeNewFileAt(int folder, const std::string& name, std::span<const uint8_t> data, mode_t mode = 0666);

// Gives the entry `from` of `folder` the name `to` unless `to` is taken: 0, EEXIST for a taken name, or the error.
int renameWithoutReplacing(int folder, const std::string& from, const std::string& to);
// The same without the kernel's no-replace flag, for file systems that lack it: a file is linked under the new
// name and unlinked under the old; a folder is renamed when nothing stands under the new name.
int renameWithoutReplacingByHand(int folder, const std::string& from, const std::string& to);

// The names in the folder, without "." and "..". Throws std::filesystem::filesystem_error.
std::vector<std::string> namesIn(int folder);

// Whether `name` in `parent` is (without following a link) the very file or folder `fd` holds open.
bool isSameEntry(int parent, const std::string& name, int fd);

// Removes `name` in `folder` and, when it is a folder, everything in it (to a small depth): a link is removed
// itself, never followed. Failures are ignored.
void removeTreeAt(int folder, const std::string& name);
// Removes everything inside the open folder `fd`, and then the folder itself when `name` in `parent` still is it.
// Failures are ignored.
void removeFolder(int parent, const std::string& name, int fd);

}  // namespace tarnix::OutboxFiles
