// `tarnixd agent`: the login agent that finishes, in the user's session, the jobs the system service saved for
// that user.
#include "service/agent_command.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/accounts.h"
#include "common/console.h"
#include "common/file_descriptor.h"
#include "common/time_format.h"
#include "outbox/outbox_agent.h"
#include "platform/process_runner.h"
#include "rendering/tesseract_recognizer.h"
#include "service/fatal.h"
#include "service/service_options.h"
#include "support/service_paths.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAgentUsage =
    "Usage: tarnixd agent [--state-dir PATH] [--once] [--with-parent]\n"
    "\n"
    "Finishes jobs the system service saved for this user, in this login session. Started at login by\n"
    "`systemctl --user enable --now tarnix-agent.service` (or the autostart entry tarnix-agent.desktop).";

struct Account {
    std::string name;
    std::string home;
};

// The name is needed for more than messages: it picks the user's folder in the outbox. An account
// without one therefore ends the process here.
Account currentAccount() {
    auto user = accounts::lookUpUser(::getuid());
    if (!user) fail("this account (uid " + std::to_string(::getuid()) + ") has no name");
    return {std::move(user->name), std::move(user->home)};
}

// Only the caller's own home is expanded: with home "/home/ann", "~" becomes "/home/ann" and "~/x"
// becomes "/home/ann/x", while "~bob/x" stays as it is. An empty home also leaves the path
// unchanged, since "~/x" would otherwise turn into "/x".
std::string expandWith(const std::string& path, const std::string& home) {
    if (home.empty() || (path != "~" && !path.starts_with("~/"))) return path;
    return home + path.substr(1);
}

// "14:03:07+02:00", or "14:03:07Z" in UTC.
std::string timeOfDay(std::chrono::system_clock::time_point now) {
    return timefmt::formatLocalWithOffset(now, "%H:%M:%S", timefmt::ZeroOffset::zulu);
}

}  // namespace

void runAgent(const std::vector<std::string>& arguments) {
    const ServicePaths& paths = ServicePaths::current();
    std::string stateDir = paths.systemState;
    bool once = false;
    // Set only by --with-parent; while it is empty the loop below never looks at the parent
    // process.
    std::optional<pid_t> parent;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--state-dir") {
            if (i + 1 >= arguments.size()) fail("--state-dir needs a value");
            // Moving the index on consumes the value, so the next round doesn't read it as an
            // option, even when it begins with "--".
            stateDir = arguments[++i];
        } else if (argument == "--once") {
            once = true;
        } else if (argument == "--with-parent") {
            // The parent's process ID is noted now, for comparison on every pass. When that
            // process ends, the system gives this one a new parent and getppid() returns another
            // number.
            parent = ::getppid();
        } else if (argument == "--output") {
            if (i + 1 >= arguments.size()) fail("--output needs a path");
            try {
                redirectOutput(expandTilde(arguments[++i], false));
            } catch (const OptionsError& error) {
                fail(error.message());
            }
        } else if (argument == "--help" || argument == "-h") {
            console::line(kAgentUsage);
            // _exit() doesn't flush the stdio buffers, so text still held for a pipe or file would
            // be lost without this call. The same holds for the other exits in this function.
            std::fflush(stdout);
            ::_exit(0);
        } else {
            fail("unknown option " + argument + " for agent");
        }
    }

    // Looked up after the arguments are read, so that --help and option errors are answered even
    // for an account without a name.
    const Account account = currentAccount();

    // One agent per user, whatever state folder each was given.
    const fs::path lockPath = fs::path(expandWith(paths.userState, account.home)) / "agent.lock";
    // A failure to create the folder isn't examined here: open() then fails as well, and that is
    // reported below.
    std::error_code ignored;
    fs::create_directories(lockPath.parent_path(), ignored);
    // The descriptor stays open for as long as the process runs, and the lock goes with the
    // process, so a lock file left on disk blocks nobody. O_CLOEXEC keeps it from programs the
    // agent starts, which would otherwise hold the lock after the agent has ended. O_NOFOLLOW
    // makes the open fail if agent.lock is a symbolic link.
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!lock) {
        console::line("Can't open " + lockPath.string() + " (" + std::strerror(errno) +
                      "); going on without checking for another agent");
    } else if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // LOCK_NB makes flock() return at once instead of waiting for the other agent to end, so a
        // second agent says so and leaves with status 0.
        console::line("Another Tarnix agent is already running for " + account.name);
        std::fflush(stdout);
        ::_exit(0);
    }

    const fs::path state(expandWith(stateDir, account.home));
    // With the state folder "/srv/state" and the user "ann" this is "/srv/state/outbox/ann". The
    // lock above doesn't depend on --state-dir, but this path does.
    const fs::path outbox = state / "outbox" / account.name;
    OutboxAgent agent({.outbox = outbox,
                       .user = account.name,
                       .home = account.home,
                       // The service lists this user's printers in the outbox; the settings are its own.
                       .ownFolders = {},
                       .runner = std::make_shared<ProcessRunner>(),
                       .textRecognizer = TextRecognizers::platformDefault(),
                       .resultLifetime = 300,
                       .tools = {}});
    console::line("Tarnix agent for " + account.name + ", watching " + outbox.string());
    // Called once, after the lock check and before the first pass over the pending jobs.
    agent.removeLeftovers();

    // The loop runs about once a second, so these two flags keep a lasting condition from being
    // printed on every pass.
    bool toldNoOutbox = false;
    bool toldNoHeartbeat = false;
    for (;;) {
        // Checked at the start of a pass, so jobs already being processed are finished before the
        // agent stops.
        if (parent && ::getppid() != *parent) {
            console::line("The process that started this agent (--with-parent) is gone; stopping.");
            std::fflush(stdout);
            ::_exit(0);
        }
        // The overload with an error code doesn't throw; an outbox that can't be examined is
        // treated like one that isn't there, and the next pass tries again.
        if (std::error_code error; !fs::is_directory(outbox, error)) {
            if (!toldNoOutbox) {
                console::line("No outbox yet; the service creates it when a printer saves for " + account.name + ".");
                toldNoOutbox = true;
            }
        } else {
            // Cleared once the folder is seen, so that its later disappearance is told again. The
            // heartbeat flag is never cleared: that message appears at most once per run.
            toldNoOutbox = false;
            const auto now = std::chrono::system_clock::now();
            // The heartbeat is written before the jobs are processed, and a failure to write it
            // doesn't keep them from being processed.
            if (!agent.heartbeat(now) && !toldNoHeartbeat) {
                console::line("Can't write " + (outbox / Outbox::heartbeatName).string() +
                              "; the service won't know this agent is here.");
                toldNoHeartbeat = true;
            }
            for (const OutboxAgent::Finished& job : agent.processPending(now)) {
                // The clock is read again because processing may have taken a while since `now`
                // was taken; the line shows when the job was reported.
                const std::string time = timeOfDay(std::chrono::system_clock::now());
                std::string files;
                for (const std::string& file : job.result.files) files += (files.empty() ? "" : ", ") + file;
                // A result without an error reads "saved", as in "14:03:07+02:00 job: saved ->
                // a.pdf, b.pdf".
                console::line(time + " " + console::escaped(job.job) + ": " +
                              console::escaped(job.result.error.value_or("saved")) + " -> " + console::escaped(files));
                for (const std::string& note : job.result.notes) console::line(time + "   " + console::escaped(note));
            }
        }
        // With --once a single pass is made, and the process ends after it even if there was no
        // outbox.
        if (once) {
            std::fflush(stdout);
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace tarnix
