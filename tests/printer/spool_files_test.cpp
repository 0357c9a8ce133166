// The spool's file operations: numbered names, moves that never replace, complete-or-hidden writes, reads
// that report their failure.
#include "printer/spool_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "wire/body_store.h"

#include "testkit/disk_room.h"
#include "testkit/file_contents.h"
#include "virtual_printer_support.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing_support::listing;
using testing_support::TemporaryFolder;

// Reads through a plain stream instead of SpoolFiles::read, so the checks on moved and written
// files do not lean on the code under test. A file that cannot be opened gives an empty string,
// not an error.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::writeText;

// The number goes before the last dot, so "job-4-1.pdf.json" with 3 becomes "job-4-1.pdf (3).json"
// and keeps its final extension. A name whose one dot comes first has no extension, so its number
// goes at the end.
TEST(SpoolFiles, NumberedNames) {
    struct Case {
        std::string name;
        int n;
        std::string numbered;
    };
    for (const Case& c : std::vector<Case>{{"job-4-1.pdf", 2, "job-4-1 (2).pdf"},
                                           {"job-4-1.pdf.json", 3, "job-4-1.pdf (3).json"},
                                           {"Report", 2, "Report (2)"},
                                           {".hidden", 2, ".hidden (2)"},
                                           {"a.b.c", 10, "a.b (10).c"}}) {
        EXPECT_EQ(SpoolFiles::numberedName(c.name, c.n), c.numbered);
    }
}

TEST(SpoolFiles, MovesNeverReplaceAFile) {
    TemporaryFolder folder;
    fs::create_directories(folder / "day");
    writeText(folder / "day" / "job-1-1.pdf", "kept");
    for (int i = 0; i < 3; ++i) {
        writeText(folder / "incoming.pdf", "new " + std::to_string(i));
        // A refused rename has to leave the source where it is, because the next line moves that
        // same file.
        EXPECT_FALSE(SpoolFiles::renameExclusive(folder / "incoming.pdf", folder / "day" / "job-1-1.pdf"));
        // Numbering starts at 2 and takes the first free name: in the second round "job-1-1.pdf"
        // and "job-1-1 (2).pdf" both exist, so the file lands as "job-1-1 (3).pdf".
        fs::path moved = SpoolFiles::moveWithoutReplacing(folder / "incoming.pdf", folder / "day", "job-1-1.pdf");
        EXPECT_EQ(moved.filename(), i == 0 ? "job-1-1 (2).pdf" : i == 1 ? "job-1-1 (3).pdf" : "job-1-1 (4).pdf");
        EXPECT_EQ(readText(moved), "new " + std::to_string(i));
    }
    EXPECT_EQ(readText(folder / "day" / "job-1-1.pdf"), "kept");
    EXPECT_EQ(listing(folder.path()), std::vector<std::string>{"day"});
    // A missing source is an error of its own and must not be mistaken for a taken name, which
    // would send the search on to the next number.
    EXPECT_THROW(SpoolFiles::moveWithoutReplacing(folder / "missing", folder / "day", "x"), fs::filesystem_error);
}

TEST(SpoolFiles, WritesAreCompleteOrLeaveNothing) {
    TemporaryFolder folder;
    Bytes data = bytesOf("%PDF-1.7 whole document");
    // Neither "spool" nor "deeper" exists yet, so the write has to create the whole chain of
    // folders.
    fs::path written = SpoolFiles::writeDocument(folder / "spool" / "deeper", "job-7-1.pdf", data);
    EXPECT_EQ(written, folder / "spool" / "deeper" / "job-7-1.pdf");
    EXPECT_EQ(SpoolFiles::read(written), data);
    EXPECT_EQ(listing(folder / "spool" / "deeper"), std::vector<std::string>{"job-7-1.pdf"});
    // A stale partial file of the same name from a crash is overwritten, an existing document is not.
    writeText(folder / "spool" / "deeper" / ".job-7-1.pdf.partial", "stale");
    // The partial file is named after the requested name, not the numbered one the document ends
    // up with. That is why the stale file planted above is the one this write meets, although its
    // result is "job-7-1 (2).pdf".
    fs::path second = SpoolFiles::writeDocument(folder / "spool" / "deeper", "job-7-1.pdf", bytesOf("second"));
    EXPECT_EQ(second.filename(), "job-7-1 (2).pdf");
    EXPECT_EQ(SpoolFiles::read(written), data);
    EXPECT_EQ(listing(folder / "spool" / "deeper"), (std::vector<std::string>{"job-7-1 (2).pdf", "job-7-1.pdf"}));

    writeText(folder / "not-a-folder", "x");
    // With a plain file where the folder should be, the write must throw and leave that file's
    // contents alone.
    EXPECT_THROW(SpoolFiles::writeDocument(folder / "not-a-folder", "job-1-1.pdf", data), fs::filesystem_error);
    EXPECT_EQ(readText(folder / "not-a-folder"), "x");
}

