// The roll-back of a refused settings file: when it happens, what it leaves on disk, and that a settings file
// stays in place whatever step fails.
#include "service/fatal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempDir;

using test::writeText;

constexpr const char* kSentence =
    "\nThe new settings are kept as tarnix.json.rejected; Tarnix goes back to the previous ones when it starts "
    "again.";

TEST(SettingsRollBack, PutsThePreviousCopyBackAndKeepsTheRefusedFileAndTheReason) {
    for (bool system : {false, true}) {
        TempDir dir("tarnix-rollback");
        const fs::path file = dir / "tarnix.json";
        writeText(file, "{\"bad\": true}");
        writeText(previousCopy(file), "{\"version\": 1}\n");
        writeText(refusedCopy(file), "an earlier refusal");
        const std::string result = rollBackSettings({.file = file, .system = system}, "unknown key \"bad\"");
        EXPECT_EQ(result, std::string("unknown key \"bad\"") + kSentence);
        EXPECT_EQ(readText(file), "{\"version\": 1}\n");
        EXPECT_EQ(readText(previousCopy(file)), "{\"version\": 1}\n");
        EXPECT_EQ(readText(refusedCopy(file)), "{\"bad\": true}");
        EXPECT_EQ(readText(refusalReason(file)), "unknown key \"bad\"");
        // The settings carry the printing password's hash: every file written here has a saved file's mode,
        // whatever the creation mask.
        for (const fs::path& written : {file, refusedCopy(file), refusalReason(file)}) {
            struct stat info {};
            ASSERT_EQ(::stat(written.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, system ? 0640u : 0600u) << written;
        }
        // No temporary file is left beside them.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
        // A second refusal of the same settings finds nothing older and leaves everything as it is.
        EXPECT_EQ(rollBackSettings({.file = file, .system = system}, "again"), "again");
        EXPECT_EQ(readText(refusalReason(file)), "unknown key \"bad\"");
    }
}

TEST(SettingsRollBack, NothingChangesWhenThereIsNothingToGoBackTo) {
    const struct {
        const char* name;
        bool givenOnCommandLine;
        bool withPrevious;
        bool previousEqual;
    } cases[] = {
        {"--config given", true, true, false},
        {"never saved", false, false, false},
        {"previous equals the file", false, true, true},
    };
    for (const auto& c : cases) {
        TempDir dir("tarnix-rollback");
        const fs::path file = dir / "tarnix.json";
        writeText(file, "{\"bad\": true}");
        if (c.withPrevious) writeText(previousCopy(file), c.previousEqual ? "{\"bad\": true}" : "{}");
        EXPECT_EQ(rollBackSettings({.file = file, .givenOnCommandLine = c.givenOnCommandLine}, "refused"), "refused")
            << c.name;
        EXPECT_EQ(readText(file), "{\"bad\": true}") << c.name;
        EXPECT_FALSE(fs::exists(refusedCopy(file))) << c.name;
        EXPECT_FALSE(fs::exists(refusalReason(file))) << c.name;
    }
}

// A file named with --config is left alone at an ordinary start; the fresh start of a restart in place puts back
// the settings the service ran with a moment ago, or the service would not come back at all.
TEST(SettingsRollBack, AFileNamedOnTheCommandLineIsRolledBackOnlyByARestartInPlace) {
    for (bool restartedInPlace : {false, true}) {
        TempDir dir("tarnix-rollback");
        const fs::path file = dir / "mine.json";
        writeText(file, "{\"bad\": true}");
        writeText(previousCopy(file), "{}\n");
        const std::string result = rollBackSettings(
            {.file = file, .givenOnCommandLine = true, .restartedInPlace = restartedInPlace}, "refused");
        EXPECT_EQ(readText(file), restartedInPlace ? "{}\n" : "{\"bad\": true}") << restartedInPlace;
        EXPECT_EQ(fs::exists(refusedCopy(file)), restartedInPlace);
        EXPECT_EQ(result, restartedInPlace ? "refused\nThe new settings are kept as mine.json.rejected; Tarnix goes "
                                             "back to the previous ones when it starts again."
                                           : "refused");
    }
}

TEST(SettingsRollBack, AMissingSettingsFileIsNotReplaced) {
    TempDir dir("tarnix-rollback");
    const fs::path file = dir / "tarnix.json";
    writeText(previousCopy(file), "{}");
    EXPECT_EQ(rollBackSettings({.file = file}, "cannot read"), "cannot read");
    EXPECT_FALSE(fs::exists(file));
}

// The refused copy cannot be written (a folder stands in its name and cannot be removed): the settings file
// keeps the refused content and no temporary file is left.
TEST(SettingsRollBack, ARefusedCopyThatCannotBeWrittenLeavesTheSettingsFileInPlace) {
    TempDir dir("tarnix-rollback");
    const fs::path file = dir / "tarnix.json";
    writeText(file, "{\"bad\": true}");
    writeText(previousCopy(file), "{}");
    fs::create_directories(refusedCopy(file) / "not-empty");
    EXPECT_EQ(rollBackSettings({.file = file}, "refused"), "refused");
    EXPECT_EQ(readText(file), "{\"bad\": true}");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

}  // namespace
}  // namespace tarnix
