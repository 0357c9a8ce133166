// The system service end to end: tarnixd --system started as root runs as an account of this test's own, a phone's
// job (ipptool) to a printer owned by a user the test makes reaches that user's folder through the outbox and the
// user's `tarnixd agent` with the agent's notes, a job the agent cannot save reads "Could not save" on the phone
// and is kept to be printed again, and a job printed while no agent runs waits in the outbox until one starts; an
// owner who turns on the service (a swapped staging folder, answers that are FIFOs or device links) fails only
// their own jobs. A service away for long, a combine the owner's session cannot save and a folder that fills
// part-way each end with every document saved once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "common/whole_files.h"
#include "conversion/pdf_merger.h"
#include "integration/ipptool_support.h"
#include "json/json.h"
#include "outbox/outbox.h"
#include "platform/process_runner.h"
#include "testkit/file_contents.h"
#include "testkit/peer_process.h"
#include "testkit/sample_pdf.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ipptool::kIpptool;

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

void printJob(const fs::path& work, const std::string& uri, const fs::path& file, const std::string& jobName) {
    const fs::path test = work / "print.test";
    std::ofstream(test) << testing_support::ipptool::printJobTest("$jobname");
    const CommandResult result = ProcessRunner().run(
        kIpptool, {"-T", "90", "-d", "jobname=" + jobName, "-f", file.string(), uri, test.string()}, 120);
    ASSERT_EQ(result.status, 0) << result.output;
}

// `attribute` of every finished job of the printer, one per line, as a phone asking Get-Jobs reads it.
std::string ofFinishedJobs(const fs::path& work, const std::string& uri, const std::string& attribute) {
    const fs::path test = work / ("get-jobs-" + attribute + ".test");
    std::ofstream(test) << "{\n NAME \"Get-Jobs\"\n OPERATION Get-Jobs\n GROUP operation-attributes-tag\n"
                           " ATTR charset attributes-charset utf-8\n ATTR language attributes-natural-language en\n"
                           " ATTR uri printer-uri $uri\n ATTR name requesting-user-name phone\n"
                           " ATTR keyword which-jobs completed\n"
                           " ATTR keyword requested-attributes job-id,"
                        << attribute << "\n STATUS successful-ok\n DISPLAY " << attribute << "\n}\n";
    return ProcessRunner().run(kIpptool, {"-t", "-T", "30", uri, test.string()}, 60).output;
}

std::string jobStateMessages(const fs::path& work, const std::string& uri) {
    return ofFinishedJobs(work, uri, "job-state-message");
}

std::string jobStates(const fs::path& work, const std::string& uri) { return ofFinishedJobs(work, uri, "job-state"); }

// The job log's document entry for a saved file of that name; absent until there is one.
std::optional<json::Value> documentEntry(const fs::path& log, const std::string& fileName) {
    std::istringstream lines(test::readText(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const json::Value entry = json::parse(line);
        if (entry.value("event", "") == "document" && entry.value("savedTo", "").ends_with("/" + fileName)) return entry;
    }
    return std::nullopt;
}

// The message of every failed entry of the job log, in order; empty when there is none.
std::vector<std::string> failures(const fs::path& log) {
    std::vector<std::string> messages;
    std::istringstream lines(test::readText(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const json::Value entry = json::parse(line);
        if (entry.value("event", "") == "error" && entry.value("status", "") == "failed") {
            messages.push_back(entry.value("message", ""));
        }
    }
    return messages;
}

// The names of the job folders in an outbox, staging or handed over.
std::vector<std::string> jobFolders(const fs::path& outbox) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(outbox, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with("job-")) names.push_back(it->path().filename().string());
    }
    return names;
}

// The names in a folder, sorted; empty when it is missing.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The notes the agent printed for the job that saved `file`, joined by blanks as the job log joins them: the
// lines after "... : saved -> FILE", each the time, three blanks and a note.
std::string agentNotes(test::PeerProcess& agent, const std::string& file) {
    bool found = false;
    std::string notes;
    while (const auto line = agent.nextLine(found ? 2s : 30s)) {
        if (!found) {
            found = line->ends_with(": saved -> " + file);
            continue;
        }
        const size_t blanks = line->find("   ");
        if (blanks == std::string::npos) break;
        notes += (notes.empty() ? "" : " ") + line->substr(blanks + 3);
    }
    return notes;
}

// A user of the test's own who owns the printers, its home, and a state folder for tarnixd --system, which runs as
// an account it makes for itself; both accounts are removed however the test ends.
class SystemOutbox : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the system service and a user of its own need root";
        ASSERT_TRUE(fs::exists(kIpptool));
        removeAccounts();
        accountsMade = true;
        fs::permissions(dir.path(), fs::perms(0755));
        fs::create_directories(home);
        ASSERT_EQ(ProcessRunner()
                      .run("/usr/sbin/useradd",
                           {"-M", "-N", "-g", "nogroup", "-d", home.string(), "-s", "/usr/sbin/nologin", user}, 30)
                      .status,
                  0);
        const passwd* owner = ::getpwnam(user.c_str());
        ASSERT_NE(owner, nullptr);
        uid = owner->pw_uid;
        gid = owner->pw_gid;
        ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
        fs::create_directories(dir / "docs");
        std::ofstream(dir / "docs" / "page.pdf", std::ios::binary) << stringOf(test::samplePDF({test::SamplePage{}}));
        fs::create_directories(state);
    }
    void TearDown() override {
        if (accountsMade) removeAccounts();
    }
    void removeAccounts() const {
        for (const std::string& command : {"userdel " + user, "userdel " + account, "groupdel " + account}) {
            ProcessRunner().run("/bin/sh", {"-c", command + " >/dev/null 2>&1"}, 30);
        }
    }

    // Starts the service with `printers` (a JSON list) owned by the user; the caller checks that it came up.
    std::unique_ptr<test::Tarnixd> start(const std::string& printers) {
        std::ofstream(state / "tarnix.json") << "{\"owner\": \"" << user << "\", \"printers\": " << printers << "}\n";
        port = test::freePortPair();
        auto daemon = std::make_unique<test::Tarnixd>(
            dir,
            std::vector<std::string>{"--system", "--state-dir", state.string(), "--log",
                                     (dir / "logs/jobs.jsonl").string(), "--port", std::to_string(port),
                                     "--no-bonjour", "--no-cups"},
            "system", environment);
        started = daemon->waitForOutput("  Keeping:  ", 90s);
        return daemon;
    }
    std::string uriOf(const std::string& path) const { return "ipp://127.0.0.1:" + std::to_string(port) + "/" + path; }
    // `tarnixd control` as root, an administrator of the service.
    CommandResult control(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "control");
        arguments.push_back("--state-dir");
        arguments.push_back(state.string());
        return ProcessRunner().run(TARNIXD_PATH, arguments, 90);
    }
    // Runs the agent once, as the owner logging in and out again; its output.
    std::string runAgentOnce() const {
        std::vector<std::string> once = agentCommand();
        once.push_back("--once");
        test::PeerProcess agent(once);
        const auto [status, output] = agent.finish(120s);
        EXPECT_EQ(status, 0) << output;
        return output;
    }
    std::vector<std::string> agentCommand() const {
        return {"setpriv", "--reuid=" + user, "--regid=nogroup", "--init-groups", "env", "-i", "PATH=/usr/bin:/bin",
                "HOME=" + home.string(), TARNIXD_PATH, "agent", "--state-dir", state.string()};
    }

    const std::string pid = std::to_string(::getpid());
    const std::string user = "tarnixowner" + pid;
    const std::string account = "_txs" + pid;
    std::map<std::string, std::string> environment{{"TARNIX_SERVICE_ACCOUNT", account}};
    bool accountsMade = false;
    test::TempDir dir{"tarnix-system-outbox"};
    fs::path home = dir / "home";
    fs::path state = dir / "state";
    fs::path outbox = state / "outbox" / user;
    uid_t uid = 0;
    gid_t gid = 0;
    uint16_t port = 0;
    bool started = false;
};

