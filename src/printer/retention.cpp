// Day folders of the archive and their removal once they are older than the days to keep.
#include "printer/retention.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "printer/spool_record.h"

namespace tarnix {

namespace {

// Day names are ten characters: "yyyy-MM-dd".
constexpr size_t kDayNameLength = 10;

// Character count of UTF-8 text (continuation bytes are not counted).
size_t characterCount(std::string_view text) {
    size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

// The names directly inside a folder; empty when it cannot be listed (missing, a file, unreadable).
std::vector<std::string> names(const std::filesystem::path& folder) {
    std::vector<std::string> result;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return result;
    for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        result.push_back(it->path().filename().string());
    }
    return result;
}

// Removes every entry of a day folder but the failed documents and their sidecars, then the folder once it is
// empty. True when anything went.
bool emptyDay(const std::filesystem::path& folder) {
    const std::vector<std::string> listed = names(folder);
    std::vector<std::string> kept;
    for (const std::string& name : listed) {
        if (!Retention::isKeptFailure(folder / name)) continue;
        kept.push_back(name);
        kept.push_back(SpoolRecord::sidecar(name).string());
    }
    bool removed = false;
    for (const std::string& name : listed) {
        if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
        std::error_code error;
        const auto count = std::filesystem::remove_all(folder / name, error);
        if (!error && count != static_cast<std::uintmax_t>(-1) && count > 0) removed = true;
    }
    std::error_code error;
    // Fails, as it should, while anything is left in it.
    if (std::filesystem::remove(folder, error)) removed = true;
    return removed;
}

}  // namespace

bool Retention::isKeptFailure(const std::filesystem::path& file) {
    std::error_code error;
    // A sidecar names a regular file beside it; a link or a folder under a document's name is nothing kept.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) return false;
    const auto record = SpoolRecord::readBeside(file);
    return record && record->deliveryFailed.value_or(false);
}

bool Retention::removeAllButFailed(const std::filesystem::path& root) {
    bool removed = false;
    for (const std::string& printer : names(root)) {
        const std::filesystem::path folder = root / printer;
        std::error_code error;
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error))) {
            removed = std::filesystem::remove(folder, error) || removed;
            continue;
        }
        for (const std::string& day : names(folder)) {
            const std::filesystem::path entry = folder / day;
            if (std::filesystem::is_directory(std::filesystem::symlink_status(entry, error))) {
                removed = emptyDay(entry) || removed;
            } else {
                const auto count = std::filesystem::remove_all(entry, error);
                if (!error && count != static_cast<std::uintmax_t>(-1) && count > 0) removed = true;
            }
        }
        removed = std::filesystem::remove(folder, error) || removed;
    }
    return removed;
}

std::string Retention::dayFolder(std::chrono::system_clock::time_point instant) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(instant));
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return std::string();
    // Formatted by hand: plain ASCII digits, the year padded to four, whatever the locale.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return buffer;
}

int64_t Retention::pruneArchive(const std::filesystem::path& root, int64_t keepDays,
                                std::chrono::system_clock::time_point now) {
    using std::chrono::seconds;
    // Past about a million years the cutoff has no day name; such a keep keeps everything.
    constexpr int64_t kMaxKeepDays = 365LL * 1000 * 1000;
    if (keepDays > kMaxKeepDays || keepDays < -kMaxKeepDays) return 0;
    const std::string cutoff = dayFolder(now - seconds(keepDays * 86400));
    if (cutoff.empty()) return 0;

    int64_t removed = 0;
    for (const std::string& printer : names(root)) {
        const std::filesystem::path folder = root / printer;
        for (const std::string& day : names(folder)) {
            if (characterCount(day) != kDayNameLength || !(day < cutoff)) continue;
            if (emptyDay(folder / day)) ++removed;
        }
    }
    return removed;
}

}  // namespace tarnix
