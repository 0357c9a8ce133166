// User and group lookups with a buffer that grows until the record fits.
#include "common/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tarnix::accounts {

namespace {

// glibc says how big a buffer usually suffices; -1 means it does not know.
size_t suggestedSize(int name) {
    const long size = ::sysconf(name);
    return size > 0 ? static_cast<size_t>(size) : 16384;
}

std::string text(const char* value) { return value != nullptr ? value : ""; }

User userOf(const passwd& entry) {
    return User{.name = text(entry.pw_name),
                .uid = entry.pw_uid,
                .gid = entry.pw_gid,
                .realName = text(entry.pw_gecos),
                .home = text(entry.pw_dir),
                .shell = text(entry.pw_shell)};
}

Group groupOf(const group& entry) { return Group{text(entry.gr_name), entry.gr_gid}; }

// One lookup through a *_r function (getpwuid_r, getgrnam_r, ...); the record is copied out while the buffer its
// strings point into still exists.
template <class Key, class Entry, class Record>
std::optional<Record> find(int sizeName, int (*call)(Key, Entry*, char*, size_t, Entry**), Key key,
                           Record (*convert)(const Entry&)) {
    std::optional<Record> record;
    Entry entry{};
    Entry* found = nullptr;
    const int error = withGrowingBuffer(suggestedSize(sizeName), [&](char* buffer, size_t size) {
        const int result = call(key, &entry, buffer, size, &found);
        if (result == 0 && found != nullptr) record = convert(entry);
        return result;
    });
    if (error != 0) return std::nullopt;
    return record;
}

}  // namespace

int withGrowingBuffer(size_t initialSize, const std::function<int(char* buffer, size_t size)>& lookup) {
    std::vector<char> buffer(std::clamp<size_t>(initialSize, 1024, kMaxBuffer));
    for (;;) {
        const int error = lookup(buffer.data(), buffer.size());
        if (error != ERANGE || buffer.size() >= kMaxBuffer) return error;
        buffer.resize(std::min(buffer.size() * 4, kMaxBuffer));
    }
}

std::optional<User> lookUpUser(uid_t uid) { return find(_SC_GETPW_R_SIZE_MAX, ::getpwuid_r, uid, userOf); }

std::optional<User> lookUpUser(const std::string& name) {
    return find(_SC_GETPW_R_SIZE_MAX, ::getpwnam_r, name.c_str(), userOf);
}

std::optional<Group> lookUpGroup(gid_t gid) { return find(_SC_GETGR_R_SIZE_MAX, ::getgrgid_r, gid, groupOf); }

std::optional<Group> lookUpGroup(const std::string& name) {
    return find(_SC_GETGR_R_SIZE_MAX, ::getgrnam_r, name.c_str(), groupOf);
}

}  // namespace tarnix::accounts