TEST_F(SystemOutbox, APhonesJobReachesTheOwnersFolderThroughTheAgent) {
    // Scans asks for searchable text, which only the agent adds, so its note comes from the agent; Lost saves
    // into a folder the agent cannot make, since a file of the user's lies in its way.
    std::ofstream(home / "blocked") << "in the way";
    ASSERT_EQ(::chown((home / "blocked").c_str(), uid, gid), 0);
    const auto daemonHeld = start(
        "[{\"name\": \"Scans\", \"path\": \"ipp/scans\", \"folder\": \"~/Print\", \"fileName\": \"{job}\", "
        "\"searchable\": true}, {\"name\": \"Lost\", \"path\": \"ipp/lost\", \"folder\": \"~/blocked/inner\", "
        "\"fileName\": \"{job}\"}]");
    test::Tarnixd& daemon = *daemonHeld;
    ASSERT_TRUE(started) << daemon.output() << daemon.errors();
    EXPECT_NE(daemon.output().find("Running as " + account + " (uid "), std::string::npos) << daemon.output();
    ASSERT_TRUE(fs::is_directory(outbox)) << daemon.output();
    const std::vector<std::string> agentCommand = this->agentCommand();
    const std::string uri = uriOf("ipp/scans");
    {
        test::PeerProcess agent(agentCommand);
        ASSERT_TRUE(waitFor([&] { return fs::exists(outbox / ".agent"); })) << "the agent checks in";
        ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uri, dir / "docs" / "page.pdf", "Minutes.pdf"));
        ASSERT_TRUE(waitFor([&] { return fs::exists(home / "Print" / "Minutes.pdf"); })) << daemon.output();
        struct stat info{};
        ASSERT_EQ(::stat((home / "Print" / "Minutes.pdf").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, uid) << "saved by the user's own agent";
        // The service read the agent's result: the job log names the file in the user's folder, with the notes
        // the agent printed for the job.
        std::optional<json::Value> saved;
        ASSERT_TRUE(waitFor([&] {
            saved = documentEntry(dir / "logs" / "jobs.jsonl", "Minutes.pdf");
            return saved.has_value();
        })) << test::readText(dir / "logs" / "jobs.jsonl");
        EXPECT_EQ(saved->value("savedTo", ""), (home / "Print" / "Minutes.pdf").string());
        const std::string notes = agentNotes(agent, (home / "Print" / "Minutes.pdf").string());
        EXPECT_FALSE(notes.empty()) << "searchable text gives a note whether or not it could be added";
        EXPECT_EQ(saved->value("message", ""), notes);
        EXPECT_TRUE(waitFor([&] { return Outbox::waitingJobs(outbox) == 0; }));
        // The log names the job, its user and the phone: the service's account and its group read it, nobody
        // else, and its folder (made for it) is closed the same way.
        struct stat log{}, logs{};
        ASSERT_EQ(::stat((dir / "logs" / "jobs.jsonl").c_str(), &log), 0);
        ASSERT_EQ(::stat((dir / "logs").c_str(), &logs), 0);
        EXPECT_EQ(log.st_mode & 07777, 0640u);
        EXPECT_EQ(logs.st_mode & 07777, 0750u);

        // The agent cannot save: the phone reads that the document was not saved, and it stays in the outbox.
        const std::string lostURI = uriOf("ipp/lost");
        ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), lostURI, dir / "docs" / "page.pdf", "Lost.pdf"));
        const std::string expected = "Could not save: Could not save into " + (home / "blocked" / "inner").string() + ": ";
        std::string messages;
        EXPECT_TRUE(waitFor([&] {
            messages = jobStateMessages(dir.path(), lostURI);
            return messages.find(expected) != std::string::npos;
        })) << messages;
        // The unsaved document is kept to be printed again, and its job leaves the outbox once that is recorded.
        std::vector<std::string> failed;
        EXPECT_TRUE(waitFor([&] {
            failed = failures(dir / "logs" / "jobs.jsonl");
            return !failed.empty();
        }));
        EXPECT_TRUE(!failed.empty() && failed.back().find("kept as ") != std::string::npos)
            << testing::PrintToString(failed);
        EXPECT_TRUE(waitFor([&] { return jobFolders(outbox).empty(); }));
    }

    // No agent now: the job waits in the outbox, and the next agent finishes it.
    std::this_thread::sleep_for(100ms);
    fs::remove(outbox / ".agent");
    ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uri, dir / "docs" / "page.pdf", "Later.pdf"));
    ASSERT_TRUE(waitFor([&] {
        return test::readText(dir / "logs" / "jobs.jsonl").find("until their login agent (tarnixd agent) runs") !=
               std::string::npos;
    })) << test::readText(dir / "logs" / "jobs.jsonl");
    // Logged as kept, not saved: nothing is saved until the agent answers.
    EXPECT_NE(test::readText(dir / "logs" / "jobs.jsonl").find("\"status\":\"kept\""), std::string::npos)
        << test::readText(dir / "logs" / "jobs.jsonl");
    EXPECT_FALSE(fs::exists(home / "Print" / "Later.pdf"));
    std::vector<std::string> once = agentCommand;
    once.push_back("--once");
    test::PeerProcess agent(once);
    const auto [status, output] = agent.finish(60s);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(": saved -> " + (home / "Print" / "Later.pdf").string()), std::string::npos) << output;
    EXPECT_TRUE(fs::exists(home / "Print" / "Later.pdf"));
}

