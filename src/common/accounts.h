// The system's user and group records (the password and group databases, through NSS), read with the
// reentrant lookups so that any thread may ask.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tarnix::accounts {

struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string realName;  // the GECOS field, empty when there is none
    std::string home;      // empty when there is none
    std::string shell;     // empty when there is none
};

struct Group {
    std::string name;
    gid_t gid = 0;
};

// Absent when the database has no such entry or cannot be read; callers say what that means for them.
std::optional<User> lookUpUser(uid_t uid);
std::optional<User> lookUpUser(const std::string& name);
std::optional<Group> lookUpGroup(gid_t gid);
std::optional<Group> lookUpGroup(const std::string& name);

// The buffer loop of the *_r lookups: `lookup` is called with a buffer of `initialSize` bytes (at least 1024)
// and called again with a four times larger one while it answers ERANGE, up to kMaxBuffer (an account with a
// megabyte of group members is no account worth waiting for). Returns the last answer (0 or an errno value).
constexpr size_t kMaxBuffer = size_t{1} << 20;
int withGrowingBuffer(size_t initialSize, const std::function<int(char* buffer, size_t size)>& lookup);

}  // namespace tarnix::accounts
