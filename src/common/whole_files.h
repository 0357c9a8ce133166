// Reading and writing a whole file at once, for the small records and documents that are kept as files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "common/shared_bytes.h"

namespace tarnix {

// The file's bytes. Throws std::filesystem::filesystem_error with the path (ENOENT for a missing file).
Bytes readWholeFile(const std::filesystem::path& path);

// The file's bytes, at most `maxBytes` of them: a longer file fails with EFBIG, anything but a regular file with
// EINVAL (a FIFO or a device is never waited on), and a symbolic link in the file's place is never followed (ELOOP).
// Throws std::filesystem::filesystem_error with the path.
Bytes readWholeFile(const std::filesystem::path& path, size_t maxBytes);

// The file's bytes mapped read-only, not read: pages come from the page cache as they are looked at, so a large
// file costs no heap. Only for files of this service's own that nobody shortens while the bytes are held (a file
// cut short under a mapping faults on access). A folder fails with EISDIR, anything else not a regular file with
// EINVAL; a link is not followed.
// Throws std::filesystem::filesystem_error with the path.
SharedBytes mapWholeFile(const std::filesystem::path& path);

// Writes the bytes to the file, creating it with `mode` (before the creation mask) or truncating it; with
// `exclusive` an existing file fails the write with EEXIST. A symbolic link in the file's place is never
// followed (ELOOP): whoever may put one there cannot point the write at another file. A write that fails half-way leaves what it wrote.
// Throws std::filesystem::filesystem_error with the path.
void writeWholeFile(const std::filesystem::path& path, std::span<const uint8_t> data, bool exclusive = false,
                    mode_t mode = 0666);
void writeWholeFile(const std::filesystem::path& path, std::string_view text, bool exclusive = false,
                    mode_t mode = 0666);

// Writes all of `data` to `fd`, retrying interrupted and short writes; 0 or the error number.
int writeAllBytes(int fd, std::span<const uint8_t> data) noexcept;

// Replaces the file at `path` with the bytes, or leaves it as it was: the bytes go to a hidden temporary file
// beside it, created exclusively with `mode` set on the descriptor (whatever the creation mask), flushed to disk
// with the folder, then renamed over the file. Throws std::filesystem::filesystem_error with the path; a failed
// write removes its temporary file.
void writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode);
void writeFileAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode);

// The same, the bytes given piece by piece: `fill` writes them to the temporary's descriptor (with writeAllBytes,
// say) and answers 0 or an error number, which fails the write. With `replace` off a taken name answers false,
// as writeNewFileAtomically does.
bool writeFileAtomicallyBy(const std::filesystem::path& path, const std::function<int(int fd)>& fill, mode_t mode,
                           bool replace = true);

// The same, for a name that must not be taken: the whole file appears under `path` only when nothing lies there
// (a dangling link included), in which case the answer is false and nothing is left behind.
bool writeNewFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode);
bool writeNewFileAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace tarnix