// A printer of the owner's saves into a folder outside the owner's home. Once settings are saved through the
// control channel the settings file is the service's alone (0640, its account's), so the agent learns the owner's
// printers from the list the service writes into the outbox, which names only that owner's printers.
TEST_F(SystemOutbox, AnOwnersFolderOutsideTheHomeWorksWhenTheSettingsAreTheServicesAlone) {
    const fs::path shared = dir / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), uid, gid), 0);
    const auto daemonHeld = start("[{\"name\": \"Shared\", \"path\": \"ipp/shared\", \"folder\": \"" + shared.string() +
                                  "\", \"fileName\": \"{job}\"}, {\"name\": \"Theirs\", \"path\": \"ipp/theirs\", "
                                  "\"owner\": \"root\", \"folder\": \"/root/secret-place\"}]");
    test::Tarnixd& daemon = *daemonHeld;
    ASSERT_TRUE(started) << daemon.output() << daemon.errors();
    const passwd* service = ::getpwnam(account.c_str());
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(::chown((state / "tarnix.json").c_str(), service->pw_uid, service->pw_gid), 0);
    ASSERT_EQ(::chmod((state / "tarnix.json").c_str(), 0640), 0);
    const std::string listed = test::readText(outbox / Outbox::printersName);
    EXPECT_NE(listed.find(shared.string()), std::string::npos) << listed;
    EXPECT_EQ(listed.find("secret-place"), std::string::npos) << "another owner's printer is not listed: " << listed;

    test::PeerProcess agent(agentCommand());
    ASSERT_TRUE(waitFor([&] { return fs::exists(outbox / ".agent"); })) << "the agent checks in";
    ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uriOf("ipp/shared"), dir / "docs" / "page.pdf", "Outside.pdf"));
    EXPECT_TRUE(waitFor([&] { return fs::exists(shared / "Outside.pdf"); }))
        << test::readText(dir / "logs" / "jobs.jsonl");
}

// The printer's owner turned hostile, with the owner's own file rights (this thread's file system ids): keeps the
// heartbeat fresh, so the service waits for answers, and does what `mode` says to every job the service makes.
class HostileOwner {
public:
    enum class Mode { none, swapStagingForLink, answerWithFIFO, answerWithDeviceLink };

    HostileOwner(fs::path outbox, fs::path decoy, uid_t uid, gid_t gid)
        : outbox_(std::move(outbox)), decoy_(std::move(decoy)) {
        thread_ = std::thread([this, uid, gid] { run(uid, gid); });
    }
    ~HostileOwner() {
        stop_ = true;
        thread_.join();
    }
    void set(Mode mode) { mode_ = mode; }
    bool watching() const { return watching_; }

private:
    void run(uid_t uid, gid_t gid) {
        ::setfsgid(gid);
        ::setfsuid(uid);
        const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (events < 0 || ::inotify_add_watch(events, outbox_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return;
        watching_ = true;
        auto beat = std::chrono::steady_clock::time_point{};
        alignas(inotify_event) char buffer[8192];
        while (!stop_) {
            if (std::chrono::steady_clock::now() - beat >= 1s) {
                const int heartbeat =
                    ::open((outbox_ / Outbox::heartbeatName).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
                if (heartbeat >= 0) {
                    ::futimens(heartbeat, nullptr);
                    ::close(heartbeat);
                }
                beat = std::chrono::steady_clock::now();
            }
            pollfd ready{events, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t got = ::read(events, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len > 0) act(event->name, event->mask);
            }
        }
        ::close(events);
    }

    void act(const std::string& name, uint32_t mask) {
        if (!name.starts_with("job-")) return;
        const fs::path entry = outbox_ / name;
        const bool staging = name.ends_with(".partial");
        switch (mode_.load()) {
            case Mode::swapStagingForLink:
                // Only the folder the service made: the link put in its place is created under the same name.
                if (staging && (mask & IN_CREATE) && (mask & IN_ISDIR) &&
                    ::rename(entry.c_str(), (outbox_ / ("moved-" + name)).c_str()) == 0) {
                    ::symlink(decoy_.c_str(), entry.c_str());
                }
                break;
            case Mode::answerWithFIFO:
                if (!staging && (mask & IN_MOVED_TO)) ::mkfifo((entry / Outbox::resultName).c_str(), 0666);
                break;
            case Mode::answerWithDeviceLink:
                if (!staging && (mask & IN_MOVED_TO)) ::symlink("/dev/zero", (entry / Outbox::resultName).c_str());
                break;
            case Mode::none:
                break;
        }
    }

    fs::path outbox_, decoy_;
    std::atomic<Mode> mode_{Mode::none};
    std::atomic<bool> stop_{false};
    std::atomic<bool> watching_{false};
    std::thread thread_;
};

TEST_F(SystemOutbox, AHostileOwnerFailsOnlyTheirOwnJobsAndTheServiceKeepsDelivering) {
    // Twelve pages saved as page images: the staging folder is being filled for a good while.
    std::vector<test::SamplePage> pages(12);
    std::ofstream(dir / "docs" / "twelve.pdf", std::ios::binary) << stringOf(test::samplePDF(pages));
    const auto daemonHeld = start(
        "[{\"name\": \"Drop\", \"path\": \"ipp/drop\", \"folder\": \"~/Print\", \"fileName\": \"{job}\", "
        "\"save\": \"images\"}]");
    test::Tarnixd& daemon = *daemonHeld;
    ASSERT_TRUE(started) << daemon.output() << daemon.errors();
    ASSERT_TRUE(fs::is_directory(outbox)) << daemon.output();
    // A folder the service's account may write, where a link from the owner would lead the service's saving.
    const passwd* service = ::getpwnam(account.c_str());
    ASSERT_NE(service, nullptr);
    const fs::path decoy = state / "decoy";
    fs::create_directories(decoy);
    ASSERT_EQ(::chown(decoy.c_str(), service->pw_uid, service->pw_gid), 0);

    const std::string uri = uriOf("ipp/drop");
    const struct {
        HostileOwner::Mode mode;
        std::string jobName;
        std::string failure;
    } cases[] = {
        {HostileOwner::Mode::swapStagingForLink, "Swapped.pdf", "Could not save: "},
        {HostileOwner::Mode::answerWithFIFO, "Fifo.pdf", "is not one Tarnix can read"},
        {HostileOwner::Mode::answerWithDeviceLink, "Device.pdf", "is not one Tarnix can read"},
    };
    {
        HostileOwner owner(outbox, decoy, uid, gid);
        ASSERT_TRUE(waitFor([&] { return owner.watching(); }, 10s));
        size_t failed = 0;
        for (const auto& c : cases) {
            owner.set(c.mode);
            ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uri, dir / "docs" / "twelve.pdf", c.jobName));
            // Each failure reaches the phone: the service neither waits on nor follows the answer. The twelve
            // pages are drawn each in a worker of its own, which on a loaded machine under the sanitizers can
            // take longer than a minute before the job reaches the outbox at all.
            std::string messages;
            EXPECT_TRUE(waitFor([&] {
                messages = jobStateMessages(dir.path(), uri);
                return test::Tarnixd::occurrences(messages, "Could not save: ") > failed;
            }, 240s)) << c.jobName << "\n" << messages << daemon.errors();
            failed += 1;
            EXPECT_NE(messages.find(c.failure), std::string::npos) << c.jobName << "\n" << messages;
        }
        owner.set(HostileOwner::Mode::none);
    }
    ASSERT_FALSE(daemon.exitStatus(0ms)) << daemon.errors();
    EXPECT_TRUE(fs::is_empty(decoy)) << "nothing written through the owner's link";
    for (const auto& entry : fs::directory_iterator(outbox)) {
        if (entry.path().filename().string().starts_with("moved-")) {
            EXPECT_TRUE(fs::is_empty(entry.path())) << "the job's own folder is emptied where the owner moved it";
        }
    }

    // The same printer delivers the next job to the owner's folder through the real agent.
    test::PeerProcess agent(agentCommand());
    ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uri, dir / "docs" / "page.pdf", "After.pdf"));
    const auto savedNames = [&] {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(home / "Print", error), end; !error && it != end; it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        return names;
    };
    EXPECT_TRUE(waitFor([&] {
        const std::vector<std::string> names = savedNames();
        return std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.starts_with("After"); });
    })) << test::readText(dir / "logs" / "jobs.jsonl") << daemon.errors();
    EXPECT_FALSE(daemon.exitStatus(0ms)) << daemon.errors();
}

