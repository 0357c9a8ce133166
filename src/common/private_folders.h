// The service's own folders, which no other account is to enter, made private whatever the creation mask.
#pragma once

#include <filesystem>
#include <system_error>

namespace tarnix {

// Makes `folder` and whatever of its parents is missing, each made one with mode 0700 whatever the creation mask
// (folders that exist keep their mode): for the service's own folders, which no other account is to enter.
// Throws std::filesystem::filesystem_error with the path; the overload with an error code reports it there.
void createPrivateFolders(const std::filesystem::path& folder);
void createPrivateFolders(const std::filesystem::path& folder, std::error_code& error) noexcept;

}  // namespace tarnix
