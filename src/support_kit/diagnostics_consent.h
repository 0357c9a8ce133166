// The user's consent to send setup reports, and when to ask for it: once at first, and once more after a run
// that did not end cleanly. The answers live in a defaults store as booleans under five fixed keys; an absent key
// reads as false.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix {

// Boolean settings of the application by key. Implementations are safe to use from several threads.
class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;
    // False when the key is absent or cannot be read.
    virtual bool boolValue(std::string_view key) const = 0;
    // Stores the value; a store that cannot keep it drops it (the consent then stays as it was).
    virtual void setBool(std::string_view key, bool value) = 0;
};

// Values kept in memory only, for tests and for applications that keep their own.
class MemoryDefaults final : public DefaultsStore {
public:
    bool boolValue(std::string_view key) const override;
    void setBool(std::string_view key, bool value) override;

private:
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::map<std::string, bool, std::less<>> values_;
};

// Values in a small JSON file ({"ShareDiagnostics": true, ...}), each change written to a hidden file beside it and
// moved into place. Every read-modify-write holds an exclusive flock on "<file>.lock", so a second instance of
// the application changing other keys at the same time loses nothing. A file that cannot be read reads as empty.
class FileDefaults final : public DefaultsStore {
public:
    explicit FileDefaults(std::filesystem::path file) : file_(std::move(file)) {}

    // $XDG_CONFIG_HOME/tarnix/diagnostics.json when that variable holds an absolute path, else
    // ~/.config/tarnix/diagnostics.json in the home folder ($HOME, else the account's); absent without a home.
    static std::optional<std::filesystem::path> standardFile();

    bool boolValue(std::string_view key) const override;
    void setBool(std::string_view key, bool value) override;

    const std::filesystem::path& file() const { return file_; }

private:
    const std::filesystem::path file_;
};

struct DiagnosticsConsent {
    struct Keys {
        static constexpr std::string_view share = "ShareDiagnostics";
        static constexpr std::string_view firstPromptAnswered = "DiagnosticsFirstPromptAnswered";
        static constexpr std::string_view crashPromptUsed = "DiagnosticsCrashPromptUsed";
        static constexpr std::string_view running = "Running";
        static constexpr std::string_view adoptedStandard = "DiagnosticsConsentStandard";
    };

    // The question to ask.
    enum class Prompt { first, crash };

    struct Wording {
        static constexpr std::string_view title = "Share Diagnostics?";
        static constexpr std::string_view turnOn = "Turn On";
        static constexpr std::string_view notNow = "Not Now";
        static constexpr std::string_view whatIsSent =
            "Tarnix can send Marrowby IT Services a short report each time setup finishes: Tarnix's version, your "
            "Mac's model, macOS version, and memory, and how setup went, such as error codes, how many printers it "
            "shares, and whether remote access is on. Reports never include names, addresses, documents, logs, or "
            "anything that links one report to the next, and they are deleted after one year.";
        static const std::string& first();
        static const std::string& crash();
        static const std::string& message(Prompt prompt);
    };

    std::shared_ptr<DefaultsStore> defaults;
    // Whether this build has a report endpoint; without one the question is never asked.
    bool hasServer = false;

    DiagnosticsConsent(std::shared_ptr<DefaultsStore> defaults, bool hasServer)
        : defaults(std::move(defaults)), hasServer(hasServer) {}

    bool sharing() const { return defaults->boolValue(Keys::share); }
    bool firstPromptAnswered() const { return defaults->boolValue(Keys::firstPromptAnswered); }
    bool crashPromptUsed() const { return defaults->boolValue(Keys::crashPromptUsed); }

    // At the application's start: returns whether the last run did not end cleanly (did not reach quitting()).
    // The first start under this standard drops a consent that was not given through the first question.
    bool launched();
    // At a clean quit.
    void quitting();

    std::optional<Prompt> prompt(bool lastRunCrashed) const;
    static std::optional<Prompt> prompt(bool sharing, bool hasServer, bool firstPromptAnswered, bool crashPromptUsed,
                                        bool lastRunCrashed);

    // Turning on answers both questions; declining answers only the one shown.
    void answered(Prompt prompt, bool turnOn);
    // The user turned sharing on in the settings.
    void turnedOn();
};

}  // namespace tarnix