// The service stops (twice) while a job is in the owner's outbox, with no agent about or while it waits for one
// whose heartbeat is fresh: each start brings the document back from the spool as handed over and asks the outbox
// how it ended, and the agent saves it once; no stop counts against it. A save the agent cannot make when it runs later (its folder is
// read-only) is reported by the service as a failed save, kept to be printed again.
TEST_F(SystemOutbox, AJobHandedOverBeforeAStopIsSavedOnceAndALateFailedSaveIsReported) {
    fs::create_directories(home / "Locked");
    ASSERT_EQ(::chown((home / "Locked").c_str(), uid, gid), 0);
    fs::permissions(home / "Locked", fs::perms(0555));
    // A maintenance round every second asks the printers how the jobs they handed over ended.
    environment["TARNIX_TEST_MAINTENANCE"] = "1 86400";
    const std::string printers =
        "[{\"name\": \"Scans\", \"path\": \"ipp/scans\", \"folder\": \"~/Print\", \"fileName\": \"{job}\"}, "
        "{\"name\": \"Locked\", \"path\": \"ipp/locked\", \"folder\": \"~/Locked\", \"fileName\": \"{job}\"}]";
    const fs::path log = dir / "logs" / "jobs.jsonl";
    std::vector<std::string> once = agentCommand();
    once.push_back("--once");
    const auto savedNames = [&] {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(home / "Print", error), end; !error && it != end; it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };

    for (const bool heartbeat : {false, true}) {
        const std::string name = heartbeat ? "Waiting.pdf" : "Phone print.pdf";
        SCOPED_TRACE(name);
        fs::remove(outbox / ".agent");
        {
            const auto daemon = start(printers);
            ASSERT_TRUE(started) << daemon->output() << daemon->errors();
            if (heartbeat) {
                // An agent that checks in but has not got round to the job.
                std::ofstream(outbox / ".agent") << "0\n";
            }
            ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uriOf("ipp/scans"), dir / "docs" / "page.pdf", name));
            ASSERT_TRUE(waitFor([&] { return Outbox::waitingJobs(outbox) == 1; }, 30s)) << daemon->output();
            daemon->signal(SIGTERM);
            ASSERT_TRUE(daemon->exitStatus(30s));
        }
        {
            // A second stop while the owner is still away: a stop is no death of the service, and the job handed
            // over is the agent's, so the document is never kept as interrupted beside the job the agent saves.
            const auto daemon = start(printers);
            ASSERT_TRUE(started) << daemon->output() << daemon->errors();
            ASSERT_TRUE(waitFor([&] {
                return test::readText(log).find("Delivering a document left in the spool") != std::string::npos;
            })) << test::readText(log);
            daemon->signal(SIGTERM);
            EXPECT_EQ(daemon->exitStatus(30s), 0);
            fs::remove(log);
        }
        {
            const auto daemon = start(printers);
            ASSERT_TRUE(started) << daemon->output() << daemon->errors();
            ASSERT_TRUE(waitFor([&] {
                return test::readText(log).find("Delivering a document left in the spool") != std::string::npos;
            })) << test::readText(log);
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(Outbox::waitingJobs(outbox), 1) << "handed over once";
            test::PeerProcess agent(once);
            const auto [status, output] = agent.finish(60s);
            EXPECT_EQ(status, 0) << output;
            // The service hears of the save, whether it was still waiting for the job or had handed it over.
            EXPECT_TRUE(waitFor([&] { return documentEntry(log, name).has_value(); })) << test::readText(log);
            EXPECT_TRUE(waitFor([&] { return Outbox::waitingJobs(outbox) == 0; }));
            EXPECT_EQ(test::readText(log).find("interrupted"), std::string::npos) << test::readText(log);
            daemon->signal(SIGTERM);
            ASSERT_TRUE(daemon->exitStatus(30s));
        }
        // The log of the next start begins afresh.
        fs::remove(log);
    }
    EXPECT_EQ(savedNames(), (std::vector<std::string>{"Phone print.pdf", "Waiting.pdf"})) << "each saved once";

    const auto daemon = start(printers);
    ASSERT_TRUE(started) << daemon->output() << daemon->errors();
    {
        // A restart in place while the service waits for an agent that checks in: the job is handed over at
        // once rather than cut short, and saved once.
        std::ofstream(outbox / ".agent") << "0\n";
        ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uriOf("ipp/scans"), dir / "docs" / "page.pdf", "Restart.pdf"));
        ASSERT_TRUE(waitFor([&] { return Outbox::waitingJobs(outbox) == 1; }, 30s)) << daemon->output();
        daemon->signal(SIGHUP);
        ASSERT_TRUE(daemon->waitFor([&] { return test::Tarnixd::occurrences(daemon->output(), "  Keeping:  ") == 2; },
                                    120s))
            << daemon->output();
        EXPECT_EQ(daemon->output().find("A delivery is still running"), std::string::npos) << daemon->output();
        test::PeerProcess agent(once);
        agent.finish(60s);
        EXPECT_TRUE(waitFor([&] { return documentEntry(log, "Restart.pdf").has_value(); })) << test::readText(log);
        EXPECT_TRUE(waitFor([&] { return Outbox::waitingJobs(outbox) == 0; }));
        EXPECT_EQ(savedNames(), (std::vector<std::string>{"Phone print.pdf", "Restart.pdf", "Waiting.pdf"}));
    }
    fs::remove(outbox / ".agent");
    ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uriOf("ipp/locked"), dir / "docs" / "page.pdf", "Locked.pdf"));
    // Whether the service still waits for an agent when this one runs or has handed the job over, the outcome is
    // the same.
    ASSERT_TRUE(waitFor([&] { return Outbox::waitingJobs(outbox) == 1; }, 30s)) << test::readText(log);
    test::PeerProcess agent(once);
    const auto [status, output] = agent.finish(60s);
    EXPECT_NE(output.find("Could not save into " + (home / "Locked").string()), std::string::npos) << output;
    // The failure reaches the printer's history and the phone, and the document is kept to be printed again.
    std::string failure;
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> failed = failures(log);
        if (!failed.empty()) failure = failed.back();
        return !failure.empty();
    })) << test::readText(log);
    EXPECT_NE(failure.find("Could not save into " + (home / "Locked").string()), std::string::npos) << failure;
    const size_t keptAt = failure.find("kept as ");
    ASSERT_NE(keptAt, std::string::npos) << failure;
    const std::string kept = failure.substr(keptAt + 8, failure.size() - keptAt - 9);
    EXPECT_EQ(json::parse(test::readText(kept + ".json")).value("deliveryFailed", false), true) << failure;
    EXPECT_NE(jobStateMessages(dir.path(), uriOf("ipp/locked")).find("Could not save: Could not save into "),
              std::string::npos);
    EXPECT_TRUE(waitFor([&] { return jobFolders(outbox).empty(); })) << "the failed job goes once it is recorded";
    for (const std::string& left : jobFolders(outbox)) {
        ADD_FAILURE() << left << " holds: " << testing::PrintToString(namesIn(outbox / left)) << "\n"
                      << test::readText(outbox / left / "result.json") << "\n"
                      << test::readText(log) << daemon->output() << daemon->errors();
    }
}