TEST(SpoolFiles, ACompanionIsInPlaceBeforeItsDocumentUnderTheFirstNameFreeForBoth) {
    TemporaryFolder folder;
    Bytes data = bytesOf("%PDF-1.7 whole document");
    // An orphan companion takes the first name's companion; a document without companion takes the second.
    writeText(folder / "job-1-1.pdf.json", "an orphan record");
    writeText(folder / "job-1-1 (2).pdf", "a document without companion");
    std::vector<std::string> whenPlaced;
    // The callback's contract: it gets the name the document would take and returns the companion
    // it made, or nullopt when that companion's name is taken, which makes writeDocument try the
    // next number.
    auto place = [&](const fs::path& document) -> std::optional<fs::path> {
        fs::path companion = document;
        companion += ".json";
        if (fs::exists(companion)) return std::nullopt;
        writeText(companion, "record of " + document.filename().string());
        // The folder is listed from inside the callback, the one moment when the companion exists
        // and the document is not yet visible. A later call overwrites an earlier listing, so the
        // one checked below belongs to the name finally used.
        whenPlaced = listing(folder.path());
        return companion;
    };
    fs::path written = SpoolFiles::writeDocument(folder.path(), "job-1-1.pdf", data, place);
    EXPECT_EQ(written, folder / "job-1-1 (3).pdf");
    EXPECT_EQ(SpoolFiles::read(written), data);
    // The document was still hidden when its companion appeared.
    EXPECT_EQ(whenPlaced, (std::vector<std::string>{".job-1-1.pdf.partial", "job-1-1 (2).pdf", "job-1-1 (3).pdf.json",
                                                    "job-1-1.pdf.json"}));
    EXPECT_EQ(readText(folder / "job-1-1 (3).pdf.json"), "record of job-1-1 (3).pdf");

    // A companion that cannot be written leaves nothing behind.
    auto before = listing(folder.path());
    // An exception from the callback reaches the caller with its own type, and the hidden partial
    // file is removed on the way out. The unchanged listing below would reveal either a leftover
    // partial or a document without its record.
    EXPECT_THROW(SpoolFiles::writeDocument(folder.path(), "job-2-1.pdf", data,
                                           [](const fs::path&) -> std::optional<fs::path> {
                                               throw std::runtime_error("disk full");
                                           }),
                 std::runtime_error);
    EXPECT_EQ(listing(folder.path()), before);
}

