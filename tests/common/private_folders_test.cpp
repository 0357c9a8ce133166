// Folders made with their own mode, whatever the creation mask the process was started with.
#include "common/private_folders.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Restores the creation mask however the test ends.
struct Mask {
    mode_t previous;
    explicit Mask(mode_t mask) : previous(::umask(mask)) {}
    ~Mask() { ::umask(previous); }
};

TEST(PrivateFolders, EachFolderMadeHasItsModeAndThoseThatExistKeepTheirs) {
    test::TempDir dir("tarnix-private-folders");
    fs::create_directories(dir / "existing");
    fs::permissions(dir / "existing", fs::perms(0751));
    for (const mode_t mask : {mode_t{0}, mode_t{0777}}) {
        const Mask set(mask);
        const fs::path made = dir / "existing" / ("a" + std::to_string(mask)) / "b";
        createPrivateFolders(made);
        EXPECT_EQ(modeOf(made), 0700u) << mask;
        EXPECT_EQ(modeOf(made.parent_path()), 0700u) << mask;
        EXPECT_EQ(modeOf(dir / "existing"), 0751u) << mask;
        std::error_code error;
        createFolders(dir / "existing" / ("open" + std::to_string(mask)), 0755, error);
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(modeOf(dir / "existing" / ("open" + std::to_string(mask))), 0755u) << mask;
    }
    // A file in the way is no folder.
    std::ofstream(dir / "file") << "x";
    std::error_code error;
    createPrivateFolders(dir / "file" / "inner", error);
    EXPECT_EQ(error, std::errc::not_a_directory);
    EXPECT_THROW(createPrivateFolders(dir / "file"), fs::filesystem_error);
}

}  // namespace
}  // namespace tarnix
