// User and group lookups against this system's own databases, and the buffer loop they share.
#include "common/accounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tarnix::accounts {
namespace {

TEST(Accounts, RootIsFoundByIdAndByName) {
    const auto byID = lookUpUser(uid_t{0});
    ASSERT_TRUE(byID);
    EXPECT_EQ(byID->name, "root");
    EXPECT_EQ(byID->gid, 0u);
    EXPECT_EQ(byID->home, "/root");
    EXPECT_FALSE(byID->shell.empty());

    const auto byName = lookUpUser(std::string("root"));
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->uid, 0u);
    EXPECT_EQ(byName->home, byID->home);

    const auto group = lookUpGroup(gid_t{0});
    ASSERT_TRUE(group);
    EXPECT_EQ(group->name, "root");
    const auto groupByName = lookUpGroup(std::string("root"));
    ASSERT_TRUE(groupByName);
    EXPECT_EQ(groupByName->gid, 0u);
}

TEST(Accounts, TheCurrentAccountRoundTrips) {
    const auto me = lookUpUser(::getuid());
    ASSERT_TRUE(me);
    const auto again = lookUpUser(me->name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->uid, ::getuid());
    EXPECT_EQ(again->gid, me->gid);
}

TEST(Accounts, MissingEntriesAreAbsent) {
    EXPECT_FALSE(lookUpUser(std::string("tarnix-no-such-user-7f3a")));
    EXPECT_FALSE(lookUpUser(std::string()));
    EXPECT_FALSE(lookUpGroup(std::string("tarnix-no-such-group-7f3a")));
    // The overflow id glibc never hands out to an account.
    EXPECT_FALSE(lookUpUser(static_cast<uid_t>(-2)));
    EXPECT_FALSE(lookUpGroup(static_cast<gid_t>(-2)));
}

TEST(Accounts, TheBufferGrowsWhileTheLookupAsksForMore) {
    struct Row {
        size_t initial;
        size_t needed;  // the lookup answers ERANGE below this size
        int answer;
        size_t lastSize;
        int calls;
    };
    const std::vector<Row> rows{
        {0, 0, 0, 1024, 1},                          // a tiny suggestion still gets a usable buffer
        {16384, 16384, 0, 16384, 1},                 // fits at once
        {16384, 16385, 0, 65536, 2},                 // one growth
        {1024, 300000, 0, 1048576, 6},               // grows up to the cap, where it fits
        {1024, kMaxBuffer + 1, ERANGE, kMaxBuffer, 6},  // never fits: stops at the cap
        {4096, 0, ENOENT, 4096, 1},                  // any other error ends at once
    };
    for (const Row& row : rows) {
        int calls = 0;
        size_t lastSize = 0;
        const int result = withGrowingBuffer(row.initial, [&](char* buffer, size_t size) {
            ++calls;
            lastSize = size;
            buffer[size - 1] = 'x';  // the whole size is really there (ASan would see otherwise)
            if (row.answer == ENOENT) return ENOENT;
            return size < row.needed ? ERANGE : 0;
        });
        EXPECT_EQ(result, row.answer) << row.initial << " " << row.needed;
        EXPECT_EQ(lastSize, row.lastSize) << row.initial << " " << row.needed;
        EXPECT_EQ(calls, row.calls) << row.initial << " " << row.needed;
    }
}

}  // namespace
}  // namespace tarnix::accounts
