// Handing the folders over to the service account and switching to it.
#include "service/system_account.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "account/service_account_setup.h"
#include "common/accounts.h"
#include "common/console.h"
#include "common/describe.h"
#include "common/file_descriptor.h"
#include "common/private_folders.h"
#include "platform/process_runner.h"
#include "service/fatal.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

// Deeper folders than this are not walked: the service's own folders are a few levels deep.
constexpr int kMaxDepth = 64;
constexpr int kWaitRounds = 20;
constexpr auto kWaitStep = std::chrono::milliseconds(250);
constexpr const char* kNscd = "/usr/sbin/nscd";

struct Account {
    uid_t uid;
    gid_t gid;
};

std::optional<Account> lookUp(const std::string& name) {
    const auto user = accounts::lookUpUser(name);
    if (!user) return std::nullopt;
    return Account{user->uid, user->gid};
}

bool groupExists(gid_t gid) { return accounts::lookUpGroup(gid).has_value(); }

// Who may own an entry that changes hands: root (a run as root made it), the account the folder belonged to
// before (the previous service account), and the new account itself. Anyone else's file came from elsewhere.
struct Replaceable {
    uid_t previous;
    uid_t account;
    bool covers(uid_t owner) const { return owner == 0 || owner == previous || owner == account; }
};

// What is walked below a folder: everything, or (inside the outbox root, which owners can write below) the
// owners' folders themselves and nothing inside them.
enum class Depth { everything, entriesOnly };

// Changes the owner of the open entry `fd` when its owner is one being replaced and it is no hard link to a file
// elsewhere; the check and the change work on the same inode, so a name swapped in between changes nothing.
// Whether the entry was changed (or already belonged to the account).
bool handOverEntry(int fd, const struct stat& info, uid_t uid, gid_t gid, const Replaceable& replaceable) {
    if (!replaceable.covers(info.st_uid)) return false;
    if (!S_ISDIR(info.st_mode) && info.st_nlink > 1) return false;
    return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

// Everything inside the open folder `folder`.
void handOverBelow(int folder, uid_t uid, gid_t gid, const Replaceable& replaceable, Depth walk, int depth) {
    if (depth >= kMaxDepth) return;
    const int listing = ::dup(folder);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(entries);
    for (const std::string& name : names) {
        // O_PATH without following: the entry itself (a link included), never what it points at.
        FileDescriptor entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info{};
        if (!entry || ::fstat(entry.get(), &info) != 0) continue;
        if (!handOverEntry(entry.get(), info, uid, gid, replaceable) || !S_ISDIR(info.st_mode)) continue;
        if (walk == Depth::entriesOnly) continue;
        FileDescriptor inner(::openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!inner) continue;
        // The outbox root holds one folder per owner, who may put anything inside their own.
        const Depth next = depth == 0 && name == SystemAccount::kOutboxFolder ? Depth::entriesOnly : Depth::everything;
        handOverBelow(inner.get(), uid, gid, replaceable, next, depth + 1);
    }
}

void switchTo(const std::string& account, const Account& found, bool announce) {
    const bool switched = ::initgroups(account.c_str(), found.gid) == 0 && ::setgid(found.gid) == 0 &&
                          ::setuid(found.uid) == 0 && ::getuid() == found.uid && ::geteuid() == found.uid;
    if (!switched) fail("could not switch to the " + account + " account: " + std::strerror(errno));
    if (announce) console::line("Running as " + account + " (uid " + std::to_string(found.uid) + ")");
}

}  // namespace

void SystemAccount::handOverTree(const fs::path& folder, uid_t uid, gid_t gid) {
    std::error_code ignored;
    // Made by root before the creation mask is the service's own: never writable by others whatever it is.
    createFolders(folder, 0755, ignored);
    FileDescriptor top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!top || ::fstat(top.get(), &info) != 0) return;
    const Replaceable replaceable{.previous = info.st_uid, .account = uid};
    if (::fchown(top.get(), uid, gid) != 0) return;
    handOverBelow(top.get(), uid, gid, replaceable, Depth::everything, 0);
}

void SystemAccount::handOverFile(const fs::path& file, uid_t uid, gid_t gid) {
    std::error_code ignored;
    createFolders(file.parent_path(), 0755, ignored);
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640));
    if (!fd) return;
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    // In a folder others can write, a name may be another account's file or a hard link to any file.
    if (info.st_nlink > 1 || (info.st_uid != 0 && info.st_uid != uid)) return;
    ::fchown(fd.get(), uid, gid);
}

void SystemAccount::create(const std::string& account) {
    std::vector<std::string> changes;
    try {
        changes = ServiceAccountSetup(account, std::make_shared<ProcessRunner>()).ensure();
    } catch (const std::exception& error) {
        fail("could not set up the " + account + " account: " + describe(error));
    }
    for (const std::string& change : changes) console::line("Account: " + change);
    // nscd may keep the old answer for minutes; without it the files are read afresh on every look-up.
    if (::access(kNscd, X_OK) == 0) {
        try {
            ProcessRunner().run(kNscd, {"-i", "passwd", "-i", "group"}, 30);
        } catch (const std::exception&) {
        }
    }
    for (int round = 0; round < kWaitRounds && !lookUp(account); ++round) std::this_thread::sleep_for(kWaitStep);
}

void SystemAccount::dropPrivileges(const std::vector<HandOver>& items, const std::string& account) {
    if (::getuid() != 0) return;
    if (const auto found = lookUp(account); !found || !groupExists(found->gid)) create(account);
    const std::optional<Account> found = lookUp(account);
    if (!found) {
        fail("the " + account + " account does not exist; create it, or run tarnixd --system as an account of its own");
    }
    for (const HandOver& item : items) {
        if (item.kind == HandOver::Kind::ownFolder) {
            handOverTree(item.path, found->uid, found->gid);
        } else {
            handOverFile(item.path, found->uid, found->gid);
        }
    }
    switchTo(account, *found, true);
}

void SystemAccount::switchIfPresent(const std::string& account) {
    if (::getuid() != 0) return;
    if (const std::optional<Account> found = lookUp(account); found && groupExists(found->gid)) {
        switchTo(account, *found, false);
    }
}

}  // namespace tarnix