// A document that arrived as a file of the request-body store becomes the spool file by a link, not a copy;
// where no link can be made (another file system) it is written as any other.
TEST(SpoolFiles, ADocumentThatIsAFileAlreadyIsLinkedIntoPlace) {
    TemporaryFolder folder;
    const Bytes document(300'000, 'd');
    auto place = [](const fs::path& placed) -> std::optional<fs::path> {
        fs::path companion = placed;
        companion += ".json";
        writeText(companion, "record");
        return companion;
    };
    // The local store pointer and the collector go out of scope on return, so the body handed back
    // must itself keep whatever its descriptor needs. The tests below use that descriptor
    // afterwards.
    auto arrived = [&](const fs::path& storeFolder) {
        auto store = std::make_shared<BodyStore>(storeFolder, 1024, BodyStore::kMemoryInAll, test::roomToSpare());
        BodyCollector collector(store, false, std::nullopt);
        collector.append(document);
        return collector.finish().body;
    };
    struct stat before {};
    struct stat after {};

    const SharedBytes same = arrived(folder / "bodies");
    // Guards the premise: a negative value would mean the body is not one whole file, and the
    // inode comparison below would then test nothing.
    ASSERT_GE(same.wholeFile(), 0);
    // A partial file an interrupted run left does not stand in the way.
    fs::create_directories(folder / "spool");
    writeText(folder / "spool" / ".job-1-1.pdf.partial", "left over");
    fs::path placed = SpoolFiles::writeDocument(folder / "spool", "job-1-1.pdf", same, place, same.wholeFile());
    EXPECT_EQ(placed, folder / "spool" / "job-1-1.pdf");
    ASSERT_EQ(::fstat(same.wholeFile(), &before), 0);
    ASSERT_EQ(::stat(placed.c_str(), &after), 0);
    // On one file system, equal inode numbers mean one file under two names. A copy would have the
    // right bytes but an inode of its own.
    EXPECT_EQ(before.st_ino, after.st_ino) << "copied instead of linked";
    // Permissions belong to the inode, so a linked document shows the mode of the store's file. It
    // has to be readable and writable by its owner alone from the start.
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(SpoolFiles::read(placed), document);
    EXPECT_EQ(listing(folder / "spool"), (std::vector<std::string>{"job-1-1.pdf", "job-1-1.pdf.json"}));

    // /dev/shm is another file system than the temporary folder's, where it exists at all.
    if (fs::is_directory("/dev/shm")) {
        test::TempDir elsewhere("tarnix-bodies", "/dev/shm");
        const SharedBytes apart = arrived(elsewhere.path());
        ASSERT_GE(apart.wholeFile(), 0);
        // A hard link cannot cross file systems, so the same call must fall back to writing the
        // bytes. Contents and listing are checked here, not inodes, which mean nothing across two
        // file systems.
        placed = SpoolFiles::writeDocument(folder / "spool", "job-2-1.pdf", apart, place, apart.wholeFile());
        EXPECT_EQ(SpoolFiles::read(placed), document);
        EXPECT_EQ(listing(folder / "spool"), (std::vector<std::string>{"job-1-1.pdf", "job-1-1.pdf.json",
                                                                       "job-2-1.pdf", "job-2-1.pdf.json"}));
    }
}

TEST(SpoolFiles, ReadFailuresCarryTheSystemsError) {
    TemporaryFolder folder;
    fs::create_directory(folder / "a-folder");
    struct Case {
        fs::path path;
        std::errc error;
    };
    for (const Case& c : std::vector<Case>{{folder / "a-folder", std::errc::is_a_directory},
                                           {folder / "missing.pdf", std::errc::no_such_file_or_directory}}) {
        try {
            // The two cases fail at different points: on Linux a folder can be opened for reading
            // and the error comes from the read, while the missing file already fails to open.
            // Both must arrive as the same exception type.
            SpoolFiles::read(c.path);
            ADD_FAILURE() << c.path;
        } catch (const fs::filesystem_error& error) {
            // Error codes are equal when both value and category match, so the exception must
            // carry the generic category that make_error_code gives, not just the right number.
            EXPECT_EQ(error.code(), std::make_error_code(c.error));
            EXPECT_EQ(error.path1(), c.path);
        }
    }
    // A document of zero bytes is valid: it is written and read back as empty, and reading nothing
    // is not taken for a failure.
    EXPECT_EQ(SpoolFiles::read(SpoolFiles::writeDocument(folder.path(), "empty.bin", {})), Bytes{});
}

// Walking /proc/self/fd opens a descriptor that may be counted as well. Each call adds the same
// one, so differences between two calls stay exact.
size_t openDescriptors() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(SpoolFiles, ReadsAndWritesLeaveNoDescriptorOpen) {
    TemporaryFolder folder;
    fs::create_directory(folder / "a-folder");
    writeText(folder / "not-a-folder", "x");
    const size_t before = openDescriptors();
    for (int round = 0; round < 3; ++round) {
        // From the second round on "doc.pdf" is taken, so the repeated rounds also cover the
        // search for a numbered name.
        EXPECT_EQ(SpoolFiles::read(SpoolFiles::writeDocument(folder.path(), "doc.pdf", bytesOf("%PDF"))).size(), 4u);
        EXPECT_THROW(SpoolFiles::read(folder / "a-folder"), fs::filesystem_error);  // opens, then fails to read
        EXPECT_THROW(SpoolFiles::read(folder / "missing.pdf"), fs::filesystem_error);
        EXPECT_THROW(SpoolFiles::writeDocument(folder / "not-a-folder", "doc.pdf", {}), fs::filesystem_error);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(SpoolFiles, AClaimedFileIsTakenOverOnlyWhenItsDeliveryEndsWithoutAResult) {
    struct Case {
        std::string name;
        bool settled;
        bool takenOver;
    };
    const std::vector<Case> cases{{"ended without a result", false, true}, {"delivered or failed", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test creates no file at this path: claims are looked up by the path alone.
        const std::filesystem::path file = "/spool/print/job-" + c.name + ".pdf";
        int takeOvers = 0;
        EXPECT_FALSE(SpoolFiles::Claims::whenAbandoned(file, [&] { ++takeOvers; })) << "nobody has it yet";
        auto claim = SpoolFiles::Claims::claim(file);
        // Copies share one claim, and it ends when the last of them is released, not the first.
        auto copy = claim;
        EXPECT_TRUE(SpoolFiles::Claims::whenAbandoned(file, [&] { ++takeOvers; }));
        // Settling records that the delivery had a result while the claim is still held, so the
        // later release must not run the take-over.
        if (c.settled) SpoolFiles::Claims::settle(file);
        claim.reset();
        EXPECT_EQ(takeOvers, 0) << "a copy of the waiting document still has it";
        // The callback has to run during this release, because the count is checked on the very
        // next line.
        copy.reset();
        EXPECT_EQ(takeOvers, c.takenOver ? 1 : 0);
        // Once the last holder is gone the path is unclaimed again, whichever way it ended, so a
        // new callback is refused and the caller must act itself.
        EXPECT_FALSE(SpoolFiles::Claims::whenAbandoned(file, [&] { ++takeOvers; }));
    }
}

}  // namespace
}  // namespace tarnix
