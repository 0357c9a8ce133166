/*
 * Checks that a printer name leads to a lasting UUID, stored as text in one file per name in the
 * state folder. Several checks build a new PrinterUUIDFiles over the same folder, so the UUID it
 * returns has to come from disk and not from memory. The rest covers names that must be cleaned or
 * cut to serve as file names, and names that become equal by it.
 */
#include "service/printer_uuid_files.h"

#include <gtest/gtest.h>

#include <set>

#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

TEST(PrinterUUIDFilesTest, MadeOnceThenReadBack) {
    test::TempDir dir("tarnix-uuid");
    const fs::path state = dir / "state";
    const UUID first = PrinterUUIDFiles(state).persistentUUID("Front Desk");
    const fs::path file = state / "printer-uuid-Front Desk.txt";
    EXPECT_EQ(test::readText(file), first.uuidString() + "\n");
    EXPECT_EQ(PrinterUUIDFiles(state).persistentUUID("Front Desk"), first);
    EXPECT_EQ(PrinterUUIDFiles(state).file("queue-Office_Laser").filename(), "printer-uuid-queue-Office_Laser.txt");

    // Lower case and surrounding blanks still read as the same UUID, and reading leaves the file
    // as it is instead of rewriting it in the usual form.
    const std::string lower = "\n  " + first.lowercaseString() + " \n\n";
    dir.write("state/printer-uuid-Front Desk.txt", bytesOf(lower));
    EXPECT_EQ(PrinterUUIDFiles(state).persistentUUID("Front Desk"), first);
    EXPECT_EQ(test::readText(file), lower);

    dir.write("state/printer-uuid-Front Desk.txt", bytesOf("not a uuid"));
    const UUID replaced = PrinterUUIDFiles(state).persistentUUID("Front Desk");
    EXPECT_NE(replaced, first);
    EXPECT_EQ(test::readText(file), replaced.uuidString() + "\n");
    // No hidden file of the atomic write is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

TEST(PrinterUUIDFilesTest, FileNamesAreCleanedAndCut) {
    test::TempDir dir("tarnix-uuid");
    PrinterUUIDFiles files(dir.path());
    EXPECT_EQ(files.file("Scans/Office").filename(), "printer-uuid-Scans_Office.txt");
    EXPECT_EQ(files.file(std::string(130, 'p')).filename(), "printer-uuid-" + std::string(120, 'p') + ".txt");
    // Each of these must become a single name directly in the folder, within the usual file system
    // limit of 255 bytes. Saving must work too, as an exception from persistentUUID would fail the
    // test.
    for (const std::string& hostile : std::vector<std::string>{"..", "/", "../../etc", "\n", std::string(400, '\xE6')}) {
        const fs::path path = files.file(hostile);
        EXPECT_EQ(path.parent_path(), dir.path()) << hostile;
        EXPECT_LE(path.filename().string().size(), 255u);
        files.persistentUUID(hostile);
    }
}

// "a/b" and "a_b" clean to one file name; sharing it would give two printers one UUID.
TEST(PrinterUUIDFilesTest, NamesThatCleanAlikeKeepTheirOwnUUIDs) {
    test::TempDir dir("tarnix-uuid");
    std::set<UUID> seen;
    {
        PrinterUUIDFiles files(dir.path());
        const UUID slash = files.persistentUUID("a/b");
        const UUID underscore = files.persistentUUID("a_b");
        const UUID spaced = files.persistentUUID("a_b ");
        EXPECT_NE(slash, underscore);
        EXPECT_NE(underscore, spaced);
        EXPECT_EQ(files.persistentUUID("a/b"), slash);
        EXPECT_EQ(files.persistentUUID("a_b"), underscore);
        EXPECT_EQ(files.file("a/b").filename(), "printer-uuid-a_b.txt");
        EXPECT_EQ(files.file("a_b").filename().string().rfind("printer-uuid-a_b-", 0), 0u);
        seen = {slash, underscore, spaced};
    }
    // The next run, in the same order, announces the same three.
    PrinterUUIDFiles again(dir.path());
    // Elements in braces are evaluated left to right, so the names are asked for in the first
    // run's order; there "a/b" came first and got the plain file name.
    EXPECT_EQ((std::set<UUID>{again.persistentUUID("a/b"), again.persistentUUID("a_b"), again.persistentUUID("a_b ")}), seen);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

}  // namespace
}  // namespace tarnix
