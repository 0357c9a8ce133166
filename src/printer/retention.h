// The archive's day folders: their names, and the daily removal of the days older than the days to keep.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnix {

// An archive root holds one folder per printer, and each printer folder one folder per day ("2025-03-01", local
// time) with the documents received that day and their sidecars.
namespace Retention {

// The ten-character day name "yyyy-MM-dd" of the instant in the computer's local time zone, ASCII digits
// whatever the user's locale. Safe from any thread.
std::string dayFolder(std::chrono::system_clock::time_point instant);

// Empties the day folders root/PRINTER/DAY whose ten-character name sorts before the day of
// (now - keepDays x 86400 s); that day itself and later ones stay. A document whose delivery failed stays with
// its sidecar whatever its day (see SpoolRecord::deliveryFailed); a day folder left empty goes. Nothing directly
// under the root and no name of another length is touched. Returns how many day folders lost anything; never
// throws: unreadable folders and failed removals only make the count smaller. Takes no lock.
int64_t pruneArchive(const std::filesystem::path& root, int64_t keepDays,
                     std::chrono::system_clock::time_point now);

// Removes everything below the root but the documents whose delivery failed and their sidecars, and the
// printer and day folders that hold them; the root itself stays. For a service that keeps nothing. True when
// anything was removed; never throws, failures are passed over.
bool removeAllButFailed(const std::filesystem::path& root);

// Whether the document at `file` was kept because its delivery failed, as its sidecar says.
bool isKeptFailure(const std::filesystem::path& file);

}  // namespace Retention

}  // namespace tarnix
