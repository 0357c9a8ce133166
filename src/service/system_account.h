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

// Makes or repairs the account with ServiceAccountSetup, prints each change after "Account: ", flushes the
// name service cache when nscd runs, and waits up to 5 seconds for the account to be seen.
void create(const std::string& account = kName);

// Changes the owner of `folder` and of everything below it, at any depth, to uid and gid, through descriptors
// only: every folder is opened with O_NOFOLLOW relative to its parent and every entry changed with
// AT_SYMLINK_NOFOLLOW, so a symbolic link is changed itself and never followed, and no entry can be swapped for
// a link between the listing and the change. Failures are ignored.
void handOverTree(const std::filesystem::path& folder, uid_t uid, gid_t gid);
// Makes `file` when missing (without following a link in its place) and changes the owner of that file only.
void handOverFile(const std::filesystem::path& file, uid_t uid, gid_t gid);

}  // namespace SystemAccount

}  // namespace tarnix
