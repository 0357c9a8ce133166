// The file operations of the spool and the archive, which never lose a document or pass off part of one as
// whole: documents appear under their real name only once complete on disk, and no move replaces a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace tarnix {

namespace SpoolFiles {

// How many " (n)" variants of a taken name a move tries before it gives up.
inline constexpr int kMaxNumberedNames = 10000;

// The name with " (n)" before its extension: "job-4-1.pdf" and 2 give "job-4-1 (2).pdf"; a name without an
// extension (or a hidden one without another dot) gets the number at its end.
std::string numberedName(const std::string& name, int n);

// Renames `from` to `to` unless `to` exists: false then, and nothing changes. Uses RENAME_NOREPLACE, and a
// hard link and unlink on file systems without it. Throws std::filesystem::filesystem_error otherwise.
bool renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` into `folder` as `name`, or as its first free " (n)" variant; returns the location used.
// Throws std::filesystem::filesystem_error.
std::filesystem::path moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& folder,
                                           const std::string& name);

// Writes `data` to `folder` (made when missing) as `name`: first under the hidden name "." + name + ".partial",
// flushed to disk, then renamed without replacing anything. A crash part-way leaves only the hidden partial
// file. Returns the final location (a " (n)" variant when `name` is taken). Throws
// std::filesystem::filesystem_error; nothing is left behind then.
std::filesystem::path writeDocument(const std::filesystem::path& folder, const std::string& name,
                                    std::span<const uint8_t> data);

// Places a document's companion file (its sidecar) for the document's final location without replacing
// anything; returns where it put it, or absent when that name is taken.
using PlaceCompanion = std::function<std::optional<std::filesystem::path>(const std::filesystem::path& document)>;

// As above, but the document never appears without its companion: once the bytes are on disk under the
// hidden partial name, the companion is placed for the first name (or " (n)" variant) where neither is
// taken, and only then is the document renamed to it. A crash part-way leaves the hidden partial file, and
// perhaps a companion without its document, which recovery removes. Throws what writing or `place` throws;
// nothing is left behind then.
std::filesystem::path writeDocument(const std::filesystem::path& folder, const std::string& name,
                                    std::span<const uint8_t> data, const PlaceCompanion& place);

// The empty file beside a spool document (its name + ".delivering") that stands while the document is being
// delivered: a service stopped before the document left the spool finds it at the next start and knows that
// the destination may already have the document.
std::filesystem::path deliveryMarker(const std::filesystem::path& document);
inline constexpr std::string_view kDeliveryMarkerSuffix = ".delivering";

// The whole file. Throws std::filesystem::filesystem_error with the system's error when it cannot be read.
Bytes read(const std::filesystem::path& path);

}  // namespace SpoolFiles

}  // namespace tarnix
