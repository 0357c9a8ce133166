// What a printer does with the files it saved: open them, add them to Photos, hand them to a Shortcut or
// mail them; and the destination that saves first and then runs those actions.
//
// On this computer "open" runs xdg-open once per file, or launches the named application's desktop entry
// with gio; mail goes to the local mail transfer agent through /usr/sbin/sendmail -t as a MIME message we
// build. Photos and Shortcuts do not exist here: those actions fail, saying so.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"
#include "printer/destination.h"

namespace tarnix {

// Where the tools of the actions are; tests point them at stand-ins.
struct FollowUpTools {
    std::string xdgOpen = "/usr/bin/xdg-open";
    std::string gio = "/usr/bin/gio";
    std::string sendmail = "/usr/sbin/sendmail";
    // Folders searched for an application's desktop entry, first match wins; empty means the XDG data folders
    // ($XDG_DATA_HOME or ~/.local/share, then $XDG_DATA_DIRS or /usr/local/share:/usr/share) + "/applications".
    std::vector<std::filesystem::path> applicationFolders;
    // Where the mail message is written while sendmail reads it; empty means the temporary folder.
    std::filesystem::path workFolder;
};

// Whether a printer's opener failed the last time it ran. On a computer without a desktop every open fails, and
// a note for every document would bury what the console says: the failure is told once, then again only after
// an open succeeded. One per printer, shared by the threads that deliver its documents.
class OpenerFailures {
public:
    // Records a failure; true when it is to be told (the first since the last success).
    bool failed();
    void succeeded();

private:
    std::mutex lock_;  // guards failing_
    bool failing_ = false;
};

class FollowUp {
public:
    enum class Kind { open, addToPhotos, runShortcut, email };

    static constexpr double kOpenTimeout = 30;
    static constexpr double kPhotosTimeout = 300;
    static constexpr double kMailTimeout = 180;
    static constexpr double kShortcutTimeout = 600;

    // Opens the files in the application, or the default application of each file when absent.
    static FollowUp open(std::optional<std::string> app = std::nullopt);
    static FollowUp addToPhotos(std::optional<std::string> album = std::nullopt);
    static FollowUp runShortcut(std::string name);
    static FollowUp email(std::vector<std::string> to);

    Kind kind() const { return kind_; }
    // open: the application; addToPhotos: the album; runShortcut: the Shortcut's name.
    const std::optional<std::string>& name() const { return name_; }
    const std::vector<std::string>& recipients() const { return recipients_; }

    // "open in the default app", "open in Preview", "add to Photos", "add to the Photos album "Trips"",
    // "run the Shortcut "Scan"", "email it to a@b.c, d@e.f"
    std::string label() const;
    // Whether a failure fails the delivery; only open is not essential (it leaves a note instead).
    bool isEssential() const { return kind_ != Kind::open; }

    // The addresses of a text separated by ",", ";" or line breaks, trimmed, empty pieces left out, order and
    // duplicates kept; not checked.
    static std::vector<std::string> emailAddresses(std::string_view text);
    // One "@" with a non-empty local part, a domain with an inner ".", at most 254 characters, and no white
    // space, line break, ",", ";", "<", ">" or '"'.
    static bool isEmailAddress(std::string_view text);
    // "Printed with Tarnix" without files, else the first file's name without extension and without its
    // " - page NN" ending.
    static std::string subject(const std::vector<std::filesystem::path>& files);

    // Runs the actions in order on the files; answers "Did <label>." for each done. An open that fails leaves
    // the note "Could not <label>: <reason>." (a failed opener's reason is its exit status and the first line it
    // printed) unless `openers` says it was told already, and the next action runs; any other failure ends the
    // run with a FollowUpError and the notes are dropped.
    static std::vector<std::string> runAll(const std::vector<FollowUp>& followUps,
                                           const std::vector<std::filesystem::path>& files, CommandRunner& runner,
                                           const FollowUpTools& tools = {}, OpenerFailures* openers = nullptr);

    // The most of an opener's first line of output a note quotes: the rest is cut, with "..." after it.
    static constexpr size_t kOpenerLineBytes = 200;

    bool operator==(const FollowUp&) const = default;

private:
    FollowUp(Kind kind, std::optional<std::string> name, std::vector<std::string> recipients)
        : kind_(kind), name_(std::move(name)), recipients_(std::move(recipients)) {}

    void run(const std::vector<std::filesystem::path>& files, CommandRunner& runner, const FollowUpTools& tools) const;

    Kind kind_;
    std::optional<std::string> name_;
    std::vector<std::string> recipients_;
};

// Saves through another destination, then runs the follow-ups on the files it saved. A failed save runs
// nothing; a failed essential follow-up fails the delivery although the files stay saved.
class FollowUpDestination final : public Destination {
public:
    FollowUpDestination(std::shared_ptr<Destination> saving, std::vector<FollowUp> followUps,
                        std::shared_ptr<CommandRunner> runner, FollowUpTools tools = {});

    Delivery deliver(const ReceivedDocument& document) override;

    const std::shared_ptr<Destination>& saving() const { return saving_; }
    const std::vector<FollowUp>& followUps() const { return followUps_; }

private:
    std::shared_ptr<Destination> saving_;
    std::vector<FollowUp> followUps_;
    std::shared_ptr<CommandRunner> runner_;
    FollowUpTools tools_;
    OpenerFailures openers_;
};

}  // namespace tarnix
