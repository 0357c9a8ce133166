// The service's own folders, made with their modes whatever the creation mask.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace tarnix {

// Makes `folder` and whatever of its parents is missing, each made one with mode 0700 whatever the creation mask
// (folders that exist keep their mode): for the service's own folders, which no other account is to enter.
// Throws std::filesystem::filesystem_error with the path; the overload with an error code reports it there.
void createPrivateFolders(const std::filesystem::path& folder);
void createPrivateFolders(const std::filesystem::path& folder, std::error_code& error) noexcept;

// The same with `mode` (0755 for a folder others may read, never write) for each folder made.
void createFolders(const std::filesystem::path& folder, mode_t mode, std::error_code& error) noexcept;

}  // namespace tarnix
