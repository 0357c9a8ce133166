// The outbox's records, the preparation of a user's folder with its ACL, and the heartbeat rule.
#include "outbox/outbox.h"

#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/accounts.h"
#include "common/file_descriptor.h"
#include "common/random_bytes.h"
#include "common/follow_up_error.h"
#include "common/text.h"
#include "common/time_format.h"
#include "json/json_time.h"
#include "outbox/outbox_files.h"
#include "printer/destination.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

// `count` is in bytes, so the text is twice as long, high digit first: the byte 0xa7 becomes "a7",
// and a count of 8 gives 16 digits.
std::string randomHex(size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : randomBytes(count)) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

std::optional<uid_t> userID(const std::string& name) {
    const auto user = accounts::lookUpUser(name);
    if (!user) return std::nullopt;
    return user->uid;
}

// The failure is raised on the member's own reader, so that the error concerns `key` and not the
// whole record. The dereference at the end relies on fail() throwing.
Outbox::Clock::time_point readTime(const json::Reader& reader, std::string_view key) {
    const json::Reader member = reader[key];
    const auto time = json::parseTime(member.string());
    if (!time) member.fail("not an ISO 8601 time");
    return *time;
}

// Owner and `users` get rwx, the owning group and others nothing; the mask lets the named users' rights through.
// Built through the ACL calls, never from text, so no account name can add entries of its own.
struct ACL {
    acl_t acl = nullptr;
    // letIn returns from several places, and this frees the ACL on each of them. A copy of the
    // struct would free the same ACL twice.
    ~ACL() {
        if (acl) acl_free(acl);
    }
};

// Takes the handle by address because acl_create_entry may move the ACL to make room and then
// stores the new handle there. The tag has to be set before the qualifier: acl_set_qualifier
// refuses an entry not yet tagged as a named user or group.
bool addEntry(acl_t* acl, acl_tag_t tag, std::optional<uid_t> qualifier, bool allow) {
    acl_entry_t entry;
    acl_permset_t permissions;
    if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0) return false;
    if (qualifier && acl_set_qualifier(entry, &*qualifier) != 0) return false;
    // With `allow` false the entry stays in the ACL without rights instead of being left out,
    // since an ACL lacking its owning group or others entry is not valid.
    if (acl_get_permset(entry, &permissions) != 0 || acl_clear_perms(permissions) != 0) return false;
    if (allow && (acl_add_perm(permissions, ACL_READ) != 0 || acl_add_perm(permissions, ACL_WRITE) != 0 ||
                  acl_add_perm(permissions, ACL_EXECUTE) != 0)) {
        return false;
    }
    return acl_set_permset(entry, permissions) == 0;
}

// Sets the access and default ACL of `folder`; 0 or the error number.
int letIn(const fs::path& folder, const std::vector<uid_t>& users) {
    ACL built;
    // Room for the four fixed entries (owner, owning group, mask, others) besides the named users:
    // two users make 2 + 4 = 6.
    built.acl = acl_init(static_cast<int>(users.size()) + 4);
    if (!built.acl) return errno;
    bool ok = addEntry(&built.acl, ACL_USER_OBJ, std::nullopt, true) &&
              addEntry(&built.acl, ACL_GROUP_OBJ, std::nullopt, false) &&
              addEntry(&built.acl, ACL_MASK, std::nullopt, true) && addEntry(&built.acl, ACL_OTHER, std::nullopt, false);
    // Once `ok` is false the && skips the remaining calls, so errno still belongs to the first
    // failure. The users must differ, because acl_valid refuses a repeated one; prepare ensures it
    // by returning early when the owner is the service's own account.
    for (uid_t user : users) ok = ok && addEntry(&built.acl, ACL_USER, user, true);
    // Checked before the folder is touched, so an ACL that could not be built changes nothing.
    // EINVAL steps in for a zero errno, which the caller would take for success.
    if (!ok || acl_valid(built.acl) != 0) return errno != 0 ? errno : EINVAL;
    // The access ACL governs the folder itself, the default ACL what is made inside it later;
    // neither sets the other. Afterwards the folder's group bits show the mask, so a listing reads
    // 0770 although the owning group has no rights.
    if (acl_set_file(folder.c_str(), ACL_TYPE_ACCESS, built.acl) != 0) return errno;
    if (acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, built.acl) != 0) return errno;
    return 0;
}

}  // namespace

