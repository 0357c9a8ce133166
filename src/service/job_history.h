// The history of kept documents: the archive's day folders read back as a list, newest first, searched and
// filtered by printer; the way from an item back to its file, never out of the archive; and small previews.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "json/json.h"
#include "json/json_reader.h"

namespace tarnix {

// One kept document as the control channel lists it.
struct HistoryItem {
    // printer folder + "/" + day folder + "/" + file name: the document's place in the archive
    std::string id;
    std::string printer;                     // the printer's name from the sidecar record
    std::optional<std::string> printerPath;  // the printer's resource path, when the caller knows its folder
    std::string name;                        // the job name
    std::string user;
    std::chrono::system_clock::time_point receivedAt;
    std::string format;                      // the detected MIME type
    int64_t bytes = 0;                       // the kept file's size; 0 when it cannot be read
    std::optional<std::string> device;       // the client's address as the sidecar holds it
    bool failed = false;                     // kept because its delivery failed: it waits to be printed again

    // Whether every term of the search text (lower-cased, split at white space) occurs in the item's name,
    // user, printer, device and format word ("photo jpeg" for JPEG, "pdf" for PDF) lower-cased. No terms: true.
    bool matches(std::string_view search) const;

    // Keys as the fields are named; printerPath and device left out when absent, failed when false;
    // receivedAt in ISO 8601.
    json::Value toJSON() const;
    // Every key but printerPath, device and failed is required. Throws json::DecodeError.
    static HistoryItem fromJSON(const json::Reader& reader);

    bool operator==(const HistoryItem&) const = default;
};

namespace JobHistory {

// Whether the documents of a printer folder may be listed, given the printer's resource path (absent when the
// caller's map does not know the folder).
using Visibility = std::function<bool(const std::optional<std::string>& printerPath)>;

// The kept documents under `root`, newest first, at most `limit`; `printers` maps printer folder names to
// resource paths; `matching` filters by HistoryItem::matches. Whole days are read, newest day first, until
// `limit` items are collected. Never throws: what cannot be read is passed over, as are documents without a
// readable sidecar, names beginning with "." and symbolic links, which the service never writes there.
std::vector<HistoryItem> items(const std::filesystem::path& root, const std::map<std::string, std::string>& printers,
                               const std::optional<std::string>& matching, int64_t limit, const Visibility& visible);

// The kept file of a history id: no control character (C0, DEL or C1, NUL among them), exactly three non-empty
// pieces, none beginning with "." or holding a backslash, not a sidecar, and existing; absent otherwise. The file found, with every link followed, must
// lie inside the archive: a link that leads out of it gives absent.
std::optional<std::filesystem::path> file(std::string_view id, const std::filesystem::path& root);

// The first non-empty piece of the id split at "/"; "" when there is none.
std::string folder(std::string_view id);

// A PNG of the kept document's first page or picture, its longer side `pixels` long (a JPEG is never
// enlarged). Only the first page is read or drawn, and all of it in the render helper (Preview::draw), so the
// picture of a hostile document costs the helper's page process, not the service. Throws the read error, the raster
// conversion's error (as a WorkerError with its text), RenderError::unreadable (an encrypted PDF that opens
// without a password, no first page), RenderError::passwordNeeded (one that needs a password),
// RenderError::failed with the JPEG's reason (a JPEG that cannot be decoded or needs
// more than the thumbnail allows), RenderError::failed("no picture for <format>") or the page-drawing errors
// ("the preview needs more than 1 minute of processor time").
Bytes thumbnail(const std::filesystem::path& location, int64_t pixels);

}  // namespace JobHistory

}  // namespace tarnix
