// Replacing a file whole and the bounded read: the mode whatever the creation mask, nothing but the old or the new
// file ever under the name, and refusals of what is not a plain file of a sane size.
#include "common/whole_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempDir;

using test::writeText;

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The creation mask of this process for the life of one case.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

int errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const fs::filesystem_error& error) {
        return error.code().value();
    }
    return 0;
}

TEST(WriteFileAtomically, TheFileGetsExactlyItsModeWhateverTheMaskAndReplacesTheOld) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
        for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0644}}) {
            TempDir dir("tarnix-whole");
            const fs::path file = dir / "tarnix.json";
            writeText(file, "old and longer than the new\n");
            fs::permissions(file, fs::perms(0666));
            {
                Umask umask(mask);
                writeFileAtomically(file, "new\n", mode);
            }
            EXPECT_EQ(readText(file), "new\n");
            EXPECT_EQ(modeOf(file), mode) << std::oct << "mask " << mask << " mode " << mode;
            EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"tarnix.json"}) << "no temporary is left";
        }
    }
}

TEST(WriteFileAtomically, ALinkInTheFilesPlaceIsReplacedNotFollowed) {
    TempDir dir("tarnix-whole");
    writeText(dir / "elsewhere", "not to be touched");
    fs::create_symlink(dir / "elsewhere", dir / "status.json");
    writeFileAtomically(dir / "status.json", "{}", 0644);
    EXPECT_EQ(readText(dir / "elsewhere"), "not to be touched");
    EXPECT_FALSE(fs::is_symlink(dir / "status.json"));
    EXPECT_EQ(readText(dir / "status.json"), "{}");
}

// A write that fails half-way (the file-size limit here, as a full disk would) leaves the old file as it was and
// no temporary beside it; so does a name that cannot be replaced or a folder that is not there.
TEST(WriteFileAtomically, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    TempDir dir("tarnix-whole");
    const fs::path file = dir / "settings.json";
    writeText(file, "old");
    {
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        small.rlim_cur = 16;
        auto* previous = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const int error = errorOf([&] { writeFileAtomically(file, std::string(4096, 'x'), 0600); });
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, previous);
        EXPECT_EQ(error, EFBIG);
    }
    EXPECT_EQ(readText(file), "old");
    fs::create_directories(dir / "a folder/inside");
    EXPECT_NE(errorOf([&] { writeFileAtomically(dir / "a folder", "x", 0600); }), 0);
    EXPECT_EQ(errorOf([&] { writeFileAtomically(dir / "missing/file", "x", 0600); }), ENOENT);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a folder", "settings.json"}));
}

TEST(WriteNewFileAtomically, ATakenNameIsLeftAsItIs) {
    TempDir dir("tarnix-whole");
    const fs::path file = dir / "job.pdf.json";
    EXPECT_TRUE(writeNewFileAtomically(file, "first", 0600));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_FALSE(writeNewFileAtomically(file, "second", 0600));
    EXPECT_EQ(readText(file), "first");
    // A dangling link holds the name too.
    fs::create_symlink(dir / "nowhere", dir / "linked.json");
    EXPECT_FALSE(writeNewFileAtomically(dir / "linked.json", "third", 0600));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"job.pdf.json", "linked.json"}));
}

// A folder holding one of each kind of entry a whole-file reader meets: "plain" (ten bytes), "empty", "link" (to
// "plain"), "fifo" and "folder"; "missing" is not there.
void makeEntriesOfEachKind(const TempDir& dir) {
    writeText(dir / "plain", "0123456789");
    writeText(dir / "empty", "");
    fs::create_symlink(dir / "plain", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
}

TEST(ReadWholeFile, ReadsAPlainFileUpToTheLimitAndRefusesEverythingElse) {
    TempDir dir("tarnix-whole");
    ASSERT_NO_FATAL_FAILURE(makeEntriesOfEachKind(dir));

    EXPECT_EQ(readWholeFile(dir / "plain", 10), Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    EXPECT_TRUE(readWholeFile(dir / "empty", 0).empty());
    const struct {
        const char* name;
        size_t limit;
        int error;
    } refusals[] = {
        {"plain", 9, EFBIG},   // one byte over
        {"link", 100, ELOOP},  // never followed, whatever it points at
        {"fifo", 100, EINVAL},  // never waited on
        {"folder", 100, EINVAL},
        {"missing", 100, ENOENT},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(errorOf([&] { (void)readWholeFile(dir / c.name, c.limit); }), c.error) << c.name;
    }
}

TEST(MapWholeFile, MapsAPlainFileThatOutlivesItsNameAndRefusesEverythingElse) {
    TempDir dir("tarnix-whole");
    ASSERT_NO_FATAL_FAILURE(makeEntriesOfEachKind(dir));

    const SharedBytes mapped = mapWholeFile(dir / "plain");
    EXPECT_TRUE(mapWholeFile(dir / "empty").empty());
    // A spooled document goes to the archive or away while its delivery still reads it.
    fs::remove(dir / "plain");
    EXPECT_EQ(std::string(mapped.begin(), mapped.end()), "0123456789");
    const struct {
        const char* name;
        int error;
    } refusals[] = {
        {"link", ELOOP},   // never followed
        {"fifo", EINVAL},  // never waited on
        {"folder", EISDIR},
        {"missing", ENOENT},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(errorOf([&] { (void)mapWholeFile(dir / c.name); }), c.error) << c.name;
    }
}

}  // namespace
}  // namespace tarnix
