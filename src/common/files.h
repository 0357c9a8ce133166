// Small file-system helpers shared by the layers that keep files.
#pragma once

#include <filesystem>
#include <system_error>

namespace tarnix {

// Removes the file (or empty folder) at `path` if anything is there, and ignores any failure: for leftovers
// cleaned up on a path that is already failing or reporting its own error.
inline void removeQuietly(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace tarnix