Outbox::Ticket Outbox::Ticket::fromJSON(const json::Reader& reader) {
    Ticket ticket;
    ticket.createdAt = readTime(reader, "createdAt");
    ticket.files = reader.get<std::vector<std::string>>("files");
    ticket.fileSizes = reader.get<std::vector<uint64_t>>("fileSizes");
    // A size belongs to its file by position alone, so lists of different lengths cannot be
    // paired: two files with one size are refused.
    if (ticket.fileSizes.size() != ticket.files.size()) reader["fileSizes"].fail("not one size for each file");
    ticket.jobID = reader.get<int32_t>("jobID");
    ticket.jobName = reader.get<std::string>("jobName");
    ticket.printer = reader.get<VirtualPrinterSpec>("printer");
    ticket.version = reader.get<int64_t>("version");
    ticket.documentID = reader.getOptional<std::string>("documentID");
    // Part of the job folder's name: anything else is no identity of the service's.
    if (ticket.documentID && !isDocumentID(*ticket.documentID)) reader["documentID"].fail("not a document's identity");
    return ticket;
}

json::Value Outbox::Ticket::toJSON() const {
    json::Value value = json::Value::object();
    // Written to the whole second, so a ticket read back equals this one only if `createdAt` had
    // no fraction.
    value["createdAt"] = timefmt::iso8601(createdAt);
    value["files"] = files;
    value["fileSizes"] = fileSizes;
    value["jobID"] = jobID;
    value["jobName"] = jobName;
    value["printer"] = printer.toJSON();
    value["version"] = version;
    json::putOptional(value, "documentID", documentID);
    return value;
}

Outbox::Result Outbox::Result::fromJSON(const json::Reader& reader) {
    Result result;
    result.error = reader.getOptional<std::string>("error");
    result.files = reader.get<std::vector<std::string>>("files");
    result.fileSizes = reader.getOptional<std::vector<uint64_t>>("fileSizes");
    // Absent sizes are accepted, but a list that is present must pair up with `files`: an empty
    // one passes only when there are no files.
    if (result.fileSizes && result.fileSizes->size() != result.files.size()) {
        reader["fileSizes"].fail("not one size for each file");
    }
    result.finishedAt = readTime(reader, "finishedAt");
    result.notes = reader.get<std::vector<std::string>>("notes");
    return result;
}

json::Value Outbox::Result::toJSON() const {
    json::Value value = json::Value::object();
    json::putOptional(value, "error", error);
    value["files"] = files;
    json::putOptional(value, "fileSizes", fileSizes);
    value["finishedAt"] = timefmt::iso8601(finishedAt);
    value["notes"] = notes;
    return value;
}

Outbox::OwnPrinters Outbox::OwnPrinters::fromJSON(const json::Reader& reader) {
    OwnPrinters own;
    for (const json::Reader& item : reader["printers"].elements()) {
        // A missing folder stays absent instead of becoming an empty text: OutboxAgent::ownFolders
        // skips absent ones but would add an empty one as a path.
        own.printers.push_back({.name = item.get<std::string>("name"), .folder = item.getOptional<std::string>("folder")});
    }
    own.version = reader.get<int64_t>("version");
    return own;
}

json::Value Outbox::OwnPrinters::toJSON() const {
    json::Value list = json::Value::array();
    for (const Printer& printer : printers) {
        json::Value item = json::Value::object();
        item["name"] = printer.name;
        json::putOptional(item, "folder", printer.folder);
        list.push_back(std::move(item));
    }
    json::Value value = json::Value::object();
    value["printers"] = std::move(list);
    value["version"] = version;
    return value;
}

// The text is complete under the hidden name before the rename, which swaps it in as one step, so
// a reader finds the former list or the new one and never half of either. Both names are looked up
// in the one open folder, even if its path comes to lead elsewhere meanwhile.
void Outbox::writeOwnPrinters(const fs::path& outbox, const OwnPrinters& printers) {
    const FileDescriptor folder = OutboxFiles::openFolder(outbox);
    const std::string hidden = std::string(".") + printersName + "." + randomHex(8) + ".partial";
    // 0644 before the folder's inherited ACL, which lets the owner read it and nobody else in.
    OutboxFiles::writeNewFileAt(folder.get(), hidden, bytesOf(encode(printers.toJSON())), 0644);
    if (::renameat(folder.get(), hidden.c_str(), folder.get(), printersName) != 0) {
        // Saved first, since unlinkat may overwrite errno.
        const int error = errno;
        ::unlinkat(folder.get(), hidden.c_str(), 0);
        throw fs::filesystem_error("cannot replace", outbox / printersName, std::error_code(error, std::generic_category()));
    }
}