// The service is stopped for longer than an answer would once have been kept (the agent saves the job and looks
// at it again with the answer ten minutes old): the next start hears the answer and the job is saved once.
TEST_F(SystemOutbox, AServiceAwayLongerThanTheAgentKeptAnswersOnceSavesTheJobOnce) {
    environment["TARNIX_TEST_MAINTENANCE"] = "1 86400";
    const std::string printers =
        "[{\"name\": \"Scans\", \"path\": \"ipp/scans\", \"folder\": \"~/Print\", \"fileName\": \"{job}\"}]";
    const fs::path log = dir / "logs" / "jobs.jsonl";
    {
        const auto daemon = start(printers);
        ASSERT_TRUE(started) << daemon->output() << daemon->errors();
        ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uriOf("ipp/scans"), dir / "docs" / "page.pdf", "Aged.pdf"));
        ASSERT_TRUE(waitFor([&] { return Outbox::waitingJobs(outbox) == 1; }, 30s)) << daemon->output();
        daemon->signal(SIGTERM);
        ASSERT_TRUE(daemon->exitStatus(30s));
    }
    EXPECT_NE(runAgentOnce().find(": saved -> " + (home / "Print" / "Aged.pdf").string()), std::string::npos);
    const std::vector<std::string> jobs = jobFolders(outbox);
    ASSERT_EQ(jobs.size(), 1u);
    // Ten minutes on, as the agent sees it: twice the time it once kept an answer for.
    const fs::path result = outbox / jobs[0] / Outbox::resultName;
    const auto aged = std::chrono::file_clock::now() - 600s;
    fs::last_write_time(result, aged);
    runAgentOnce();
    ASSERT_TRUE(fs::exists(result)) << "the agent keeps an answer the service has not taken";

    fs::remove(log);
    const auto daemon = start(printers);
    ASSERT_TRUE(started) << daemon->output() << daemon->errors();
    EXPECT_TRUE(waitFor([&] { return documentEntry(log, "Aged.pdf").has_value(); })) << test::readText(log);
    EXPECT_TRUE(waitFor([&] { return jobFolders(outbox).empty(); })) << "taken once recorded";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(namesIn(home / "Print"), std::vector<std::string>{"Aged.pdf"}) << "saved once";
    EXPECT_TRUE(jobFolders(outbox).empty());
    EXPECT_TRUE(failures(log).empty()) << test::readText(log);
}

// A combining printer whose documents are released while the owner is logged out hands the combined PDF over.
// The owner's folder cannot be written: the late failure reaches the printer's state and history, the documents
// stay held, and a release with the owner logged in answers with the failure. Once the owner mends the folder
// the next release saves one combined PDF with each document once.
TEST_F(SystemOutbox, ACombineThatTheOwnersSessionCannotSaveIsReportedAndTheNextReleaseSavesIt) {
    fs::create_directories(home / "Locked");
    ASSERT_EQ(::chown((home / "Locked").c_str(), uid, gid), 0);
    fs::permissions(home / "Locked", fs::perms(0555));
    environment["TARNIX_TEST_MAINTENANCE"] = "1 86400";
    const fs::path log = dir / "logs" / "jobs.jsonl";
    const auto daemon = start(
        "[{\"name\": \"Combine\", \"path\": \"ipp/combine\", \"folder\": \"~/Locked\", \"fileName\": \"{job}\", "
        "\"combineMinutes\": 60}]");
    ASSERT_TRUE(started) << daemon->output() << daemon->errors();
    for (const char* name : {"Minutes.pdf", "Agenda.pdf"}) {
        ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uriOf("ipp/combine"), dir / "docs" / "page.pdf", name));
    }
    ASSERT_TRUE(waitFor([&] {
        return test::Tarnixd::occurrences(test::readText(log), "Kept to combine with the next ones") == 2;
    })) << test::readText(log);
    const auto warning = [&] {
        const CommandResult status = control({"status"});
        return status.output.find("Could not save what Combine was holding") != std::string::npos;
    };

    // Logged out: handed over, and held until the owner's session answers.
    const CommandResult handed = control({"release", "--printer", "ipp/combine"});
    EXPECT_EQ(handed.status, 0) << handed.output;
    ASSERT_TRUE(waitFor([&] { return Outbox::waitingJobs(outbox) == 1; }, 30s)) << test::readText(log);
    EXPECT_FALSE(warning());

    // The owner logs in; the session cannot save into the folder.
    EXPECT_NE(runAgentOnce().find("Could not save into " + (home / "Locked").string()), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return !failures(log).empty(); })) << test::readText(log);
    EXPECT_NE(failures(log).back().find("Could not save into " + (home / "Locked").string()), std::string::npos)
        << failures(log).back();
    EXPECT_TRUE(waitFor(warning)) << control({"status"}).output;
    EXPECT_TRUE(waitFor([&] { return jobFolders(outbox).empty(); })) << "the failed attempt goes once recorded";

    test::PeerProcess agent(agentCommand());
    ASSERT_TRUE(waitFor([&] { return Outbox::agentIsRunning(outbox, std::chrono::system_clock::now()); }));
    const CommandResult refused = control({"release", "--printer", "ipp/combine"});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("Could not save into " + (home / "Locked").string()), std::string::npos)
        << refused.output;
    EXPECT_TRUE(namesIn(home / "Locked").empty());

    fs::permissions(home / "Locked", fs::perms(0755));
    const CommandResult released = control({"release", "--printer", "ipp/combine"});
    EXPECT_EQ(released.status, 0) << released.output;
    const std::vector<std::string> saved = namesIn(home / "Locked");
    ASSERT_EQ(saved.size(), 1u) << "one combined PDF";
    EXPECT_EQ(PDFMerger::pageCount(readWholeFile(home / "Locked" / saved[0])), 2) << "each document once";
    EXPECT_TRUE(waitFor([&] { return !warning(); })) << control({"status"}).output;
    EXPECT_TRUE(waitFor([&] { return jobFolders(outbox).empty(); }));
}

