// The diagnostics consent and its stores.
#include "support_kit/diagnostics_consent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/accounts.h"
#include "common/file_descriptor.h"
#include "common/whole_files.h"
#include "json/json.h"

namespace tarnix {

namespace {

// The store holds five booleans; a file much larger than that is not ours to read.
constexpr size_t kMaxStoreBytes = 64 * 1024;

// The whole file as text. Any standard exception from the read becomes an absent result, so
// callers need not tell one failure from another.
std::optional<std::string> readAll(const std::filesystem::path& path) {
    try {
        const Bytes bytes = readWholeFile(path, kMaxStoreBytes);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The stored object; empty when the file is missing, unreadable or not a JSON object.
json::Value readStore(const std::filesystem::path& path) {
    const auto text = readAll(path);
    if (!text) return json::Value::object();
    try {
        json::Value value = json::parse(*text);
        // Valid JSON of another type, such as a list, falls through to the empty object, so
        // callers can always look up and set keys on the result.
        if (value.is_object()) return value;
    } catch (const json::SyntaxError&) {
    }
    return json::Value::object();
}

}  // namespace

bool MemoryDefaults::boolValue(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    // The map's transparent comparison finds the key from a string_view without building a string.
    const auto found = values_.find(key);
    return found != values_.end() && found->second;
}

void MemoryDefaults::setBool(std::string_view key, bool value) {
    const std::lock_guard lock(mutex_);
    // Replaces a value already stored; a plain insert would keep the old one.
    values_.insert_or_assign(std::string(key), value);
}

std::optional<std::filesystem::path> FileDefaults::standardFile() {
    std::filesystem::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative value is passed over, as it is for HOME below. With /home/ann/cfg the
    // result is /home/ann/cfg/tarnix/diagnostics.json, without a ".config" part.
    if (xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else {
        std::string home;
        if (const char* variable = std::getenv("HOME"); variable != nullptr && variable[0] == '/') {
            home = variable;
        } else {
            if (auto user = accounts::lookUpUser(::getuid()); user && user->home.starts_with('/')) {
                home = std::move(user->home);
            }
        }
        if (home.empty()) return std::nullopt;
        config = std::filesystem::path(home) / ".config";
    }
    return config / "tarnix" / "diagnostics.json";
}

// Takes no lock: the file is replaced in one move, so a reader gets either the old contents or the
// new. It is read on every call, which makes changes by another instance visible at once.
bool FileDefaults::boolValue(std::string_view key) const {
    const json::Value store = readStore(file_);
    const auto found = store.find(std::string(key));
    // The type is tested before the value is taken, so a stored 1 or "true" reads as false.
    return found != store.end() && found->is_boolean() && found->get<bool>();
}

void FileDefaults::setBool(std::string_view key, bool value) {
    const std::filesystem::path folder = file_.parent_path();
    std::error_code ignored;
    // A failure needs no handling here: without the folder the lock file cannot be opened, and the
    // method returns with nothing changed.
    std::filesystem::create_directories(folder, ignored);
    // The lock sits on a file of its own because each write puts a new file in place of file_; a
    // lock held on the replaced one would not stop an instance that opens the new one.
    std::filesystem::path lockPath = file_;
    lockPath += ".lock";
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return;
    // Waits for as long as another instance holds the lock. A signal interrupting the wait only
    // starts it again; any other error drops the change.
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return;
    }
    // Read again under the lock: another instance may have changed other keys since.
    json::Value store = readStore(file_);
    store[std::string(key)] = value;

    try {
        writeFileAtomically(file_, json::write(store, json::kFileStyle) + "\n", 0600);
    } catch (const std::exception&) {
        // The choice is not kept; the question comes again.
    }
    // Closing `lock` releases the flock.
}

const std::string& DiagnosticsConsent::Wording::first() {
    static const std::string text = std::string(whatIsSent) + " You can change this in Tarnix Settings > Support.";
    return text;
}

const std::string& DiagnosticsConsent::Wording::crash() {
    static const std::string text = "Tarnix closed unexpectedly. It doesn't send crash reports. " +
                                    std::string(whatIsSent) +
                                    " If you choose Not Now, Tarnix won't ask again. You can still turn this on in "
                                    "Tarnix Settings > Support.";
    return text;
}

const std::string& DiagnosticsConsent::Wording::message(Prompt prompt) {
    return prompt == Prompt::first ? first() : crash();
}

// Call once per start, before prompt(): a second call would find the running mark it set itself
// and report an unclean end.
bool DiagnosticsConsent::launched() {
    if (!defaults->boolValue(Keys::adoptedStandard)) {
        // With sharing stored as true but the first question unanswered, sharing goes back to
        // false, so prompt() can ask. The adopted mark is written after this, so a start cut short
        // in between repeats the step.
        if (!defaults->boolValue(Keys::firstPromptAnswered)) defaults->setBool(Keys::share, false);
        defaults->setBool(Keys::adoptedStandard, true);
    }
    // Read before it is set below, or every start would look like one after a crash.
    const bool wasRunning = defaults->boolValue(Keys::running);
    defaults->setBool(Keys::running, true);
    return wasRunning;
}

void DiagnosticsConsent::quitting() { defaults->setBool(Keys::running, false); }

std::optional<DiagnosticsConsent::Prompt> DiagnosticsConsent::prompt(bool lastRunCrashed) const {
    return prompt(sharing(), hasServer, firstPromptAnswered(), crashPromptUsed(), lastRunCrashed);
}

// The order decides. After a crash with the first question still unanswered, the first question is
// the one asked. Once that was declined, a crash brings the second question, and declining that
// too leaves nothing more to ask.
std::optional<DiagnosticsConsent::Prompt> DiagnosticsConsent::prompt(bool sharing, bool hasServer,
                                                                     bool firstPromptAnswered, bool crashPromptUsed,
                                                                     bool lastRunCrashed) {
    if (sharing || !hasServer) return std::nullopt;
    if (!firstPromptAnswered) return Prompt::first;
    if (lastRunCrashed && !crashPromptUsed) return Prompt::crash;
    return std::nullopt;
}

void DiagnosticsConsent::answered(Prompt prompt, bool turnOn) {
    if (turnOn) {
        turnedOn();
        return;
    }
    // The sharing key is not touched.
    defaults->setBool(prompt == Prompt::first ? Keys::firstPromptAnswered : Keys::crashPromptUsed, true);
}

// Marking both questions as used means that switching sharing off later does not bring either of
// them back.
void DiagnosticsConsent::turnedOn() {
    defaults->setBool(Keys::share, true);
    defaults->setBool(Keys::firstPromptAnswered, true);
    defaults->setBool(Keys::crashPromptUsed, true);
}

}  // namespace tarnix
