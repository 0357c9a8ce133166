// The owner of a descriptor closes it exactly once, on every way out of its scope.
#include "common/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace tarnix {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(FileDescriptor, ClosesWhenItsHolderGoesAwayAlsoWhenAnExceptionUnwinds) {
    int raw = -1;
    {
        FileDescriptor fd(openNull());
        raw = fd.get();
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    EXPECT_THROW(
        {
            FileDescriptor fd(openNull());
            raw = fd.get();
            throw std::runtime_error("a failure half-way");
        },
        std::runtime_error);
    EXPECT_FALSE(isOpen(raw));
}

TEST(FileDescriptor, MovesHandOverReleaseGivesUpAndResetReplaces) {
    FileDescriptor first(openNull());
    const int raw = first.get();
    FileDescriptor second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): a moved-from owner holds nothing
    EXPECT_EQ(second.get(), raw);

    FileDescriptor third(openNull());
    const int replaced = third.get();
    third = std::move(second);
    EXPECT_FALSE(isOpen(replaced));
    EXPECT_EQ(third.get(), raw);

    const int released = third.release();
    EXPECT_FALSE(third.valid());
    EXPECT_TRUE(isOpen(released));
    third.reset(released);
    EXPECT_EQ(third.get(), released);
    third.reset();
    EXPECT_FALSE(isOpen(released));

    // A failed open() is wrapped as it comes: it holds nothing and closes nothing.
    FileDescriptor failed(::open("/nonexistent/file", O_RDONLY));
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.get(), -1);
}

TEST(FileDescriptor, CloseReportsItsResultOnce) {
    FileDescriptor fd(openNull());
    const int raw = fd.get();
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd.valid());
    EXPECT_FALSE(isOpen(raw));
    EXPECT_EQ(fd.close(), 0);  // nothing left to close
}

}  // namespace
}  // namespace tarnix
