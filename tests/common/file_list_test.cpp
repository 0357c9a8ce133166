/*
 * Checks a list of paths that reads like a vector of paths but holds them in far fewer bytes. Each
 * table row is filled in path by path, then read back by conversion, comparison, iteration and
 * index, which must all agree. The later tests cover appending, clearing and the memory bound.
 */
#include "common/file_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnix {
namespace {

namespace fs = std::filesystem;

// Every list gives back what was put in, in order, through each way of reading it.
TEST(FileList, GivesBackEveryPathInOrder) {
    const std::string longName(300, 'x');  // lengths past one byte of the count
    // The rows vary how much neighbouring paths have in common, from nearly everything to nothing.
    // The empty path inside one row is an element of its own and must not vanish or end the list.
    const struct {
        const char* what;
        std::vector<fs::path> paths;
    } cases[] = {
        {"empty", {}},
        {"one", {"/home/ann/Scans/a.pdf"}},
        {"page images of one save", {"/out/Job - page 009.png", "/out/Job - page 010.png", "/out/Job - page 011.png"}},
        {"one a start of the next, and the reverse", {"/a/b", "/a/bc", "/a/b", "", "/a"}},
        {"the same twice, and relative", {"x.pdf", "x.pdf", "dir/x.pdf"}},
        {"long and not UTF-8", {"/f/" + longName, "/f/" + longName + "\xff\xfe", "/g/" + longName}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileList list;
        for (const auto& path : c.paths) list.push_back(path);
        EXPECT_EQ(list.size(), c.paths.size());
        EXPECT_EQ(list.empty(), c.paths.empty());
        EXPECT_EQ(list.toVector(), c.paths);
        EXPECT_TRUE(list == c.paths);
        // A list grown by push_back equals one built from the whole vector at once.
        EXPECT_EQ(list, FileList(c.paths));
        std::vector<fs::path> read;
        for (const fs::path& path : list) read.push_back(path);
        EXPECT_EQ(read, c.paths);
        for (size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ(list[i], c.paths[i]) << i;
        // An empty list has no first or last path to ask for.
        if (!c.paths.empty()) {
            EXPECT_EQ(list.front(), c.paths.front());
            EXPECT_EQ(list.back(), c.paths.back());
        }
    }
}

TEST(FileList, AppendsAndComparesAsItsPaths) {
    FileList first{"/out/a - page 1.png", "/out/a - page 2.png"};
    const FileList second{"/out/b.pdf"};
    first.append(second);
    EXPECT_EQ(first, (std::vector<fs::path>{"/out/a - page 1.png", "/out/a - page 2.png", "/out/b.pdf"}));
    // The list is source and target at once, so the append must stop at the three paths held
    // before it. That gives 3 + 3 = 6, with index 3 the first path again.
    first.append(first);
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(first[3], "/out/a - page 1.png");
    EXPECT_EQ(first.back(), "/out/b.pdf");

    EXPECT_FALSE(FileList({"/a", "/b"}) == FileList({"/a"}));
    EXPECT_FALSE(FileList({"/a", "/b"}) == FileList({"/a", "/c"}));
    // A list that is only the start of the other is not equal to it.
    EXPECT_FALSE(FileList({"/a"}) == (std::vector<fs::path>{"/a", "/b"}));
    first.clear();
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(first, FileList());
    // After clear the next path must stand on its own, with nothing carried over from the paths
    // held before.
    first.push_back("/c");
    EXPECT_EQ(first, FileList({"/c"}));
}

// What the list is for: the names of a hundred thousand page images cost a few bytes each.
TEST(FileList, ManyPageImagesCostAFewBytesEach) {
    constexpr int kPages = 100'000;
    FileList list;
    const std::string folder = "/home/someone/Pictures/Printed pages/";
    for (int page = 1; page <= kPages; ++page) {
        // Adding a million and dropping the leading 1 pads the number to six digits: page 1 gives
        // 1000001 and then "000001", page 100000 gives 1100000 and then "100000".
        list.push_back(folder + "A long document name - page " + std::to_string(1'000'000 + page).substr(1) + ".png");
    }
    EXPECT_EQ(list.size(), static_cast<size_t>(kPages));
    EXPECT_EQ(list.front().filename(), "A long document name - page 000001.png");
    EXPECT_EQ(list.back().filename(), "A long document name - page 100000.png");
    int page = 0;
    for (const auto& path : list) {
        // Samples ten pages, 9973 to 99730, rather than checking each one. The name has 28
        // characters before its number, hence the substr below.
        if (++page % 9973 == 0) {
            EXPECT_EQ(path.filename().string().substr(28, 6), std::to_string(1'000'000 + page).substr(1));
        }
    }
    EXPECT_EQ(page, kPages);
    // 69 bytes a path written out; a few held, the text's spare room included.
    EXPECT_LT(list.bytesHeld(), 16u * kPages);
}

}  // namespace
}  // namespace tarnix
