#include "printer/retention.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

#include "printer/periphery_support.h"
#include "printer/spool_record.h"

namespace tarnix {
namespace {

using testing::PeripheryFolder;
using testing::writeText;

// An instant given in the computer's local time, so the tests hold in any time zone.
std::chrono::system_clock::time_point local(int year, int month, int day, int hour, int minute = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(RetentionTest, DayFolderIsTheLocalDay) {
    EXPECT_EQ(Retention::dayFolder(local(2025, 3, 10, 14)), "2025-03-10");
    EXPECT_EQ(Retention::dayFolder(local(2025, 3, 10, 0, 0)), "2025-03-10");
    EXPECT_EQ(Retention::dayFolder(local(2025, 3, 10, 23, 59)), "2025-03-10");
    EXPECT_EQ(Retention::dayFolder(local(2024, 12, 31, 23, 59)), "2024-12-31");
    EXPECT_EQ(Retention::dayFolder(local(2025, 1, 1, 0, 0) - std::chrono::seconds(1)), "2024-12-31");
    EXPECT_EQ(Retention::dayFolder(local(2025, 1, 1, 12) + std::chrono::milliseconds(999)), "2025-01-01");
    EXPECT_EQ(Retention::dayFolder(local(2025, 1, 1, 12)).size(), 10u);
}

TEST(RetentionTest, PrunesDaysBeforeTheCutoffAndNothingElse) {
    PeripheryFolder root;
    const auto now = local(2025, 3, 10, 14);
    for (const char* day : {"2025-03-02", "2024-12-31", "2025-03-03", "2025-03-10", "2025-3-1", "archive-old"}) {
        writeText(root / "Save as PDF" / day / "job-1-1.pdf", "%PDF");
    }
    writeText(root / "Photos" / "2025-02-01" / "nested" / "deep" / "job-2-1.jpg", "jpeg");
    std::filesystem::create_directories(root / "Photos" / "2025-03-09");
    // Entries directly under the root are never examined, whatever their names.
    std::filesystem::create_directories(root / "2025-01-01");
    writeText(root / "2025-01-02", "a file in the root");
    // An empty day folder counts as removed too.
    std::filesystem::create_directories(root / "Photos" / "2025-01-15");

    EXPECT_EQ(Retention::pruneArchive(root.path(), 7, now), 4);

    for (const char* gone : {"Save as PDF/2025-03-02", "Save as PDF/2024-12-31", "Photos/2025-02-01",
                             "Photos/2025-01-15"}) {
        EXPECT_FALSE(std::filesystem::exists(root / gone)) << gone;
    }
    for (const char* kept : {"Save as PDF/2025-03-03/job-1-1.pdf", "Save as PDF/2025-03-10", "Save as PDF/2025-3-1",
                             "Save as PDF/archive-old", "Photos/2025-03-09", "2025-01-01", "2025-01-02"}) {
        EXPECT_TRUE(std::filesystem::exists(root / kept)) << kept;
    }

    // A second run finds nothing more to remove.
    EXPECT_EQ(Retention::pruneArchive(root.path(), 7, now), 0);
    // One day to keep removes everything before yesterday (here only 2025-03-03).
    EXPECT_EQ(Retention::pruneArchive(root.path(), 1, now), 1);
    EXPECT_FALSE(std::filesystem::exists(root / "Save as PDF" / "2025-03-03"));
    EXPECT_TRUE(std::filesystem::exists(root / "Photos" / "2025-03-09"));
    EXPECT_TRUE(std::filesystem::exists(root / "Save as PDF" / "2025-03-10"));
}

TEST(RetentionTest, UsesAFixedDayLengthFromNow) {
    PeripheryFolder root;
    for (const char* day : {"2025-03-08", "2025-03-09"}) std::filesystem::create_directories(root / "P" / day);
    // Just after midnight on the 10th, one day back is the 9th: the 8th goes, the 9th stays.
    EXPECT_EQ(Retention::pruneArchive(root.path(), 1, local(2025, 3, 10, 0, 30)), 1);
    EXPECT_TRUE(std::filesystem::exists(root / "P" / "2025-03-09"));
}

TEST(RetentionTest, MissingOrOddRootsRemoveNothing) {
    PeripheryFolder folder;
    const auto now = local(2025, 3, 10, 14);
    EXPECT_EQ(Retention::pruneArchive(folder / "absent", 7, now), 0);
    writeText(folder / "file", "not a folder");
    EXPECT_EQ(Retention::pruneArchive(folder / "file", 7, now), 0);
    std::filesystem::create_directories(folder / "root" / "P" / "2000-01-01");
    EXPECT_EQ(Retention::pruneArchive(folder / "root", INT64_MAX, now), 0);
    EXPECT_TRUE(std::filesystem::exists(folder / "root" / "P" / "2000-01-01"));
}

TEST(RetentionTest, AFolderThatCannotBeListedIsSkipped) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    PeripheryFolder root;
    std::filesystem::create_directories(root / "Locked" / "2020-01-01");
    std::filesystem::create_directories(root / "Open" / "2020-01-01");
    std::filesystem::permissions(root / "Locked", std::filesystem::perms::none);
    EXPECT_EQ(Retention::pruneArchive(root.path(), 7, local(2025, 3, 10, 14)), 1);
    std::filesystem::permissions(root / "Locked", std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::exists(root / "Locked" / "2020-01-01"));
}

// A kept document with its sidecar; `failed` marks it as kept because its delivery failed.
void keep(const std::filesystem::path& document, bool failed) {
    writeText(document, "%PDF");
    SpoolRecord record;
    record.printer = "Save as PDF";
    record.jobID = 1;
    record.format = "application/pdf";
    if (failed) record.deliveryFailed = true;
    record.writeBeside(document);
}

// A document whose delivery failed outlives its day and a start that keeps nothing, sidecar and all; everything
// else beside it goes as before.
TEST(RetentionTest, DocumentsWhoseDeliveryFailedStayWhateverIsKept) {
    struct Case {
        const char* name;
        std::function<bool(const std::filesystem::path&)> remove;
    };
    const auto now = local(2025, 3, 10, 14);
    const std::vector<Case> cases{
        {"days to keep", [&](const std::filesystem::path& root) { return Retention::pruneArchive(root, 7, now) > 0; }},
        {"nothing kept", [](const std::filesystem::path& root) { return Retention::removeAllButFailed(root); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeripheryFolder root;
        const auto old = root / "Save as PDF" / "2025-01-02";
        keep(old / "job-1-1.pdf", true);
        keep(old / "job-2-1.pdf", false);
        writeText(old / "stray.pdf", "no sidecar");
        keep(root / "Photos" / "2025-01-02" / "job-3-1.jpg", false);
        // A sidecar that says failed beside a folder of that name marks nothing.
        std::filesystem::create_directories(old / "job-4-1.pdf" / "inside");
        SpoolRecord record;
        record.deliveryFailed = true;
        record.writeBeside(old / "job-4-1.pdf");

        EXPECT_TRUE(c.remove(root.path()));
        EXPECT_TRUE(Retention::isKeptFailure(old / "job-1-1.pdf"));
        EXPECT_TRUE(std::filesystem::exists(old / "job-1-1.pdf.json"));
        for (const char* gone : {"job-2-1.pdf", "job-2-1.pdf.json", "stray.pdf", "job-4-1.pdf", "job-4-1.pdf.json"}) {
            EXPECT_FALSE(std::filesystem::exists(old / gone)) << gone;
        }
        EXPECT_FALSE(std::filesystem::exists(root / "Photos" / "2025-01-02"));
        // Nothing more to remove the second time.
        EXPECT_FALSE(c.remove(root.path()));
        EXPECT_TRUE(std::filesystem::exists(old / "job-1-1.pdf"));
    }
}

}  // namespace
}  // namespace tarnix