// The owner's folder fills up part-way through a job of six pages (a small file system that takes three files):
// the agent takes back the pages it saved and says so, the failure is recorded with the document kept, and the
// outbox keeps nothing of it. Printed again once there is room, every page is saved exactly once.
TEST_F(SystemOutbox, AJobThatFillsTheOwnersFolderPartWayIsSavedWholeWhenPrintedAgain) {
    environment["TARNIX_TEST_MAINTENANCE"] = "1 86400";
    const fs::path log = dir / "logs" / "jobs.jsonl";
    const fs::path print = home / "Print";
    fs::create_directories(print);
    ASSERT_EQ(::chown(print.c_str(), uid, gid), 0);
    std::ofstream(dir / "docs" / "six.pdf", std::ios::binary) << stringOf(test::samplePDF(std::vector<test::SamplePage>(6)));
    // Three files and the folder itself.
    const std::string options = "nr_inodes=4,size=4m,mode=0755,uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid);
    ASSERT_EQ(ProcessRunner().run("/bin/mount", {"-t", "tmpfs", "-o", options, "tmpfs", print.string()}, 30).status, 0);
    struct Unmount {
        fs::path folder;
        bool mounted = true;
        void now() {
            if (mounted) ProcessRunner().run("/bin/umount", {"-l", folder.string()}, 30);
            mounted = false;
        }
        ~Unmount() { now(); }
    } unmount{print};

    const auto daemon = start(
        "[{\"name\": \"Pages\", \"path\": \"ipp/pages\", \"folder\": \"~/Print\", \"fileName\": \"{job}\", "
        "\"save\": \"images\", \"resolution\": 72}]");
    ASSERT_TRUE(started) << daemon->output() << daemon->errors();
    ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uriOf("ipp/pages"), dir / "docs" / "six.pdf", "Pages.pdf"));
    ASSERT_TRUE(waitFor([&] { return Outbox::waitingJobs(outbox) == 1; }, 240s)) << test::readText(log);

    const std::string output = runAgentOnce();
    EXPECT_NE(output.find("No space left on device"), std::string::npos) << output;
    EXPECT_NE(output.find("3 of its 6 files had been saved and were removed again"), std::string::npos) << output;
    ASSERT_TRUE(waitFor([&] { return !failures(log).empty(); })) << test::readText(log);
    const std::string failure = failures(log).back();
    EXPECT_NE(failure.find("3 of its 6 files had been saved"), std::string::npos) << failure;
    EXPECT_NE(failure.find("kept as "), std::string::npos) << failure;
    EXPECT_TRUE(namesIn(print).empty()) << "nothing of the job stays in the folder";
    EXPECT_TRUE(waitFor([&] { return jobFolders(outbox).empty(); })) << "nothing of it stays in the outbox";

    // Room again; the owner prints the kept document again.
    unmount.now();
    std::string id;
    ASSERT_TRUE(waitFor([&] {
        const CommandResult listed = control({"history", "--query", "Pages"});
        if (const auto at = listed.output.find("\"id\" : \""); at != std::string::npos) {
            id = listed.output.substr(at + 8, listed.output.find('"', at + 8) - at - 8);
        }
        return !id.empty();
    })) << control({"history"}).output;
    const CommandResult again = control({"reprint", "--item", id});
    ASSERT_EQ(again.status, 0) << again.output;
    ASSERT_TRUE(waitFor([&] { return Outbox::waitingJobs(outbox) == 1; }, 240s)) << test::readText(log);
    runAgentOnce();
    EXPECT_TRUE(waitFor([&] { return jobFolders(outbox).empty(); })) << test::readText(log);
    const std::vector<std::string> saved = namesIn(print);
    EXPECT_EQ(saved.size(), 6u) << testing::PrintToString(saved);
    for (const std::string& name : saved) {
        EXPECT_EQ(name.find(" ("), std::string::npos) << "a page saved twice: " << name;
        EXPECT_TRUE(name.ends_with(".png")) << name;
    }
}

