// What tells a file a save wrote from any other file that takes its name later, and removing it only while it is
// still that file: through the descriptor of the folder it was written into, never through a path or a link.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

// A file or folder as the file system knows it, whatever its name: its device and inode.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;

    static FileIdentity of(const struct stat& info) noexcept;
    // Whether `info` is of this very entry.
    bool is(const struct stat& info) const noexcept { return *this == of(info); }
    // "DEVICE:INODE" in decimal, as records keep it; parse() reads it back (absent for anything else).
    std::string text() const;
    static std::optional<FileIdentity> parse(std::string_view text);

    bool operator==(const FileIdentity&) const = default;
};

// A file as a save left it once complete. An inode is reused as soon as it is freed: a file put under the name
// since may have the written file's inode, but hardly its size and modification time to the nanosecond as well.
struct WrittenFile {
    FileIdentity identity;
    int64_t size = 0;
    // Nanoseconds since the epoch.
    int64_t modified = 0;

    static WrittenFile of(const struct stat& info) noexcept;
    // Whether `info` (an lstat) is of this very file: a plain file of the same device, inode, size and time.
    bool is(const struct stat& info) const noexcept;

    bool operator==(const WrittenFile&) const = default;
};

// What removeIfWritten did.
enum class WrittenRemoval {
    removed,    // it was the file written, and it is gone
    leftAlone,  // nothing is under the name, or something else is (a file of someone's, a link, a folder)
    failed,     // it was the file written, but it could not be removed; errno says why
};

// Removes `name` from the open folder `folder` only while it is the very file `file` describes; the entry is
// looked at without following a link. A file that is not the one written is left alone.
WrittenRemoval removeIfWritten(int folder, const std::string& name, const WrittenFile& file) noexcept;

}  // namespace tarnix
