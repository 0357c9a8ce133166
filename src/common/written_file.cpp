// Telling a written file from others under its name, and removing it through its folder's descriptor.
#include "common/written_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace tarnix {

// Reduces a stat result to the few numbers that tell one file from another, and checks them again
// before a deletion. The values kept by WrittenFile::of are compared in removeIfWritten with a
// fresh stat of the name, and only a full match is unlinked. The device and inode pair can also
// travel as text, which parse reads back strictly.
FileIdentity FileIdentity::of(const struct stat& info) noexcept {
    return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

std::string FileIdentity::text() const { return std::to_string(device) + ":" + std::to_string(inode); }

std::optional<FileIdentity> FileIdentity::parse(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
    FileIdentity identity;
    const auto number = [](std::string_view digits, uint64_t& value) {
        if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
        // from_chars stops at the first character that is no digit, so its end must also be the
        // end of the part: "12:3x" is refused, as is a number too large for 64 bits.
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return error == std::errc() && end == digits.data() + digits.size();
    };
    if (!number(text.substr(0, colon), identity.device) || !number(text.substr(colon + 1), identity.inode)) {
        return std::nullopt;
    }
    return identity;
}

WrittenFile WrittenFile::of(const struct stat& info) noexcept {
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    return WrittenFile{FileIdentity::of(info), static_cast<int64_t>(info.st_size),
                       static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

bool WrittenFile::is(const struct stat& info) const noexcept { return S_ISREG(info.st_mode) && *this == of(info); }

WrittenRemoval removeIfWritten(int folder, const std::string& name, const WrittenFile& file) noexcept {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !file.is(info)) {
        return WrittenRemoval::leftAlone;
    }
    // Without AT_REMOVEDIR, unlinkat refuses a folder that has taken the name.
    if (::unlinkat(folder, name.c_str(), 0) == 0) return WrittenRemoval::removed;
    // Gone between the look and the removal: nothing of it stays.
    return errno == ENOENT ? WrittenRemoval::leftAlone : WrittenRemoval::failed;
}

}  // namespace tarnix