// What users do with a saved scan before the service has read the agent's answer (which may take half a minute,
// or as long as the service is down): rename it, file it away, annotate it, delete it. The real agent saves each
// job; the user then does one of those to each saved file while the service is frozen (SIGSTOP) and, in a second
// round, while it is stopped. Every save is recorded as saved, with the document's format and size on the console,
// the phone's job completes, nothing is kept to be printed again and every document is saved once. An answer the
// owner forged in the real job folder, naming a file of theirs of another size than the job's, is a failed save,
// kept to be printed again.
TEST_F(SystemOutbox, WhatTheUserDoesWithASavedFileBeforeTheAnswerIsReadLeavesItSaved) {
    environment["TARNIX_TEST_MAINTENANCE"] = "1 86400";
    const fs::path log = dir / "logs" / "jobs.jsonl";
    const fs::path print = home / "Print";
    const fs::path filed = home / "Filed";
    // One printer for each thing done to a saved file, so that their jobs are handed over side by side.
    const std::vector<std::string> kinds{"Renamed", "Filed", "Annotated", "Deleted", "Forged"};
    const auto pathOf = [](std::string kind) {
        std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
        return "ipp/" + kind;
    };
    std::string printers = "[";
    for (const std::string& kind : kinds) {
        printers += std::string(printers.size() > 1 ? ", " : "") + "{\"name\": \"" + kind + "\", \"path\": \"" +
                    pathOf(kind) + "\", \"folder\": \"~/Print\", \"fileName\": \"{job}\"}";
    }
    printers += "]";
    const std::string size = std::to_string(fs::file_size(dir / "docs" / "page.pdf"));
    const std::map<std::string, std::function<void(const fs::path&)>> userDoes{
        {"Renamed", [&](const fs::path& saved) { fs::rename(saved, print / ("Invoice " + saved.filename().string())); }},
        {"Filed", [&](const fs::path& saved) {
             fs::create_directories(filed);
             fs::rename(saved, filed / saved.filename());
         }},
        {"Annotated", [&](const fs::path& saved) { std::ofstream(saved, std::ios::app) << "% a note of the user's\n"; }},
        {"Deleted", [&](const fs::path& saved) { fs::remove(saved); }},
    };
    // Prints one job named "<kind> <round>.pdf" to each printer of `round` and waits until all are handed over.
    const auto printRound = [&](const std::string& round, const std::vector<std::string>& to, test::Tarnixd& daemon) {
        for (const std::string& kind : to) {
            ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uriOf(pathOf(kind)), dir / "docs" / "page.pdf",
                                             kind + " " + round + ".pdf"));
        }
        ASSERT_TRUE(waitFor([&] { return Outbox::waitingJobs(outbox) == static_cast<int64_t>(to.size()); }, 120s))
            << daemon.output();
    };
    const auto savedLines = [](const std::string& output) {
        std::vector<std::string> lines;
        std::istringstream text(output);
        for (std::string line; std::getline(text, line);) {
            if (line.find(" saved job ") != std::string::npos) lines.push_back(line);
        }
        return lines;
    };
    // Each job of the round recorded saved, with the document's format and size, and none failed.
    const auto recordedSaved = [&](const std::string& round, test::Tarnixd& daemon) {
        for (const auto& [kind, does] : userDoes) {
            const std::string name = kind + " " + round + ".pdf";
            EXPECT_TRUE(waitFor([&] { return documentEntry(log, name).has_value(); })) << name << "\n" << test::readText(log);
        }
        std::vector<std::string> lines;
        EXPECT_TRUE(daemon.waitFor([&] {
            lines = savedLines(daemon.output());
            return lines.size() >= userDoes.size();
        }))
            << daemon.output();
        for (const std::string& line : lines) {
            EXPECT_NE(line.find(" (application/pdf, " + size + " bytes, declared application/pdf) to " + print.string()),
                      std::string::npos)
                << line;
        }
    };

    // Frozen while the user works.
    {
        const auto daemon = start(printers);
        ASSERT_TRUE(started) << daemon->output() << daemon->errors();
        ASSERT_NO_FATAL_FAILURE(printRound("A", {"Renamed", "Filed", "Annotated", "Deleted"}, *daemon));
        daemon->signal(SIGSTOP);
        runAgentOnce();
        for (const auto& [kind, does] : userDoes) does(print / (kind + " A.pdf"));
        daemon->signal(SIGCONT);
        recordedSaved("A", *daemon);
        EXPECT_TRUE(waitFor([&] { return jobFolders(outbox).empty(); })) << "each answer taken once recorded";
        for (const auto& [kind, does] : userDoes) {
            const std::string states = jobStates(dir.path(), uriOf(pathOf(kind)));
            EXPECT_NE(states.find("completed"), std::string::npos) << kind << "\n" << states;
            EXPECT_EQ(states.find("aborted"), std::string::npos) << kind << "\n" << states;
        }
        daemon->signal(SIGTERM);
        ASSERT_TRUE(daemon->exitStatus(30s));
    }
    fs::remove(log);

    // Stopped while the agent saves and the user works; the owner forges one answer meanwhile.
    {
        const auto daemon = start(printers);
        ASSERT_TRUE(started) << daemon->output() << daemon->errors();
        ASSERT_NO_FATAL_FAILURE(printRound("B", kinds, *daemon));
        daemon->signal(SIGTERM);
        ASSERT_TRUE(daemon->exitStatus(30s));
    }
    std::string forgedJob;
    for (const std::string& folder : jobFolders(outbox)) {
        const auto ticket = Outbox::decode<Outbox::Ticket>(test::readText(outbox / folder / Outbox::ticketName));
        if (ticket.jobName == "Forged B.pdf") forgedJob = folder;
    }
    ASSERT_FALSE(forgedJob.empty());
    // As the owner, in the job folder handed over: the job's file gone, a file of the owner's own under its name
    // where it would be saved, and an answer naming that file with its own size.
    const std::string own = "notes of the owner";
    const fs::path forgedFile = print / "Forged B.pdf";
    const CommandResult forged = ProcessRunner().run(
        "/usr/bin/setpriv",
        {"--reuid=" + user, "--regid=nogroup", "--init-groups", "/bin/sh", "-c",
         "cd '" + (outbox / forgedJob).string() + "' && rm -f 'Forged B.pdf' && printf '%s' '" + own + "' > '" +
             forgedFile.string() + "' && printf '{\"files\": [\"" + forgedFile.string() + "\"], \"fileSizes\": [" +
             std::to_string(own.size()) + "], \"finishedAt\": \"2026-01-01T00:00:00Z\", \"notes\": []}' > result.json"},
        60);
    ASSERT_EQ(forged.status, 0) << forged.output;
    runAgentOnce();
    for (const auto& [kind, does] : userDoes) does(print / (kind + " B.pdf"));
    {
        const auto daemon = start(printers);
        ASSERT_TRUE(started) << daemon->output() << daemon->errors();
        recordedSaved("B", *daemon);
        std::vector<std::string> failed;
        EXPECT_TRUE(waitFor([&] {
            failed = failures(log);
            return !failed.empty();
        })) << test::readText(log);
        ASSERT_EQ(failed.size(), 1u) << testing::PrintToString(failed);
        EXPECT_NE(failed[0].find("names " + forgedFile.string() + " of " + std::to_string(own.size()) +
                                 " bytes where the job's Forged B.pdf has " + size),
                  std::string::npos)
            << failed[0];
        EXPECT_NE(failed[0].find("kept as "), std::string::npos) << failed[0];
        EXPECT_TRUE(waitFor([&] { return jobFolders(outbox).empty(); })) << "each answer taken once recorded";
        for (const auto& [kind, does] : userDoes) {
            EXPECT_EQ(jobStates(dir.path(), uriOf(pathOf(kind))).find("aborted"), std::string::npos) << kind;
        }
        EXPECT_NE(jobStates(dir.path(), uriOf(pathOf("Forged"))).find("aborted"), std::string::npos);
        // Nothing but the forged one is offered to print again.
        std::string history;
        EXPECT_TRUE(waitFor([&] {
            history = control({"history"}).output;
            return test::Tarnixd::occurrences(history, "\"failed\"") == 1;
        })) << history;
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->exitStatus(30s), 0);
    }
    // One copy of each saved document, as the user left it; the owner's own file untouched; nothing kept to be
    // printed again but the forged one.
    EXPECT_EQ(namesIn(print), (std::vector<std::string>{"Annotated A.pdf", "Annotated B.pdf", "Forged B.pdf",
                                                        "Invoice Renamed A.pdf", "Invoice Renamed B.pdf"}));
    EXPECT_EQ(namesIn(filed), (std::vector<std::string>{"Filed A.pdf", "Filed B.pdf"}));
    EXPECT_EQ(test::readText(forgedFile), own);
}

