// The two ways start-up ends on an error: a plain refusal, and a refusal of the settings file that first puts
// the settings from before the last save back in its place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnix {

// Writes "tarnixd: " + message + a line feed to the error output in one write and ends the process with
// status 2. It leaves at once through _exit: other threads may be using what destructors would tear down.
[[noreturn]] void fail(std::string_view message);

// After --output sent the error output to a file: `fd`, the error output from before (a terminal, the journal),
// also gets what fail() writes, so that a start that ends is not told only in the file. Takes the descriptor
// over; set once, on the main thread, before any other thread runs.
void alsoShowFatalErrorsOn(int fd);

// Where the settings came from, for the roll-back.
struct SettingsFileOrigin {
    std::filesystem::path file;
    // Named with --config: such a file is rolled back only by the fresh start of a restart in place.
    bool givenOnCommandLine = false;
    // The system service: a restored settings file is readable by the service's group too (0640, else 0600).
    bool system = false;
    // The fresh start of a restart in place, whose previous copy holds the settings the service ran with until
    // a moment ago: they go back whatever file they live in, or the service would not come back at all.
    bool restartedInPlace = false;
};

// The names kept beside a settings file.
std::filesystem::path previousCopy(const std::filesystem::path& settingsFile);
std::filesystem::path refusedCopy(const std::filesystem::path& settingsFile);
std::filesystem::path refusalReason(const std::filesystem::path& settingsFile);

// Refuses the settings file: when a previous copy exists and differs, puts it back in the file's place, keeps
// the refused file as ".rejected" and the message as ".rejected-reason", and returns the message followed by
// the sentence naming the refused copy. Otherwise changes nothing and returns the message as it is.
//
// The refused file is first copied aside, and only then is the previous content put over the settings file in
// one atomic replacement: whatever step fails, a settings file stays in place, so a failed roll-back never leaves
// the next start on bare defaults (every queue shared, the default reach). Every file it writes has the mode of
// a saved settings file, since the settings carry the printing password's hash.
std::string rollBackSettings(const SettingsFileOrigin& origin, const std::string& message);

// rollBackSettings, then fail() with what it returns; except in the fresh start of a restart in place, which after
// a roll-back starts again at once with the previous settings (nothing else would start it again).
[[noreturn]] void failSettings(const SettingsFileOrigin& origin, const std::string& message);

}  // namespace tarnix
