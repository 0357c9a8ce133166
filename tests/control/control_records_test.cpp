/*
 * Checks two records that are read from disk: the size and document count of an archive folder,
 * and the note that says why a settings file was rejected. Each test lays out real files in a
 * temporary folder first, and a missing folder or note has to give an ordinary result, not an
 * exception.
 */
#include "control/control_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(ArchiveInfoTest, CountsDocumentsWithoutTheirSidecarsAtEveryDepth) {
    const test::TempDir dir("tarnix-archive");
    writeFile(dir / "2026-01-02/report.pdf", 1000);
    writeFile(dir / "2026-01-02/report.pdf.json", 300);
    writeFile(dir / "2026-01-03/deeper/.hidden.jpg", 10);
    writeFile(dir / "2026-01-03/notes.JSON", 5);  // the extension test is case-sensitive
    writeFile(dir / "2026-01-03/json", 7);        // no extension at all
    fs::create_directory_symlink("/usr", dir / "link-out");
    fs::create_symlink("/etc/hostname", dir / "2026-01-03/linked-file");

    const ArchiveInfo info = ArchiveInfo::measure(dir.path(), 30);
    // The sidecar counts towards the bytes but not the documents: 1322 bytes in 4 files, namely
    // report.pdf, .hidden.jpg, notes.JSON and json. Following either link would raise both
    // numbers.
    EXPECT_EQ(info.bytes, 1000 + 300 + 10 + 5 + 7);
    EXPECT_EQ(info.files, 4);
    EXPECT_EQ(info.path, dir.path().string());
    EXPECT_EQ(info.keepDays, 30);

    const ArchiveInfo missing = ArchiveInfo::measure(dir / "none", 7);
    EXPECT_EQ(missing, (ArchiveInfo{.path = (dir / "none").string(), .bytes = 0, .files = 0, .keepDays = 7}));
}

TEST(SettingsSnapshotTest, TheRejectionNoteLiesBesideTheFileAndIsTrimmed) {
    const test::TempDir dir("tarnix-rejected");
    const fs::path settings = dir / "tarnix.json";
    EXPECT_EQ(SettingsSnapshot::rejectionURL(settings), dir / "tarnix.json.rejected-reason");
    EXPECT_EQ(SettingsSnapshot::readRejection(settings), std::nullopt);
    // The temporary stream is closed at the end of the statement, so the text is on disk before it
    // is read. A note of white space alone counts as no note.
    std::ofstream(dir / "tarnix.json.rejected-reason") << " \r\n\t \n";
    EXPECT_EQ(SettingsSnapshot::readRejection(settings), std::nullopt);
    std::ofstream(dir / "tarnix.json.rejected-reason") << "\n  port must be 1 to 65535\r\n";
    EXPECT_EQ(SettingsSnapshot::readRejection(settings), "port must be 1 to 65535");
}

}  // namespace
}  // namespace tarnix