// The job log's entries, in order.
std::vector<json::Value> logEntries(const fs::path& log) {
    std::vector<json::Value> entries;
    std::istringstream lines(test::readText(log));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) entries.push_back(json::parse(line));
    }
    return entries;
}

// The owner cannot change the job the service hands over (its ticket and files), only read it and answer. An owner
// who, while the service is stopped, puts something else under a handed-over job's name with an answer naming
// files gets no save recorded at the next start: neither with a folder of their own nor with another job folder
// of the service's (its ticket swapped for the job's, the file the answer names made by the owner). Each document
// is kept as failed, to print again, with a message that says why.
TEST_F(SystemOutbox, AnAnswerIsTakenOnlyFromTheJobFolderTheServiceHandedOver) {
    environment["TARNIX_TEST_MAINTENANCE"] = "1,86400";
    const std::string printers =
        "[{\"name\": \"Scans\", \"path\": \"ipp/scans\", \"folder\": \"~/Print\", \"fileName\": \"{job}\"}]";
    const fs::path log = dir / "logs" / "jobs.jsonl";
    {
        const auto daemon = start(printers);
        ASSERT_TRUE(started) << daemon->output() << daemon->errors();
        for (const char* name : {"Swapped.pdf", "Own.pdf", "Donor.pdf"}) {
            ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uriOf("ipp/scans"), dir / "docs" / "page.pdf", name));
        }
        ASSERT_TRUE(waitFor([&] { return Outbox::waitingJobs(outbox) == 3; }, 60s)) << test::readText(log);
        daemon->signal(SIGTERM);
        ASSERT_TRUE(daemon->exitStatus(30s));
    }
    // Each job folder by the name of its job.
    std::map<std::string, std::string> folderOf;
    for (const std::string& folder : jobFolders(outbox)) {
        const auto ticket = Outbox::decode<Outbox::Ticket>(test::readText(outbox / folder / Outbox::ticketName));
        folderOf[ticket.jobName] = folder;
    }
    ASSERT_EQ(folderOf.size(), 3u);
    const std::string swapped = folderOf["Swapped.pdf"], own = folderOf["Own.pdf"], donor = folderOf["Donor.pdf"];

    // As the owner: the ticket and the saved file can be read, not changed.
    const auto asOwner = [&](const std::string& script) {
        return ProcessRunner().run("/usr/bin/setpriv", {"--reuid=" + user, "--regid=nogroup", "--init-groups", "/bin/sh", "-c",
                                               "cd '" + outbox.string() + "' && " + script},
                                   60);
    };
    const std::string ticketText = test::readText(outbox / own / Outbox::ticketName);
    EXPECT_EQ(asOwner("cat " + own + "/ticket.json >/dev/null && cat '" + own + "/Own.pdf' >/dev/null").status, 0);
    EXPECT_NE(asOwner("printf x >> " + own + "/ticket.json").status, 0);
    EXPECT_NE(asOwner("printf x >> '" + own + "/Own.pdf'").status, 0);
    EXPECT_EQ(test::readText(outbox / own / Outbox::ticketName), ticketText);

    // The forgeries, each with an answer that says saved.
    const auto answerNaming = [&](const std::string& files) {
        return "printf '{\"files\": [" + files + "], \"finishedAt\": \"2026-01-01T00:00:00Z\", \"notes\": []}' > ";
    };
    const std::string forgedFile = (home / "Print" / "Swapped.pdf").string();
    const CommandResult forged = asOwner(
        // Another job folder of the service's under the job's name, with the job's own ticket and a file of the
        // owner's where the answer says the job was saved.
        "mv " + swapped + " aside && mv " + donor + " " + swapped + " && rm -f '" + swapped + "/Donor.pdf' && mv -f aside/ticket.json " +
        swapped + "/ticket.json && " + answerNaming("\"" + forgedFile + "\"") + swapped + "/result.json && mkdir -p '" +
        (home / "Print").string() + "' && cp aside/Swapped.pdf '" + forgedFile + "' && " +
        // A folder of the owner's own under the other job's name, its answer naming nothing.
        "mv " + own + " own-aside && mkdir " + own + " && cp own-aside/ticket.json " + own + "/ && " + answerNaming("") +
        own + "/result.json");
    ASSERT_EQ(forged.status, 0) << forged.output;

    // The log of the next start begins afresh: the first logged each job as handed over.
    fs::remove(log);
    const auto daemon = start(printers);
    ASSERT_TRUE(started) << daemon->output() << daemon->errors();
    // Every document ends failed and kept; none is recorded saved.
    std::map<std::string, std::string> failed;
    ASSERT_TRUE(waitFor([&] {
        failed.clear();
        for (const json::Value& entry : logEntries(log)) {
            if (entry.value("event", "") == "error" && entry.value("status", "") == "failed") {
                failed[entry.value("jobName", "")] = entry.value("message", "");
            }
        }
        return failed.size() == 3;
    }, 90s)) << test::readText(log);
    for (const json::Value& entry : logEntries(log)) {
        EXPECT_NE(entry.value("status", ""), "saved") << entry.dump();
    }
    const std::string notTheJob = "is not the job folder Tarnix handed over";
    EXPECT_NE(failed["Swapped.pdf"].find(notTheJob), std::string::npos) << failed["Swapped.pdf"];
    EXPECT_NE(failed["Own.pdf"].find(notTheJob), std::string::npos) << failed["Own.pdf"];
    EXPECT_NE(failed["Donor.pdf"].find("is no longer in their outbox"), std::string::npos) << failed["Donor.pdf"];
    for (const auto& [job, message] : failed) EXPECT_NE(message.find("kept as "), std::string::npos) << job << ": " << message;
    EXPECT_NE(jobStateMessages(dir.path(), uriOf("ipp/scans")).find("Could not save: "), std::string::npos);
}

}  // namespace
}  // namespace tarnix
