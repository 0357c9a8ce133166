// The children a part of the service has started and not yet reaped, so that a restart in place can end them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <set>

namespace tarnix {

// An id is removed before its child is reaped, and the signals are sent under the same lock: no id here can
// belong to a process that was reaped and replaced meanwhile. Kept for the process's life (runs on other threads
// may still use it while the process exits), so instances are made once and never destroyed.
class RunningChildren {
public:
    void add(pid_t pid) {
        std::lock_guard guard(lock_);
        pids_.insert(pid);
    }
    void remove(pid_t pid) {
        std::lock_guard guard(lock_);
        pids_.erase(pid);
    }
    // SIGKILL to each child, or to each child's process group (whose number is the child's) with `groups`.
    void killAll(bool groups) {
        std::lock_guard guard(lock_);
        for (const pid_t pid : pids_) ::kill(groups ? -pid : pid, SIGKILL);
    }
    size_t count() {
        std::lock_guard guard(lock_);
        return pids_.size();
    }

private:
    std::mutex lock_;  // guards pids_
    std::set<pid_t> pids_;
};

}  // namespace tarnix
