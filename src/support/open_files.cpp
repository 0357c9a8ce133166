// The open-files count and limit.
#include "support/open_files.h"

#include <dirent.h>
#include <sys/resource.h>

#include <string_view>

namespace tarnix::OpenFiles {

namespace {

std::optional<int64_t> finite(rlim_t value) {
    if (value == RLIM_INFINITY) return std::nullopt;
    return static_cast<int64_t>(value);
}

}  // namespace

std::optional<int64_t> count() {
    DIR* folder = ::opendir("/dev/fd");
    if (folder == nullptr) return std::nullopt;
    int64_t entries = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") ++entries;
    }
    ::closedir(folder);
    // The listing itself holds one descriptor open while it reads the folder.
    return entries > 0 ? entries - 1 : 0;
}

std::optional<int64_t> limit() {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return std::nullopt;
    return finite(limits.rlim_cur);
}

std::optional<int64_t> raisedSoftLimit(std::optional<int64_t> soft, std::optional<int64_t> hard, int64_t target) {
    if (!soft || *soft >= target) return std::nullopt;
    if (hard && *hard < target) return *hard > *soft ? std::optional<int64_t>(*hard) : std::nullopt;
    return target;
}

std::optional<int64_t> raiseLimit(int64_t target) {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return std::nullopt;
    if (const auto raised = raisedSoftLimit(finite(limits.rlim_cur), finite(limits.rlim_max), target)) {
        limits.rlim_cur = static_cast<rlim_t>(*raised);
        // A refusal leaves the limit as it was; the caller reads what holds.
        (void)::setrlimit(RLIMIT_NOFILE, &limits);
    }
    return limit();
}

}  // namespace tarnix::OpenFiles
