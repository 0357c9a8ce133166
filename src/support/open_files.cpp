// The open-files count and limit.
#include "support/open_files.h"

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace tarnix::OpenFiles {

namespace {

std::optional<int64_t> finite(rlim_t value) {
    if (value == RLIM_INFINITY) return std::nullopt;
    return static_cast<int64_t>(value);
}

// Beyond this many descriptors polling costs more than the figure is worth.
constexpr int64_t kMostPolled = int64_t{1} << 20;
// Descriptors polled at once.
constexpr size_t kPollBatch = 4096;

}  // namespace

std::optional<int64_t> countByPolling(int64_t below) {
    int64_t open = 0;
    std::vector<pollfd> batch;
    for (int64_t first = 0; first < below; first += static_cast<int64_t>(kPollBatch)) {
        batch.clear();
        for (int64_t fd = first; fd < below && batch.size() < kPollBatch; ++fd) {
            batch.push_back({static_cast<int>(fd), 0, 0});
        }
        // A timeout of 0 only reports; a closed descriptor answers POLLNVAL.
        if (::poll(batch.data(), batch.size(), 0) < 0) return std::nullopt;
        for (const pollfd& entry : batch) {
            if (!(entry.revents & POLLNVAL)) ++open;
        }
    }
    return open;
}

std::optional<int64_t> count() {
    DIR* folder = ::opendir("/dev/fd");
    if (folder == nullptr) {
        if (errno != EMFILE && errno != ENFILE) return std::nullopt;
        const auto most = limit();
        return most ? countByPolling(std::min(*most, kMostPolled)) : std::nullopt;
    }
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
