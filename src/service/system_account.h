// The system service started as root hands its folders to its own account and runs as that account from then
// on.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnix {

namespace SystemAccount {

inline constexpr const char* kName = "_tarnix";

// What is handed to the account before the switch.
struct HandOver {
    std::filesystem::path path;
    enum class Kind {
        // One of the service's own folders: made when missing, then it and everything below it.
        ownFolder,
        // A file in a folder others use too (/var/log, /tmp): made when missing, and only that file.
        fileOnly,
    } kind = Kind::ownFolder;
};

// Nothing unless the real user id is root. Otherwise makes or repairs the account when it or its group is
// missing, hands the items over, drops the supplementary groups, the group and the user, prints "Running as
// NAME (uid N)" and returns; every failure ends the process through fail().
void dropPrivileges(const std::vector<HandOver>& items, const std::string& account = kName);

// Nothing unless the real user id is root and the account exists; then drops to it as dropPrivileges does,
// without making or handing over anything, and without a line.
void switchIfPresent(const std::string& account = kName);

// Makes or repairs the account with ServiceAccountSetup, prints each change after "Account: ", flushes the
// name service cache when nscd runs, and waits up to 5 seconds for the account to be seen.
void create(const std::string& account = kName);

// The folder in the state folder that holds one outbox per owner; the hand-over changes those folders and
// nothing inside them.
inline constexpr const char* kOutboxFolder = "outbox";

// Changes the owner of `folder` and of what lies below it, at any depth, to uid and gid, through descriptors
// only: every entry is opened without following a link (a symbolic link is changed itself, never followed) and
// checked and changed through that descriptor, so no entry can be swapped between the check and the change.
// Only entries owned by root, by the folder's owner before the hand-over or by uid change hands, and of files
// only those with a single link: a file of another account, or a hard link to one, keeps its owner. Below each
// owner's folder in kOutboxFolder, which its owner can write, nothing is changed. Failures are ignored.
void handOverTree(const std::filesystem::path& folder, uid_t uid, gid_t gid);
// Makes `file` when missing (without following a link in its place) and changes the owner of that file only, when
// it is root's (or uid's already) and has a single link.
void handOverFile(const std::filesystem::path& file, uid_t uid, gid_t gid);

}  // namespace SystemAccount

}  // namespace tarnix
