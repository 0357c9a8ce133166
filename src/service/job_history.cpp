// The history of kept documents: listing, search, the way back to a file, and thumbnails.
#include "service/job_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/file_descriptor.h"
#include "common/time_format.h"
#include "common/white_space.h"
#include "json/json_time.h"
#include "printer/printer_configuration.h"
#include "printer/spool_record.h"
#include "delivery/page_renderer.h"
#include "rendering/preview.h"
#include "settings/unicode_text.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Works on a tree of printer folder, day folder and document, with a record beside each document,
// and keeps no index: a listing walks the folders anew. items() builds each id from those three
// names, file() turns an id back into a path only after checking it, and thumbnail() draws from a
// path. Names starting with a dot are left out of listings and refused in ids alike, so the two
// sides have to stay in step. Nothing here changes the archive.
bool hidden(const std::string& name) { return name.empty() || name.front() == '.'; }

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names in a folder in listing order, without hidden names and symbolic links; empty when it cannot be
// listed.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return found;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        // A folder that fails midway still gives the names read so far. Plain files are among
        // them; a caller that takes one for a folder gets an empty list from its next names()
        // call.
        if (error) break;
        const std::string name = it->path().filename().string();
        std::error_code statusError;
        if (hidden(name) || it->is_symlink(statusError)) continue;
        found.push_back(name);
    }
    return found;
}

// The file's date stays outside the item because it only settles the order of jobs received at the
// same moment.
struct Candidate {
    HistoryItem item;
    Clock::time_point fileDate;
};

// The kept file opened for reading, and its first bytes, which tell its format: the document itself is read by
// the render helper alone, never here.
struct OpenedKept {
    FileDescriptor file;
    Bytes head;
};

OpenedKept openKept(const fs::path& path) {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer; this way the open returns
    // and the check for a regular file turns the pipe away.
    OpenedKept kept{FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), Bytes(8)};
    struct stat info {};
    if (!kept.file || ::fstat(kept.file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // pread leaves the file position at the start, so whoever gets the descriptor next still reads
    // from the first byte.
    const ssize_t got = ::pread(kept.file.get(), kept.head.data(), kept.head.size(), 0);
    if (got < 0) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    // A file shorter than 8 bytes gives a shorter head, and an empty file an empty one, so no
    // padding zeros are taken for content.
    kept.head.resize(static_cast<size_t>(got));
    return kept;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty id gives one empty piece.
// file() counts on this to refuse doubled or leading slashes.
std::vector<std::string> splitAtSlash(std::string_view id) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t slash = id.find('/', start);
        pieces.emplace_back(id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return pieces;
        start = slash + 1;
    }
}


// `inner` lies below `outer`: its path is outer's followed by "/" and more.
bool below(const fs::path& inner, const fs::path& outer) {
    const std::string base = outer.string();
    const std::string path = inner.string();
    // The closing slash keeps "/spool/kept2" from passing as below "/spool/kept". The comparison
    // is of text alone, so both paths must be normalized or resolved beforehand.
    const std::string prefix = endsWith(base, "/") ? base : base + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Every word of the search must occur somewhere in the joined fields, in any order and also inside
// a longer word; a blank search matches everything. "PDF anna" finds a PDF by the user Anna, since
// both sides are lowercased.
bool HistoryItem::matches(std::string_view search) const {
    const std::string lowered = unicode::lowercased(search);
    const std::vector<std::string> terms = whitespace::words(lowered);
    if (terms.empty()) return true;
    const std::string formatWord = format == "image/jpeg" ? "photo jpeg" : format == "application/pdf" ? "pdf" : format;
    const std::string searched =
        unicode::lowercased(name + " " + user + " " + printer + " " + device.value_or("") + " " + formatWord);
    return std::all_of(terms.begin(), terms.end(),
                       [&](const std::string& t) { return searched.find(t) != std::string::npos; });
}

json::Value HistoryItem::toJSON() const {
    json::Value object = json::Value::object();
    object["id"] = id;
    object["printer"] = printer;
    if (printerPath) object["printerPath"] = *printerPath;
    object["name"] = name;
    object["user"] = user;
    object["receivedAt"] = timefmt::iso8601(receivedAt);
    object["format"] = format;
    object["bytes"] = bytes;
    if (device) object["device"] = *device;
    // Left out when false; fromJSON reads a missing "failed" as false, so the two must change
    // together.
    if (failed) object["failed"] = true;
    return object;
}

HistoryItem HistoryItem::fromJSON(const json::Reader& reader) {
    HistoryItem item;
    item.id = reader.get<std::string>("id");
    item.printer = reader.get<std::string>("printer");
    item.printerPath = reader.getOptional<std::string>("printerPath");
    item.name = reader.get<std::string>("name");
    item.user = reader.get<std::string>("user");
    const auto received = reader["receivedAt"];
    auto time = json::parseTime(received.string());
    if (!time) received.fail("not a date");
    item.receivedAt = *time;
    item.format = reader.get<std::string>("format");
    item.bytes = reader.get<int64_t>("bytes");
    item.device = reader.getOptional<std::string>("device");
    item.failed = reader.getOptional<bool>("failed").value_or(false);
    return item;
}

// Collects the day folders of all printers first, then reads documents from the newest day
// backwards until enough are found, and sorts and cuts at the end.
std::vector<HistoryItem> JobHistory::items(const fs::path& root, const std::map<std::string, std::string>& printers,
                                           const std::optional<std::string>& matching, int64_t limit,
                                           const Visibility& visible) {
    if (limit <= 0) return {};
    struct Pair {
        std::string day;
        std::string printerFolder;
    };
    std::vector<Pair> pairs;
    for (const std::string& printerFolder : names(root)) {
        std::optional<std::string> path;
        if (auto it = printers.find(printerFolder); it != printers.end()) path = it->second;
        // Asked once per printer folder, with nullopt for a folder missing from `printers`. A
        // refused folder adds no days, so its jobs neither appear nor count toward the limit.
        if (visible && !visible(path)) continue;
        for (const std::string& day : names(root / printerFolder)) pairs.push_back(Pair{day, printerFolder});
    }
    // Days compare as text, so newest first holds only while the folder names sort like dates.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.day > b.day; });

    // May grow past the limit: with a limit of 5 and a newest day holding 3 jobs in one printer
    // folder and 4 in another, all 7 are read and the sort decides which 5 stay.
    std::vector<Candidate> candidates;
    const std::string* previousDay = nullptr;
    for (const Pair& pair : pairs) {
        // Days are read whole: collecting stops only where a new day would begin.
        if (static_cast<int64_t>(candidates.size()) >= limit && previousDay != nullptr && *previousDay != pair.day) {
            break;
        }
        previousDay = &pair.day;
        const fs::path dayFolder = root / pair.printerFolder / pair.day;
        for (const std::string& name : names(dayFolder)) {
            if (endsWith(name, ".json")) continue;
            const fs::path document = dayFolder / name;
            auto record = SpoolRecord::readBeside(document);
            if (!record) continue;
            std::error_code error;
            const auto size = fs::file_size(document, error);
            const int64_t bytes = error || size > static_cast<uintmax_t>(INT64_MAX) ? 0 : static_cast<int64_t>(size);
            Clock::time_point fileDate = record->receivedAt;
            const auto written = fs::last_write_time(document, error);
            // last_write_time clears the error when it succeeds, so a failed size does not matter
            // here. Without a file date the time of receipt stands in.
            if (!error) {
                fileDate = std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(written));
            }
            HistoryItem item;
            item.id = pair.printerFolder + "/" + pair.day + "/" + name;
            item.printer = record->printer;
            if (auto it = printers.find(pair.printerFolder); it != printers.end()) item.printerPath = it->second;
            item.name = record->jobName;
            item.user = record->userName;
            item.receivedAt = record->receivedAt;
            item.format = record->format;
            item.bytes = bytes;
            item.device = record->remoteAddress;
            item.failed = record->deliveryFailed.value_or(false);
            // Filtered before counting, so a search with few hits goes on into older days until
            // the limit is met or the days run out.
            if (matching && !item.matches(*matching)) continue;
            candidates.push_back(Candidate{std::move(item), fileDate});
        }
    }
    // The id, unique per document, comes last so that no two candidates tie; otherwise equal times
    // could fall differently around the cut.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.item.receivedAt != b.item.receivedAt) return a.item.receivedAt > b.item.receivedAt;
        if (a.fileDate != b.fileDate) return a.fileDate > b.fileDate;
        return a.item.id > b.item.id;
    });
    std::vector<HistoryItem> result;
    for (auto& candidate : candidates) {
        if (static_cast<int64_t>(result.size()) >= limit) break;
        result.push_back(std::move(candidate.item));
    }
    return result;
}

