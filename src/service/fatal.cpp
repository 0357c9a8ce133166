// Fatal errors of start-up and the roll-back of a refused settings file.
#include "service/fatal.h"

#include <unistd.h>

#include <optional>

#include "common/console.h"
#include "common/whole_files.h"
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

// A settings file is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxSettingsBytes = 16 * 1024 * 1024;

std::optional<std::string> readWhole(const fs::path& file) {
    try {
        const Bytes bytes = readWholeFile(file, kMaxSettingsBytes);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The error output from before --output, or -1.
int& fatalCopy() {
    static int fd = -1;
    return fd;
}

}  // namespace

void alsoShowFatalErrorsOn(int fd) { fatalCopy() = fd; }

void fail(std::string_view message) {
    std::string line = "tarnixd: ";
    line += message;
    console::error(line);
    if (fatalCopy() >= 0) {
        line += "\n";
        // One write, as console::error does; nothing more can be done when it fails.
        (void)!::write(fatalCopy(), line.data(), line.size());
    }
    ::_exit(2);
}

fs::path previousCopy(const fs::path& settingsFile) { return withExtension(settingsFile, "previous"); }
fs::path refusedCopy(const fs::path& settingsFile) { return withExtension(settingsFile, "rejected"); }
fs::path refusalReason(const fs::path& settingsFile) { return withExtension(settingsFile, "rejected-reason"); }

namespace {

// Puts the previous settings back (see rollBackSettings); true when it did.
bool putPreviousBack(const SettingsFileOrigin& origin, const std::string& message) {
    if (origin.givenOnCommandLine && !origin.restartedInPlace) return false;
    const fs::path& file = origin.file;
    const auto previous = readWhole(previousCopy(file));
    if (!previous) return false;
    const auto current = readWhole(file);
    if (!current) return false;
    if (*previous == *current) return false;

    const mode_t mode = origin.system ? 0640 : 0600;
    try {
        writeFileAtomically(refusedCopy(file), *current, mode);
        writeFileAtomically(file, *previous, mode);
    } catch (const std::exception&) {
        return false;
    }
    // The reason is read by the control channel; a failure to write it does not change the outcome.
    try {
        writeFileAtomically(refusalReason(file), message, mode);
    } catch (const std::exception&) {
    }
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
