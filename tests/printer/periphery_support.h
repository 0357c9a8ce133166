// Test helpers for the spool record, retention, icons, Bonjour record, profile and router tests: a temporary
// folder per test (ctest runs tests in parallel) and whole-file reads and writes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "common/bytes.h"
#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix::testing {

class PeripheryFolder : public test::TempDir {
public:
    PeripheryFolder() : TempDir("tarnix-periphery") {}
};

inline std::string readText(const std::filesystem::path& path) { return test::readText(path); }

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace tarnix::testing
