// Fatal errors of start-up and the roll-back of a refused settings file.
#include "service/fatal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <system_error>

#include "common/console.h"
#include "common/file_descriptor.h"
#include "service/restart.h"

namespace tarnix {

namespace {

namespace fs = std::filesystem;

fs::path withExtension(const fs::path& file, const char* extension) {
    fs::path result = file;
    result += ".";
    result += extension;
    return result;
}

std::optional<std::string> readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Writes `bytes` to a new hidden file beside `file`, with `mode`, flushed to disk; returns its path, or absent
// (and nothing left behind) on any failure.
std::optional<fs::path> writeTemporaryBeside(const fs::path& file, std::string_view bytes, mode_t mode) {
    std::random_device random;
    const fs::path temporary =
        file.parent_path() / ("." + file.filename().string() + ".restore-" + std::to_string(random()));
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) return std::nullopt;
    // fchmod as well: the creation mode passes through the umask (027 for the system service).
    const bool written = writeAll(fd.get(), bytes) && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
    if (!written) {
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    return temporary;
}

}  // namespace

void fail(std::string_view message) {
    std::string line = "tarnixd: ";
    line += message;
    console::error(line);
    ::_exit(2);
}

fs::path previousCopy(const fs::path& settingsFile) { return withExtension(settingsFile, "previous"); }
fs::path refusedCopy(const fs::path& settingsFile) { return withExtension(settingsFile, "rejected"); }
fs::path refusalReason(const fs::path& settingsFile) { return withExtension(settingsFile, "rejected-reason"); }

namespace {

// Puts the previous settings back (see rollBackSettings); true when it did.
bool putPreviousBack(const SettingsFileOrigin& origin, const std::string& message) {
    if (origin.givenOnCommandLine) return false;
    const fs::path& file = origin.file;
    const auto previous = readWhole(previousCopy(file));
    if (!previous) return false;
    const auto current = readWhole(file);
    if (!current) return false;
    if (*previous == *current) return false;

    const mode_t mode = origin.system ? 0640 : 0644;
    const auto temporary = writeTemporaryBeside(file, *previous, mode);
    if (!temporary) return false;
    const fs::path refused = refusedCopy(file);
    std::error_code error;
    fs::remove(refused, error);
    if (!fs::copy_file(file, refused, fs::copy_options::overwrite_existing, error) || error) {
        ::unlink(temporary->c_str());
        return false;
    }
    if (::rename(temporary->c_str(), file.c_str()) != 0) {
        ::unlink(temporary->c_str());
        return false;
    }
    // The reason is read by the control channel; a failure to write it does not change the outcome.
    if (std::ofstream reason(refusalReason(file), std::ios::binary | std::ios::trunc); reason) reason << message;
    return true;
}

std::string withRefusedCopy(const SettingsFileOrigin& origin, const std::string& message) {
    return message + "\nThe new settings are kept as " + refusedCopy(origin.file).filename().string() +
           "; Tarnix goes back to the previous ones when it starts again.";
}

}  // namespace

std::string rollBackSettings(const SettingsFileOrigin& origin, const std::string& message) {
    return putPreviousBack(origin, message) ? withRefusedCopy(origin, message) : message;
}

void failSettings(const SettingsFileOrigin& origin, const std::string& message) {
    if (!putPreviousBack(origin, message)) fail(message);
    const std::string text = withRefusedCopy(origin, message);
    // A restart in place to apply saved settings has no service manager to start it again: it starts again
    // itself, now with the previous settings, instead of leaving the computer without its printers. Should those
    // be refused too, there is nothing left to put back and that start ends.
    if (Restart::restartedInPlace()) {
        console::error("tarnixd: " + text);
        Restart::startAgain();
    }
    fail(text);
}

}  // namespace tarnix