std::optional<Outbox::OwnPrinters> Outbox::readOwnPrinters(int outbox, uid_t service) {
    // A few printers' names and folders.
    constexpr size_t kMaxBytes = 256 * 1024;
    // A file that is missing, too large, of another account or malformed gives the same answer,
    // and the agent then goes on with the folders from its own options.
    try {
        const Bytes text = OutboxFiles::readFileAt(outbox, printersName, kMaxBytes, service);
        return decode<OwnPrinters>(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string Outbox::encode(const json::Value& value) { return json::write(value, json::kFileStyle) + "\n"; }

bool Outbox::isPlainName(std::string_view name) {
    // NUL is refused because system calls read a name only up to it: "a.pdf", NUL, "x" would pass
    // as one name and open another.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool Outbox::isSavedFileName(std::string_view name) {
    // Linux file names hold at most 255 bytes.
    constexpr size_t kMaxNameBytes = 255;
    // isPlainName comes first because front() needs a name that is not empty.
    if (!isPlainName(name) || name.front() == '.' || name.size() > kMaxNameBytes) return false;
    for (const char c : name) {
        // Without the cast, bytes of UTF-8 letters (0x80 and up) would be negative where char is
        // signed, and names with accents would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    static constexpr std::string_view kExtensions[] = {".pdf", ".jpg", ".png", ".urf", ".pwg", ".bin"};
    for (const std::string_view extension : kExtensions) {
        if (name.size() > extension.size() && name.ends_with(extension)) return true;
    }
    return false;
}

bool Outbox::addsTextLayer(const VirtualPrinterSpec& printer, std::string_view name) {
    // A printer that names no save format counts as saving documents.
    const bool searchable = printer.searchable == true && printer.addToPhotos != true &&
                            (!printer.save || *printer.save == SaveFormat::document);
    return searchable && text::asciiLowercased(name).ends_with(".pdf");
}

fs::path Outbox::prepare(const fs::path& root, const std::string& owner) {
    // Settings validation refuses names made of dots; this is the last guard before the name becomes a folder.
    if (!isPlainName(owner)) throw OutboxError("\"" + owner + "\" cannot be the name of an outbox");
    // Looked up before any folder is made, so an unknown owner leaves nothing behind on disk.
    const std::optional<uid_t> ownerID = userID(owner);
    if (!ownerID) throw OutboxError("there is no account named " + owner + " on this computer");

    fs::create_directories(root);
    std::error_code ignored;
    // With 0711 users can pass through the root to their own folder but cannot list whose others
    // are there. A failure here does not stop the preparation.
    fs::permissions(root, fs::perms(0711), ignored);
    const fs::path folder = root / owner;
    // A folder from an earlier run is taken over with the mode it has; only a new one gets 0700.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create", folder, std::error_code(errno, std::generic_category()));
    }
    struct stat info{};
    // EEXIST says only that the name is taken. lstat does not follow a link, so a link to a folder
    // is refused here just as a plain file is.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw fs::filesystem_error("cannot create", folder, std::error_code(ENOTDIR, std::generic_category()));
    }
    const uid_t self = ::geteuid();
    // As the owner of the folder the service needs no ACL, so this case also works on a file
    // system without them.
    if (*ownerID == self) return folder;
    // The service's own account needs the entry too: files the agent writes (results) belong to the user.
    std::vector<uid_t> users{*ownerID};
    // Root gets no entry, since permission checks do not hold it back.
    if (self != 0) users.push_back(self);
    if (const int error = letIn(folder, users); error != 0) {
        throw FollowUpError::couldNot("let " + owner + " into " + folder.string(), std::strerror(error));
    }
    return folder;
}

std::optional<double> Outbox::heartbeatAge(const fs::path& outbox, Clock::time_point now) {
    struct stat info{};
    // lstat takes the time of the entry itself, not of a link's target.
    if (::lstat((outbox / heartbeatName).c_str(), &info) != 0) return std::nullopt;
    const auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    return std::chrono::duration<double>(now - modified).count();
}

bool Outbox::agentIsRunning(const fs::path& outbox, Clock::time_point now) {
    const auto age = heartbeatAge(outbox, now);
    // Exactly 15 seconds is already too old, while a heartbeat dated in the future has a negative
    // age and counts as fresh.
    return age && *age < heartbeatFreshness;
}

int64_t Outbox::waitingJobs(const fs::path& outbox) {
    int64_t count = 0;
    std::error_code error;
    // The error code keeps the iteration from throwing: a folder that cannot be opened gives 0,
    // and an error part-way gives the count so far.
    for (fs::directory_iterator it(outbox, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("job-") || name.ends_with(".partial")) continue;
        // Looked at without following links: the owner may put anything in here.
        struct stat info{};
        // Only a result known to be missing counts. A plain file named "job-x" fails with ENOTDIR
        // and is passed over, as is a folder that may not be searched.
        if (::lstat((it->path() / resultName).c_str(), &info) != 0 && errno == ENOENT) count += 1;
    }
    return count;
}

}  // namespace tarnix
