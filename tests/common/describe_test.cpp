/*
 * Checks the one-line texts that describe makes of exceptions, given as an exception object or as
 * an exception pointer. A missing file is told by its path, other system errors by the system's
 * text, and the program's own errors by their message. The second half builds FollowUpError values
 * through their factories and checks kind, message, fields and equality, then passes them through
 * describe as well.
 */
#include "common/describe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/error.h"
#include "common/follow_up_error.h"

namespace tarnix {
namespace {

TEST(DescribeTest, MissingFileGivesItsPath) {
    // The overload with an error_code reports through it instead of throwing. The exception is
    // then built by hand around another path, /tmp/x, which shows that the text takes its path
    // from the exception and not from the call that failed.
    std::error_code code;
    (void)std::filesystem::file_size("/tmp/x-tarnix-missing/x", code);
    ASSERT_TRUE(code);
    EXPECT_EQ(describe(std::filesystem::filesystem_error("read", "/tmp/x", code)), "/tmp/x does not exist");

    try {
        (void)std::filesystem::file_size("/tmp/x-tarnix-missing/y");
        FAIL() << "no error";
    } catch (const std::exception& error) {
        EXPECT_EQ(describe(error), "/tmp/x-tarnix-missing/y does not exist");
        // Inside the handler current_exception refers to the exception just caught, so both
        // overloads must give the same text.
        EXPECT_EQ(describe(std::current_exception()), "/tmp/x-tarnix-missing/y does not exist");
    }
}

TEST(DescribeTest, OtherSystemErrorsGiveTheCLibraryText) {
    std::error_code denied(EACCES, std::generic_category());
    // This exception has a path too, but the path wording belongs to missing files only. The path
    // and the word "open" are both left out of the text.
    EXPECT_EQ(describe(std::filesystem::filesystem_error("open", "/root/secret", denied)), "Permission denied");
    EXPECT_EQ(describe(std::system_error(ECONNREFUSED, std::system_category(), "connect")), "Connection refused");
    // A missing file without a known path has nothing better than the system's text.
    EXPECT_EQ(describe(std::filesystem::filesystem_error("open", std::error_code(ENOENT, std::generic_category()))),
              "No such file or directory");
}

TEST(DescribeTest, OwnErrorsGiveTheirText) {
    EXPECT_EQ(describe(Error("the document is empty")), "the document is empty");
    EXPECT_EQ(describe(std::runtime_error("bad thing")), "bad thing");
    // An int has no what() to ask, and a null pointer holds no exception at all. Rethrowing a null
    // exception_ptr is undefined, so that case has to be told apart before any rethrow.
    EXPECT_EQ(describe(std::make_exception_ptr(42)), "unknown error");
    EXPECT_EQ(describe(std::exception_ptr()), "unknown error");
}

TEST(FollowUpErrorTest, TextOfEachCase) {
    struct Row {
        FollowUpError error;
        FollowUpError::Case kind;
        std::string text;
    };
    // The expected texts pin the details of the wording: the unit stays "seconds" even for 1, a
    // negative status is printed with its sign, and an empty output drops the colon along with the
    // text after it.
    const Row rows[] = {
        {FollowUpError::timedOut("osascript", 300), FollowUpError::Case::timedOut,
         "osascript did not finish within 300 seconds"},
        {FollowUpError::timedOut("sleep", 1), FollowUpError::Case::timedOut, "sleep did not finish within 1 seconds"},
        {FollowUpError::failed("Adding to Photos", 1, "no access"), FollowUpError::Case::failed,
         "Adding to Photos (exit 1): no access"},
        {FollowUpError::failed("Running the shortcut", -2, ""), FollowUpError::Case::failed,
         "Running the shortcut (exit -2)"},
        {FollowUpError::couldNot("send the mail", "no recipient"), FollowUpError::Case::couldNot,
         "Could not send the mail: no recipient"},
        {FollowUpError::reported("The agent refused the files."), FollowUpError::Case::reported,
         "The agent refused the files."},
        {FollowUpError::nothingToHandOver("Mail"), FollowUpError::Case::nothingToHandOver,
         "Nothing was saved to hand to Mail"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.error.kind(), row.kind) << row.text;
        EXPECT_EQ(row.error.message(), row.text);
        EXPECT_EQ(describe(row.error), row.text);
        try {
            // Caught as the base class, the error must still give its full text, since callers of
            // describe may know no more than std::exception.
            throw row.error;
        } catch (const std::exception& caught) {
            EXPECT_EQ(describe(caught), row.text);
        }
    }
}

TEST(FollowUpErrorTest, PayloadsAndEquality) {
    FollowUpError failed = FollowUpError::failed("Opening", 3, "out");
    EXPECT_EQ(failed.task(), "Opening");
    EXPECT_EQ(failed.status(), 3);
    EXPECT_EQ(failed.output(), "out");
    FollowUpError timedOut = FollowUpError::timedOut("open", 30);
    EXPECT_EQ(timedOut.executable(), "open");
    EXPECT_EQ(timedOut.seconds(), 30);

    EXPECT_EQ(failed, FollowUpError::failed("Opening", 3, "out"));
    // One differing field is enough: only the status changes here, from 3 to 4.
    EXPECT_FALSE(failed == FollowUpError::failed("Opening", 4, "out"));
    // Same text, different case.
    EXPECT_FALSE(FollowUpError::reported("Could not x: y") == FollowUpError::couldNot("x", "y"));
    EXPECT_EQ(FollowUpError::couldNot("x", "y").reason(), "y");
}

}  // namespace
}  // namespace tarnix
