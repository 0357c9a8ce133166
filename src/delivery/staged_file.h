// A new file written in a folder before it has a name there, and given one only once it is complete, all through
// a descriptor of the folder: the folder may belong to another account, who may swap links in for names at any
// moment, so nothing here walks a path inside it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/file_descriptor.h"

namespace tarnix {

class StagedFile {
public:
    // The folder, opened for staging files in it. Its path is followed as configured (a printer's folder may be a
    // link to another disk); inside it nothing is. Throws std::filesystem::filesystem_error.
    static FileDescriptor openFolder(const std::filesystem::path& folder);

    // A new, empty file in `folder` (a descriptor from openFolder; `folderPath` names it in messages), open for
    // reading and writing: without a name (O_TMPFILE) where the folder's file system allows, else under a hidden
    // name ".tarnix-<UUID>.<ext>.partial" (which FolderDestination::removeLeftovers knows to remove after a
    // crash). Created with `mode` before the creation mask and the folder's inherited ACL, as every saved file is.
    // Throws std::filesystem::filesystem_error.
    StagedFile(int folder, std::filesystem::path folderPath, const std::string& ext, mode_t mode = 0666);
    // A file never placed goes: an unnamed one with its descriptor, a hidden name is removed.
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    int descriptor() const { return file_.get(); }
    // A second descriptor of the same open file, for whoever fills it. Throws std::system_error.
    FileDescriptor writer() const;
    // The file's device, inode, size and modification time now. Throws std::filesystem::filesystem_error.
    struct stat identity() const;
    // Whether the entry `name` of the folder is a plain file (a link is not followed) holding exactly the bytes
    // this file holds; false when it cannot be read. Reads both a piece at a time.
    bool sameAs(const std::string& name) const;
    // Gives the file the name `name` in the folder unless something has it: 0, or the error number (EEXIST for a
    // taken name). Once placed, the file is the folder's and stays when this object goes.
    int place(const std::string& name);
    bool placed() const { return placed_; }
    const std::filesystem::path& folderPath() const { return folderPath_; }

private:
    int folder_;
    std::filesystem::path folderPath_;
    FileDescriptor file_;
    std::string hiddenName_;  // empty for a file without a name
    bool placed_ = false;
};

// Removes `name` from the folder only while it is still the file `identity` (device and inode): a file another
// account put under that name meanwhile stays.
void removePlaced(int folder, const std::string& name, const struct stat& identity);

}  // namespace tarnix
