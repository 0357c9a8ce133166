// Reading the printer's own records.
#include "printer/record_reading.h"
#include "common/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnix {

// Parsing and reading both report failure as an absent result, so a caller tests one optional; of
// the parser's exceptions only `SyntaxError` is turned into one.
std::optional<json::Value> parseRecordObject(std::string_view text) {
    json::Value object;
    try {
        object = json::parse(text);
    } catch (const json::SyntaxError&) {
        return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;
    return object;
}

std::optional<std::string> readJSONString(const json::Value& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::string> readRecordFile(const std::filesystem::path& path, mode_t* mode) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    const int fd = file.get();
    std::string contents;
    struct stat info {};
    // The mask drops the file type: a regular file's 0100600 becomes 0600. When `fstat` fails,
    // `*mode` stays as the caller set it and reading goes on.
    if (mode != nullptr && ::fstat(fd, &info) == 0) *mode = info.st_mode & 07777;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A failure midway discards what was already read, so a truncated record is never returned
        // as whole.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        contents.append(buffer, static_cast<size_t>(n));
    }
    return contents;
}

}  // namespace tarnix
