// The user-session half of the outbox: in each step it writes the heartbeat, then finishes every job the
// system service left in the user's outbox (searchable text, moving the files into the printer's folder, the
// follow-up actions) and answers with a result file.
//
// The jobs come from the network-facing service account, so nothing in them is trusted: a job folder, its
// ticket and its files are taken only when they are plain entries (never symbolic links) owned by the account
// that owns the outbox, file names only when they are names the service's saving makes (never hidden, never a
// name such as "authorized_keys" or "x.desktop"), tickets only when their printer entry names this user as its
// owner, and the printer's folder only inside the user's home or when it is the folder of one of the user's own
// printer entries in the settings, and never inside a hidden folder or through a symbolic link. Files are
// created exclusively under a hidden temporary name and then given their final name without replacing anything,
// so an agent stopped half-way leaves no partial file under a final name. A job is saved whole or not at all: the
// job's files leave its folder only once every copy is in place, and a save that fails part-way removes the copies
// it made, so that printing the job again saves each file once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/file_descriptor.h"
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
        // Folders that the user's own printer entries name ("~" already expanded); those outside the home are
        // accepted as they are named. The folders the service lists in the outbox's printers.json count too.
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

    // Finishes every waiting job, in name order, and removes finished ones older than the result lifetime,
    // except those whose ticket names the document's identity: the service removes those once it has recorded
    // the answer. Never fails.
    std::vector<Finished> processPending(Clock::time_point now);

    // Removes this agent's own hidden temporary files (left by an agent stopped during a copy) from the default
    // folder and the folders of the user's own printers. Also done for any other folder the first time a job
    // saves there. Never fails.
    void removeLeftovers();

    const Options& options() const { return options_; }

    // The prefix and suffix of the agent's hidden temporary files; nothing else writes names of this form.
    static constexpr const char* kTemporaryPrefix = ".tarnix-agent-";
    static constexpr const char* kTemporarySuffix = ".partial";
    // The agent's own record in a job folder of what it has done there so far: each file copied (its copy's name,
    // inode and size, written before the copy gets that name, so before the job's file goes) and whether the
    // follow-up actions began. An agent stopped
    // part-way continues from it, so that no file is saved twice or reported missing, and no action runs twice.
    static constexpr const char* kProgressName = "progress.json";

    // Copies the file `name` of the folder `jobFolder` (an open descriptor) into the open folder `folder` (whose
    // path is `folderPath`) under its own name, or " (2)" up to " (1000)" before the extension when that is taken,
    // then removes the original. `contents`, when given, is written in place of the file's own bytes (the agent's
    // copy with searchable text). The source must be a regular file (a symbolic link is refused) owned by `owner`
    // when given. The copy is written to a hidden temporary file created exclusively and then renamed into place
    // without replacing a file; a copy that fails removes it. A source of more than `declaredSize` bytes (its
    // size, or what is read of it) fails with OutboxError "NAME is larger than the job declares (N bytes)".
    // `placing`, when given, is told the free name the copy is about to be given and the copy's inode and size, before
    // each attempt. The original stays when `removeSource` is false. Returns the target; throws the file error.
    static std::filesystem::path moveUnique(int jobFolder, const std::string& name, int folder,
                                            const std::filesystem::path& folderPath, std::optional<uid_t> owner,
                                            std::optional<std::span<const uint8_t>> contents = std::nullopt,
                                            std::optional<uint64_t> declaredSize = std::nullopt,
                                            const std::function<void(const std::string&, uint64_t inode,
                                                                     uint64_t size)>& placing = {},
                                            bool removeSource = true);
    // The same for a folder given by its path (a symbolic link as its last component is refused).
    static std::filesystem::path moveUnique(int jobFolder, const std::string& name, const std::filesystem::path& folder,
                                            std::optional<uid_t> owner);

private:
    Outbox::Result finish(const Outbox::Ticket& ticket, int jobFolder, uid_t service, Clock::time_point now);
    // Opens the printer's folder, making what is missing of it: the descriptor, or an error text when the agent
    // may not save there.
    std::variant<FileDescriptor, std::string> openTarget(const std::filesystem::path& folder);
    // Removes the agent's own temporaries from the open folder, once per folder in this agent's life.
    void sweep(int folder);
    // The folders of the options and those of printers.json in the open outbox, when it is the service's.
    std::vector<std::filesystem::path> ownFolders(int outbox, uid_t service) const;

    Options options_;
    // The folders (device, inode) already swept of leftovers.
    std::set<std::pair<dev_t, ino_t>> swept_;
    // The user's own printers' folders, as the current step found them.
    std::vector<std::filesystem::path> knownFolders_;
    // Whether each printer's opener failed last, by the printer's name: a failure is told once until an open
    // succeeds again.
    std::map<std::string, OpenerFailures> openers_;
};

}  // namespace tarnix
