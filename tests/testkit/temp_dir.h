// A fresh folder under the system's temporary folder for one test (ctest runs tests in parallel), removed with
// everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/bytes.h"

namespace tarnix::test {

class TempDir {
public:
    // The folder is named `prefix` and six random characters, e.g. "tarnix-printer-a1B2c3", and lies in `parent`
    // (by default the system's temporary folder). Only its owner may enter it.
    explicit TempDir(const std::string& prefix,
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // A test may have taken the owner's rights away to provoke a failure; removing needs them back.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

    // Writes `data` to the file `name` in the folder and gives its path.
    std::filesystem::path write(const std::string& name, const Bytes& data) const {
        auto target = file(name);
        std::ofstream out(target, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return target;
    }

private:
    std::filesystem::path path_;
};

}  // namespace tarnix::test
