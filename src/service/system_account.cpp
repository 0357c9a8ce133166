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

// Everything inside the open folder `folder`.
void handOverBelow(int folder, uid_t uid, gid_t gid, int depth) {
    if (depth >= kMaxDepth) return;
    const int listing = ::dup(folder);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        ::fchownat(folder, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) folders.push_back(name);
    }
    ::closedir(entries);
    for (const std::string& name : folders) {
        // O_NOFOLLOW: an entry swapped for a link since the listing is not entered.
        FileDescriptor inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner) handOverBelow(inner.get(), uid, gid, depth + 1);
    }
}

}  // namespace

void SystemAccount::handOverTree(const fs::path& folder, uid_t uid, gid_t gid) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    FileDescriptor top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return;
    ::fchown(top.get(), uid, gid);
    handOverBelow(top.get(), uid, gid, 0);
}

void SystemAccount::handOverFile(const fs::path& file, uid_t uid, gid_t gid) {
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640));
    if (!fd) return;
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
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
    const bool switched = ::initgroups(account.c_str(), found->gid) == 0 && ::setgid(found->gid) == 0 &&
                          ::setuid(found->uid) == 0 && ::getuid() == found->uid && ::geteuid() == found->uid;
    if (!switched) fail("could not switch to the " + account + " account: " + std::strerror(errno));
    console::line("Running as " + account + " (uid " + std::to_string(found->uid) + ")");
}

}  // namespace tarnix
