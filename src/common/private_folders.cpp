// Making the service's own folders with their private mode.
#include "common/private_folders.h"

#include <sys/stat.h>

#include <cerrno>

namespace tarnix {

namespace fs = std::filesystem;

// Folders are made from the top of the path down, one mkdir per component, and the first failure
// ends the walk with the folders made so far left in place. Both createPrivateFolders overloads
// end in createFolders, and the throwing one turns the error code into an exception.
void createPrivateFolders(const fs::path& folder, std::error_code& error) noexcept {
    createFolders(folder, 0700, error);
}

void createFolders(const fs::path& folder, mode_t mode, std::error_code& error) noexcept {
    error.clear();
    try {
        fs::path walked;
        for (const fs::path& part : folder) {
            walked /= part;
            if (part.empty() || part == "/") continue;
            if (::mkdir(walked.c_str(), mode) == 0) {
                // The creation mask may have taken rights from the owner too.
                (void)::chmod(walked.c_str(), mode);
                continue;
            }
            // Kept at once, since the stat below may overwrite errno.
            const int made = errno;
            struct stat info{};
            // EEXIST also comes for a plain file. stat follows links, so a link to a folder
            // passes; anything else is reported as ENOTDIR.
            if (made == EEXIST && ::stat(walked.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
            error = std::error_code(made == EEXIST ? ENOTDIR : made, std::generic_category());
            return;
        }
    } catch (const std::exception&) {
        error = std::make_error_code(std::errc::not_enough_memory);
    }
}

void createPrivateFolders(const fs::path& folder) {
    std::error_code error;
    createPrivateFolders(folder, error);
    if (error) throw fs::filesystem_error("cannot create the folder", folder, error);
}

}  // namespace tarnix
