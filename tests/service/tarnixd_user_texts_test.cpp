// What the real tarnixd tells the person running it: the help lists every subcommand, a refusal names its cause
// and what to do, --report counts each document once, and the job log is no other account's to read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/file_descriptor.h"
#include "testkit/file_contents.h"
#include "testkit/ipp_requests.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Daemon = test::Tarnixd;
using test::freePortPair;
using test::readText;
using test::TempDir;
using test::writeText;

// The account a refusal for lack of rights is shown to when the tests run as root, who may write anywhere.
constexpr uid_t kNobody = 65534;

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A socket listening on 127.0.0.1 at `port`, as another program holding the port would.
FileDescriptor holdPort(uint16_t port) {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    return fd;
}

// Every subcommand has its line in the help, and the help of its own that the line promises.
TEST(TarnixdUserTexts, HelpListsEverySubcommand) {
    TempDir dir("tarnix-texts");
    Daemon help(dir, {"--help"});
    ASSERT_EQ(help.exitStatus(), 0);
    const std::string usage = help.output();
    for (const std::string name : {"status", "agent", "control", "password", "certificate", "icon"}) {
        const size_t at = usage.find("\n       tarnixd " + name + " ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << usage;
        const std::string line = usage.substr(at + 1, usage.find('\n', at + 1) - at - 1);
        // The description starts in the same column on every line.
        EXPECT_GT(line.size(), 36u) << line;
        EXPECT_EQ(line.substr(34, 2).find_first_not_of(' '), 1u) << line;

        Daemon own(dir, {name, "--help"}, name);
        EXPECT_EQ(own.exitStatus(), 0) << name << own.errors();
        EXPECT_TRUE(own.output().starts_with("Usage: tarnixd " + name)) << name << own.output();
    }
}

// A state folder that cannot be made names the folder and the reason, not the lock file that never was.
TEST(TarnixdUserTexts, AStateFolderThatCannotBeMadeSaysWhy) {
    TempDir dir("tarnix-texts");
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directories(dir / "closed");
    fs::permissions(dir / "closed", fs::perms(0555));
    writeText(dir / "a-file", "");
    const bool root = ::getuid() == 0;
    const auto asOther = [root] { return !root || (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0); };

    const struct {
        const char* why;
        fs::path state;
        std::string error;
    } cases[] = {
        {"a folder this account may not write in", dir / "closed/state",
         "tarnixd: cannot create the state folder " + (dir / "closed/state").string() +
             ": Permission denied (this account cannot make folders in " + (dir / "closed").string() +
             "); choose a folder this account can write with --state-dir\n"},
        {"a folder above it is missing there", dir / "closed/deeper/state",
         "tarnixd: cannot create the state folder " + (dir / "closed/deeper/state").string() +
             ": Permission denied (this account cannot make folders in " + (dir / "closed").string() +
             "); choose a folder this account can write with --state-dir\n"},
        {"a file in its place", dir / "a-file",
         "tarnixd: cannot create the state folder " + (dir / "a-file").string() + ": " + (dir / "a-file").string() +
             " is not a folder; choose a folder this account can write with --state-dir\n"},
        {"a file above it", dir / "a-file/state",
         "tarnixd: cannot create the state folder " + (dir / "a-file/state").string() + ": a part of " +
             (dir / "a-file/state").string() + " is not a folder; choose a folder this account can write with "
             "--state-dir\n"},
    };
    for (const auto& c : cases) {
        Daemon daemon(dir, {"--state-dir", c.state.string(), "--port", std::to_string(freePortPair()), "--no-bonjour",
                            "--no-cups"},
                      "refused", {}, asOther);
        EXPECT_EQ(daemon.exitStatus(), 2) << c.why;
        EXPECT_EQ(daemon.errors(), c.error) << c.why;
        EXPECT_EQ(daemon.output(), "") << c.why;
    }
}

// A port another program holds ends the start before anything claims that printing works, and says what to do.
TEST(TarnixdUserTexts, APortInUseIsRefusedBeforeTheBanner) {
    TempDir dir("tarnix-texts");
    const uint16_t port = freePortPair();
    // The IPPS port too, so that nothing could be said to work.
    const FileDescriptor plain = holdPort(port);
    const FileDescriptor ipps = holdPort(static_cast<uint16_t>(port + 1));
    Daemon daemon(dir, {"--state-dir", (dir / "state").string(), "--port", std::to_string(port), "--no-bonjour",
                        "--no-cups"});
    EXPECT_EQ(daemon.exitStatus(60s), 2) << daemon.output();
    EXPECT_EQ(daemon.errors(), "tarnixd: cannot listen on port " + std::to_string(port) +
                                   ": another program (another tarnixd, perhaps) is using it; stop that program, or "
                                   "choose another port with --port (IPPS takes the port after it)\n");
    EXPECT_EQ(daemon.output(), "");
}

// --report counts a held document once, when it is saved, and tells held, released and cancelled apart.
TEST(TarnixdUserTexts, ReportCountsHeldDocumentsOnce) {
    TempDir dir("tarnix-texts");
    Daemon daemon(dir, {"--log", (fs::path(TARNIX_FIXTURES) / "service/held-jobs.jsonl").string(), "--report"});
    ASSERT_EQ(daemon.exitStatus(), 0) << daemon.errors();
    EXPECT_TRUE(daemon.output().starts_with(
        "Tarnix job log summary\n"
        "From 2026-03-02 09:00:00 +0000 to 2026-03-02 09:31:00 +0000: 3 requests, 3 documents saved, 1 errors.\n"
        "Held for release: 2 documents held, 1 released, 1 canceled.\n\n"))
        << daemon.output();
}

// The job log names every job, its user and the phone's address: whatever the creation mask, and whatever an
// earlier version left, the log is the account's alone, and so is its folder when that is the service's own. A
// folder others share that --log points into keeps its mode.
TEST(TarnixdUserTexts, TheJobLogIsNoOtherAccountsToRead) {
    TempDir dir("tarnix-texts");
    writeText(dir / "logs/tarnix/jobs.jsonl", "{\"left\":\"by an earlier version\"}\n");
    fs::permissions(dir / "logs/tarnix", fs::perms(0755));
    fs::permissions(dir / "logs/tarnix/jobs.jsonl", fs::perms(0644));
    fs::create_directories(dir / "shared");
    fs::permissions(dir / "shared", fs::perms(0755));

    const struct {
        const char* why;
        std::vector<std::string> options;
        fs::path log;
        mode_t folderMode;
    } cases[] = {
        {"the default log, left open", {}, dir / "logs/tarnix/jobs.jsonl", 0700},
        {"a log in a folder made for it", {"--log", (dir / "new/jobs.jsonl").string()}, dir / "new/jobs.jsonl", 0700},
        {"a log in a folder that was there", {"--log", (dir / "shared/jobs.jsonl").string()},
         dir / "shared/jobs.jsonl", 0755},
    };
    for (const auto& c : cases) {
        const uint16_t port = freePortPair();
        std::vector<std::string> arguments{"--state-dir", (dir / "state").string(), "--port", std::to_string(port),
                                           "--no-bonjour", "--no-cups"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Daemon daemon(dir, arguments, "run", {}, [] {
            ::umask(0);
            return true;
        });
        ASSERT_TRUE(daemon.waitForOutput("  Control:  ", 60s)) << c.why << daemon.output() << daemon.errors();
        const Bytes body = test::ippBody(test::ippRequest(0x000B, "ipp://localhost/ipp/print", "ann"));
        const Bytes request = test::httpPost("/ipp/print", "localhost", body, "Connection: close\r\n");
        test::exchangeOverLoopback(port, std::string(request.begin(), request.end()));
        ASSERT_TRUE(daemon.waitFor([&] { return readText(c.log).find("Get-Printer-Attributes") != std::string::npos; }))
            << c.why << daemon.errors();
        EXPECT_EQ(modeOf(c.log), 0600u) << c.why;
        EXPECT_EQ(modeOf(c.log.parent_path()), c.folderMode) << c.why;
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.exitStatus(), 0) << c.why;
    }
}

// What tarnixd says when it is given something it cannot use, or asked for its help or an example: each thing
// said once, where the person who started it looks, naming what was expected and what applies to clients on this
// computer; the help gives the defaults of both modes as the README does, and the example works without a desktop.
TEST(TarnixdUserTexts, RefusalsAndHelpSayEachThingOnceAndWhereItIsSeen) {
    TempDir dir("tarnix-texts");
    const std::string missing = (dir / "no-such.json").string();
    writeText(dir / "pools.json", R"({"pools": {"Office": ["laser", "inkjet"]}})");
    writeText(dir / "direct.json", R"({"direct": {"laser": 631}})");
    writeText(dir / "access.json", R"({"remoteAccess": {"ipps": "yes"}})");
    const std::string output = (dir / "tarnixd.log").string();
    const std::string missingLog = (dir / "missing.jsonl").string();
    const struct {
        const char* why;
        std::vector<std::string> arguments;
        int status;
        std::string says;  // on the stream below, as a part of it
        bool onErrors;
        std::string once = {};   // said exactly once on that stream
        std::string never = {};  // not said at all
    } cases[] = {
        {"a missing job log is named once", {"--report", "--log", missingLog}, 2,
         "tarnixd: " + missingLog + " does not exist\n", true, missingLog},
        {"--keep-days 0 is told as it works", {"--help"}, 0,
         "  --keep-days DAYS     Keep received documents this long (default: 30; 0 keeps only those whose\n"
         "                       save failed, until printed again); the job log keeps at least 30 days\n",
         false},
        {"the state folder's default in either mode", {"--help"}, 0, "; /var/lib/tarnix with --system)\n", false},
        {"the job log's default in either mode", {"--help"}, 0,
         ";\n                       /var/log/tarnix/jobs.jsonl with --system)\n", false},
        {"the example opens nothing, which needs a desktop", {"--example-config"}, 0,
         "{ \"name\": \"Tarnix Save to Folder\", \"folder\": \"~/Downloads/Tarnix\" }", false, "", "openWith"},
        {"a missing settings file is named once", {"--config", missing}, 2,
         "tarnixd: " + missing + " does not exist\n", true},
        {"a wrong guess at pools gets the shape", {"--config", (dir / "pools.json").string()}, 2,
         (dir / "pools.json").string() + ": pools has the wrong type: expected a list of pools, each a name and the "
         "CUPS queues it prints to, like [{\"name\": \"Office\", \"members\": [\"laser\", \"inkjet\"]}]", true},
        {"a direct entry gets the shape of its value", {"--config", (dir / "direct.json").string()}, 2,
         "direct, laser has the wrong type: expected an ipp, ipps, http or https address, like "
         "\"ipps://laser.local:631/ipp/print\"", true},
        {"a remoteAccess member gets its shape", {"--config", (dir / "access.json").string()}, 2,
         "remoteAccess, ipps has the wrong type: expected true or false, like true", true},
        {"a fatal error with --output is shown on the error output too", {"--output", output, "--config", missing},
         2, "tarnixd: " + missing + " does not exist\n", true},
        {"the password's help says where it does not apply", {"password", "--help"}, 0,
         "Clients on\nthis computer (loopback) are never asked for it, nor held to the rate limit", false},
        {"--quiet is described as it works", {"--help"}, 0,
         "  --quiet              Leave out the lines of requests, refused clients and queues not shared;\n"
         "                       documents (saved, sent, held, kept, canceled, refused) and errors still print\n",
         false},
        {"control lists its work, not an app's", {"--help"}, 0,
         "tarnixd control OP          Ask or tell the running service: release held jobs, history, settings\n", false},
        {"the agent says what starts it here", {"agent", "--help"}, 0,
         "`systemctl --user enable --now tarnix-agent.service`", false},
        {"an option before the operation is taken as one", {"control", "--state-dir", (dir / "none").string(), "hello"},
         2, "tarnixd: cannot reach Tarnix (" + (dir / "none/control.sock").string() + ")", true},
        {"control without an operation says so", {"control", "--state-dir", (dir / "none").string()}, 2,
         "tarnixd: control needs an operation\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Daemon daemon(dir, c.arguments, "texts");
        EXPECT_EQ(daemon.exitStatus(60s), c.status) << daemon.output() << daemon.errors();
        const std::string text = c.onErrors ? daemon.errors() : daemon.output();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        if (!c.once.empty()) {
            EXPECT_EQ(Daemon::occurrences(text, c.once), 1u) << text;
        }
        if (!c.never.empty()) {
            EXPECT_EQ(text.find(c.never), std::string::npos) << text;
        }
        // Said once: no path or lead repeated in one message.
        if (c.onErrors && c.status == 2) {
            EXPECT_EQ(Daemon::occurrences(text, "tarnixd: "), 1u) << text;
        }
    }
    // The file --output named has the error as well.
    EXPECT_NE(readText(output).find("tarnixd: " + missing + " does not exist\n"), std::string::npos)
        << readText(output);
}

// The console names each document as the job log does: a held job that is canceled with its format and size, the
// documents a combine saved by their jobs; a release of a job held nowhere is refused, not answered "released 0".
TEST(TarnixdUserTexts, ConsoleLinesNameTheDocumentsTheyConcern) {
    TempDir dir("tarnix-texts");
    const uint16_t port = freePortPair();
    const std::string state = (dir / "state").string();
    writeText(dir / "settings.json", R"({"version": 1, "printers": [)"
                                     R"({"name": "Desk", "path": "ipp/desk", "hold": true, "folder": ")" +
                                         (dir / "desk").string() + R"("},)"
                                     R"({"name": "Pile", "path": "ipp/pile", "combineMinutes": 60, "folder": ")" +
                                         (dir / "pile").string() + R"("}]})");
    Daemon daemon(dir, {"--state-dir", state, "--port", std::to_string(port), "--no-bonjour", "--no-cups", "--config",
                        (dir / "settings.json").string()});
    ASSERT_TRUE(daemon.waitForOutput("  Control:  ", 60s)) << daemon.output() << daemon.errors();
    const std::string pdf = readText(fs::path(TARNIX_FIXTURES) / "pdf/ghostscript.pdf");
    const auto print = [&](const std::string& path, const std::string& name) {
        const IPPMessage request = test::ippRequest(0x0002, "ipp://localhost/" + path, "anna",
                                                    test::pdfJobAttributes(name));
        const Bytes body = test::ippBody(request, Bytes(pdf.begin(), pdf.end()));
        const Bytes post = test::httpPost("/" + path, "localhost", body, "Connection: close\r\n");
        test::exchangeOverLoopback(port, std::string(post.begin(), post.end()));
    };
    const auto control = [&](std::vector<std::string> arguments, const std::string& tag) {
        arguments.insert(arguments.begin(), {"control", "--state-dir", state});
        Daemon call(dir, arguments, tag);
        const auto status = call.exitStatus(60s);
        return std::make_pair(status.value_or(-1), call.output());
    };
    const std::string described = "(application/pdf, " + std::to_string(pdf.size()) + " bytes, declared application/pdf)";

    // Job numbers start from the time: they are read from the lines that name them.
    const auto jobsIn = [&](const std::string& verb) {
        std::vector<std::string> jobs;
        const std::string output = daemon.output();
        const std::regex line(verb + " job ([0-9]+) ");
        for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
            jobs.push_back((*it)[1].str());
        }
        return jobs;
    };

    print("ipp/desk", "Held");
    ASSERT_TRUE(daemon.waitForOutput("held job ")) << daemon.output();
    const std::string held = jobsIn("held").at(0);
    EXPECT_TRUE(daemon.waitForOutput("held job " + held + " " + described)) << daemon.output();
    const auto [canceled, cancelAnswer] = control({"cancelHeld", "--job", held}, "cancel");
    EXPECT_EQ(canceled, 0) << cancelAnswer;
    EXPECT_TRUE(daemon.waitForOutput("canceled job " + held + " " + described)) << daemon.output();
    const auto [refused, refusal] = control({"release", "--job", held}, "release-one");
    EXPECT_EQ(refused, 1) << refusal;
    EXPECT_NE(refusal.find("Job " + held + " isn't held on a printer you can release."), std::string::npos)
        << refusal;

    print("ipp/pile", "First");
    print("ipp/pile", "Second");
    ASSERT_TRUE(daemon.waitFor([&] { return Daemon::occurrences(daemon.output(), "Kept to combine") == 2; }))
        << daemon.output();
    // Nothing is saved yet: each is logged as kept, with its format and size.
    const std::vector<std::string> kept = jobsIn("kept");
    ASSERT_EQ(kept.size(), 2u) << daemon.output();
    for (const std::string& job : kept) {
        EXPECT_TRUE(daemon.waitForOutput("kept job " + job + " " + described)) << daemon.output();
    }
    EXPECT_TRUE(jobsIn("saved").empty()) << daemon.output();
    const auto [released, releaseAnswer] = control({"release", "--printer", "ipp/pile"}, "release-pile");
    EXPECT_EQ(released, 0) << releaseAnswer;
    EXPECT_TRUE(daemon.waitForOutput("saved 2 combined documents (jobs " + kept[0] + ", " + kept[1] + ") to " +
                                     (dir / "pile").string()))
        << daemon.output();
    EXPECT_EQ(daemon.output().find("job 0 (?"), std::string::npos) << daemon.output();
    EXPECT_EQ(daemon.output().find("(?, 0 bytes, declared none)"), std::string::npos) << daemon.output();
    // The note on a document kept to combine says how it is released here.
    EXPECT_NE(daemon.output().find("saved as one PDF when released (tarnixd control release)"), std::string::npos)
        << daemon.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.exitStatus(60s), 0);
}

}  // namespace
}  // namespace tarnix