std::optional<fs::path> JobHistory::file(std::string_view id, const fs::path& root) {
    // A control character in an id is never one we gave out; a NUL would end the path the system sees early,
    // so "name\0.json" would pass the sidecar check and open the sidecar.
    for (size_t i = 0; i < id.size(); ++i) {
        const auto byte = static_cast<unsigned char>(id[i]);
        const bool c1 = byte == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(id[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1) return std::nullopt;
    }
    const std::vector<std::string> pieces = splitAtSlash(id);
    if (pieces.size() != 3 || endsWith(id, ".json")) return std::nullopt;
    for (const std::string& piece : pieces) {
        // The leading dot covers ".." as well as hidden names, so no piece can climb out of its
        // folder.
        if (piece.empty() || piece.front() == '.' || piece.find('\\') != std::string::npos) return std::nullopt;
    }
    const fs::path location = root / pieces[0] / pieces[1] / pieces[2];
    if (!below(location.lexically_normal(), root.lexically_normal())) return std::nullopt;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(location, error))) return std::nullopt;
    // The archive is the service's own, but its folders may be reached by others: a link placed in it must
    // not hand out a file from elsewhere.
    const fs::path real = fs::canonical(location, error);
    if (error) return std::nullopt;
    // The root is resolved too: if it is itself reached through a link, a resolved document would
    // never lie below the unresolved root.
    const fs::path realRoot = fs::canonical(root, error);
    if (error || !below(real, realRoot)) return std::nullopt;
    return location;
}

// Gives the first piece that is not empty, without checking the rest. For an id from items() that
// is the printer folder, the key used in `printers`.
std::string JobHistory::folder(std::string_view id) {
    for (const std::string& piece : splitAtSlash(id)) {
        if (!piece.empty()) return piece;
    }
    return "";
}

Bytes JobHistory::thumbnail(const fs::path& location, int64_t pixels) {
    OpenedKept kept = openKept(location);
    // The content decides first; the record's format is asked only when the first bytes are not
    // recognized. With neither, the format stays empty and is refused below.
    std::string format = DocumentFormat::detect(kept.head).value_or("");
    if (format.empty()) {
        if (auto record = SpoolRecord::readBeside(location)) format = record->format;
    }
    if (format != "image/jpeg" && format != "application/pdf" && format != "image/urf" && format != "image/pwg-raster") {
        throw RenderError::failed("no picture for " + format);
    }
    // Hands over the descriptor already checked instead of the path, so the picture comes from the
    // very file whose head was read.
    return Preview::draw(std::move(kept.file), format, pixels);
}

}  // namespace tarnix
