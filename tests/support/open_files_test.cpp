// The open-files count and limit. Limits are changed only in child processes, so the test binary keeps its own.
#include "support/open_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

namespace tarnix {
namespace {

constexpr int kSkipped = 77;

// Runs `body` in a child process and gives its exit status: 0 when it held, 1 when not, kSkipped when the
// limits it needs could not be set.
int inChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

bool setLimits(rlim_t soft, rlim_t hard) {
    const rlimit limits{soft, hard};
    return ::setrlimit(RLIMIT_NOFILE, &limits) == 0;
}

rlim_t hardLimit() {
    rlimit limits{};
    ::getrlimit(RLIMIT_NOFILE, &limits);
    return limits.rlim_max;
}

TEST(OpenFilesTest, TheRaisedSoftLimit) {
    using Limit = std::optional<int64_t>;
    struct Case {
        Limit soft;
        Limit hard;
        int64_t target;
        Limit raised;
    };
    const Case cases[] = {
        {256, std::nullopt, 4096, 4096}, {256, 1024, 4096, 1024}, {256, 8192, 4096, 4096},
        {8192, 8192, 4096, std::nullopt}, {4096, 4096, 4096, std::nullopt}, {std::nullopt, std::nullopt, 4096, std::nullopt},
        {256, 256, 4096, std::nullopt}, {256, 1024, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OpenFiles::raisedSoftLimit(c.soft, c.hard, c.target), c.raised)
            << c.soft.value_or(-1) << " " << c.hard.value_or(-1) << " " << c.target;
    }
}

TEST(OpenFilesTest, RaisingUpToTheTargetOrTheHardLimitAndNeverLowering) {
    const rlim_t hard = hardLimit();
    // A soft limit of 256 rises to the target, or to the hard limit below it.
    EXPECT_EQ(inChild([&] {
                  if (!setLimits(256, hard)) return kSkipped;
                  const auto expected = hard == RLIM_INFINITY || hard >= 4096 ? 4096 : static_cast<int64_t>(hard);
                  return OpenFiles::raiseLimit(4096) == expected && OpenFiles::limit() == expected ? 0 : 1;
              }),
              0);
    EXPECT_EQ(inChild([] {
                  if (!setLimits(256, 1024)) return kSkipped;
                  return OpenFiles::raiseLimit(4096) == 1024 && OpenFiles::limit() == 1024 ? 0 : 1;
              }),
              0);
    // Above the target already: unchanged.
    const int above = inChild([&] {
        if (hard != RLIM_INFINITY && hard < 5000) return kSkipped;
        if (!setLimits(5000, hard)) return kSkipped;
        return OpenFiles::raiseLimit(4096) == 5000 ? 0 : 1;
    });
    if (above != kSkipped) {
        EXPECT_EQ(above, 0);
    }
    // Unlimited: nothing to report, and nothing changed. Raising the hard limit needs privileges.
    const int unlimited = inChild([] {
        if (!setLimits(RLIM_INFINITY, RLIM_INFINITY)) return kSkipped;
        return !OpenFiles::limit() && !OpenFiles::raiseLimit(4096) ? 0 : 1;
    });
    if (unlimited != kSkipped) {
        EXPECT_EQ(unlimited, 0);
    }
}

TEST(OpenFilesTest, CountFollowsTheDescriptorsOpened) {
    const auto before = OpenFiles::count();
    ASSERT_TRUE(before);
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(OpenFiles::count(), *before + 2);
    ::close(a);
    ::close(b);
    EXPECT_EQ(OpenFiles::count(), before);
}

TEST(OpenFilesTest, TheCountIsRealWhenNoDescriptorIsLeft) {
    // In a child: fill every descriptor below a small limit, then count. Listing /dev/fd needs one more
    // descriptor than there is, so the count comes from polling.
    const int status = inChild([] {
        if (!setLimits(64, hardLimit())) return kSkipped;
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
        if (errno != EMFILE) return 1;
        const auto count = OpenFiles::count();
        return count == std::optional<int64_t>(64) && OpenFiles::countByPolling(64) == count ? 0 : 1;
    });
    if (status == kSkipped) GTEST_SKIP() << "the open-files limit could not be lowered";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tarnix
