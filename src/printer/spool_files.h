// The file operations of the spool and the archive, which never lose a document or pass off part of one as
// whole: documents appear under their real name only once complete on disk, and no move replaces a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
// nothing is left behind then. `wholeFile`, when not -1, is a descriptor of a file whose whole contents are
// `data` (SharedBytes::wholeFile): that file is linked into place rather than written again where the file
// system allows, and written as usual where it does not.
std::filesystem::path writeDocument(const std::filesystem::path& folder, const std::string& name,
                                    std::span<const uint8_t> data, const PlaceCompanion& place, int wholeFile = -1);

// The empty file that earlier builds put beside a spool document (its name + ".delivering") while it was being
// delivered; a start that finds one knows that the destination may already have the document. The record's
// delivery step says so now.
std::filesystem::path deliveryMarker(const std::filesystem::path& document);
inline constexpr std::string_view kDeliveryMarkerSuffix = ".delivering";

// The journal beside a spool document (its name + ".written") in which its delivery attempt notes every file it
// is about to place, before it places it (see DeliveryAttempt).
std::filesystem::path attemptJournal(const std::filesystem::path& document);
inline constexpr std::string_view kAttemptJournalSuffix = ".written";

// The whole file. Throws std::filesystem::filesystem_error with the system's error when it cannot be read.
Bytes read(const std::filesystem::path& path);

// A spool file some printer of this process has queued, holds or is delivering. Printers of one path share a
// spool folder: one built while an earlier one (retired, or replaced) still delivers must not take that file
// for one left by an earlier run. Held by every copy of the waiting document; the last copy going without the
// file having been released hands the file to whoever asked to take it over.
class Claim {
public:
    explicit Claim(std::filesystem::path file) : file_(std::move(file)) {}
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    const std::filesystem::path& file() const { return file_; }

private:
    friend struct Claims;
    const std::filesystem::path file_;
};

struct Claims {
    // Registers the file as taken by a printer of this process.
    static std::shared_ptr<Claim> claim(const std::filesystem::path& file);
    // The file's delivery ended with a result (delivered, failed, cancelled): nobody is to take it over.
    static void settle(const std::filesystem::path& file);
    // When the file is claimed: `takeOver` runs once its delivery ends without a result (its printer stopped
    // with it still queued), and true is returned. False when no printer of this process has it.
    static bool whenAbandoned(const std::filesystem::path& file, std::function<void()> takeOver);
};

}  // namespace SpoolFiles

}  // namespace tarnix
