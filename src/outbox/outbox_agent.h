// The user-session half of the outbox: in each step it writes the heartbeat, then finishes every job the
// system service left in the user's outbox (searchable text, moving the files into the printer's folder, the
// follow-up actions) and answers with a result file.
//
// The jobs come from the network-facing service account, so nothing in them is trusted: a job folder, its
// ticket and its files are taken only when they are plain entries (never symbolic links) owned by the account
// that owns the outbox, file names only when they are one path component, tickets only when their printer entry
// names this user as its owner, and the printer's folder only inside the user's home or when it is the folder
// of one of the user's own printer entries in the settings.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delivery/follow_up.h"
#include "delivery/text_layer.h"
#include "outbox/outbox.h"
#include "platform/command_runner.h"

namespace tarnix {

class OutboxAgent {
public:
    using Clock = std::chrono::system_clock;

    struct Options {
        // The user's outbox, ROOT/OWNER; the account owning ROOT is the service's.
        std::filesystem::path outbox;
        // The account the agent runs for, and its home folder.
        std::string user;
        std::filesystem::path home;
        // Folders outside the home that the user's own printer entries name ("~" already expanded).
        std::vector<std::filesystem::path> ownFolders;
        std::shared_ptr<CommandRunner> runner;
        // Adds searchable text; without one, printers asking for it get a note instead.
        std::shared_ptr<TextRecognizer> textRecognizer;
        // How long a finished job folder is kept after its result was written, in seconds.
        double resultLifetime = 300;
        FollowUpTools tools;
    };

    struct Finished {
        std::string job;  // the job folder's name
        Outbox::Result result;
    };

    explicit OutboxAgent(Options options);

    // Writes the heartbeat (the seconds of `now` and a line feed); false when it cannot.
    bool heartbeat(Clock::time_point now);

    // Finishes every waiting job, in name order, and removes finished ones older than the result lifetime.
    // Never fails.
    std::vector<Finished> processPending(Clock::time_point now);

    const Options& options() const { return options_; }

    // Copies the file `name` of the folder `jobFolder` (an open descriptor) into `folder` under its own name, or
    // " (2)" up to " (1000)" before the extension when that is taken, then removes the original. The source
    // must be a regular file (a symbolic link is refused) owned by `owner` when given; the target is created
    // exclusively, and a copy that fails half-way removes it. Returns the target; throws the file error.
    static std::filesystem::path moveUnique(int jobFolder, const std::string& name, const std::filesystem::path& folder,
                                            std::optional<uid_t> owner);

private:
    Outbox::Result finish(const Outbox::Ticket& ticket, int jobFolder, uid_t service, Clock::time_point now);
    // The printer's folder when the agent may save there; an error text otherwise.
    std::optional<std::string> refusal(const std::filesystem::path& folder) const;

    Options options_;
};

}  // namespace tarnix
