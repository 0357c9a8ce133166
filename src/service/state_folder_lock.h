// One service per state folder: an exclusive lock on a file in the folder, held by a descriptor kept open for the
// life of the process and handed across a restart in place, so that no second tarnixd ever reads or changes the
// spool, the archive or the settings a running one works on.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace tarnix {

// Another process holds the lock of the state folder.
class StateFolderBusy : public Error {
public:
    using Error::Error;
};

namespace StateFolderLock {

// The lock file's name in the state folder.
constexpr const char* kFileName = "tarnixd.lock";
// The environment variable that names the locked descriptor a restart in place keeps open for its fresh start.
constexpr const char* kHandedOver = "TARNIX_STATE_LOCK_FD";

// Takes in the descriptor a restart in place handed over, if any: marks it close-on-exec at once (no child
// may hold the lock) and takes the variable out of the environment. Call first thing, before any thread starts.
void adoptHandedOver();

// Makes `stateDir` when missing (and the folders above it, 0755 before the creation mask), whatever the creation
// mask: a folder others read from (`shared`: the system service's, with the status file and the owners'
// outboxes) is 0755 even when it exists; a user's is made 0700, and one that exists loses only the write rights
// of its group and others. Throws Error naming the folder that could not be made, and why, when the state folder
// is not there afterwards.
void makeFolder(const std::filesystem::path& stateDir, bool shared);

// Takes the lock of `stateDir` (made when missing) for the rest of the process: with the descriptor handed over
// when it is the lock file's, else on a fresh descriptor without waiting. Throws StateFolderBusy with the finished
// sentence when another process holds it, Error when the lock file cannot be opened or locked.
void take(const std::filesystem::path& stateDir);

// The locked descriptor, -1 while none is held. A restart in place clears its close-on-exec flag and names it
// in kHandedOver, so the lock is never let go between the two images.
int heldDescriptor();

}  // namespace StateFolderLock

}  // namespace tarnix
