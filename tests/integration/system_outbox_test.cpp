// The system service end to end: tarnixd --system started as root runs as an account of this test's own, a phone's
// job (ipptool) to a printer owned by a user the test makes reaches that user's folder through the outbox and the
// user's `tarnixd agent` with the agent's notes, a job the agent cannot save reads "Could not save" on the phone
// and stays in the outbox, and a job printed while no agent runs waits in the outbox until one starts.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "delivery/sample_pdf.h"
#include "integration/ipptool_support.h"
#include "json/json.h"
#include "outbox/outbox.h"
#include "platform/process_runner.h"
#include "support/file_contents.h"
#include "support/peer_process.h"
#include "support/tarnixd_process.h"
#include "support/temp_dir.h"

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
    std::ofstream(test) << "{\n NAME \"Print-Job\"\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
                           " ATTR charset attributes-charset utf-8\n ATTR language attributes-natural-language en\n"
                           " ATTR uri printer-uri $uri\n ATTR name requesting-user-name phone\n"
                           " ATTR name job-name $jobname\n ATTR mimeMediaType document-format application/pdf\n"
                           " FILE $filename\n STATUS successful-ok\n}\n";
    const CommandResult result = ProcessRunner().run(
        kIpptool, {"-T", "90", "-d", "jobname=" + jobName, "-f", file.string(), uri, test.string()}, 120);
    ASSERT_EQ(result.status, 0) << result.output;
}

// The job-state-message of every finished job of the printer, one per line, as a phone asking Get-Jobs reads them.
std::string jobStateMessages(const fs::path& work, const std::string& uri) {
    const fs::path test = work / "get-jobs.test";
    std::ofstream(test) << "{\n NAME \"Get-Jobs\"\n OPERATION Get-Jobs\n GROUP operation-attributes-tag\n"
                           " ATTR charset attributes-charset utf-8\n ATTR language attributes-natural-language en\n"
                           " ATTR uri printer-uri $uri\n ATTR name requesting-user-name phone\n"
                           " ATTR keyword which-jobs completed\n"
                           " ATTR keyword requested-attributes job-id,job-state,job-state-message\n"
                           " STATUS successful-ok\n DISPLAY job-state-message\n}\n";
    return ProcessRunner().run(kIpptool, {"-t", "-T", "30", uri, test.string()}, 60).output;
}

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

TEST(SystemOutbox, APhonesJobReachesTheOwnersFolderThroughTheAgent) {
    if (::geteuid() != 0) GTEST_SKIP() << "the system service and a user of its own need root";
    ASSERT_TRUE(fs::exists(kIpptool));
    const std::string pid = std::to_string(::getpid());
    const std::string user = "tarnixowner" + pid;
    const std::string account = "_txs" + pid;
    const auto removeAccounts = [&] {
        for (const std::string& command : {"userdel " + user, "userdel " + account, "groupdel " + account}) {
            ProcessRunner().run("/bin/sh", {"-c", command + " >/dev/null 2>&1"}, 30);
        }
    };
    removeAccounts();
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{removeAccounts};

    test::TempDir dir("tarnix-system-outbox");
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path home = dir / "home";
    fs::create_directories(home);
    ASSERT_EQ(ProcessRunner()
                  .run("/usr/sbin/useradd", {"-M", "-N", "-g", "nogroup", "-d", home.string(), "-s", "/usr/sbin/nologin", user}, 30)
                  .status,
              0);
    const passwd* owner = ::getpwnam(user.c_str());
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(::chown(home.c_str(), owner->pw_uid, owner->pw_gid), 0);
    fs::create_directories(dir / "docs");
    std::ofstream(dir / "docs" / "page.pdf", std::ios::binary) << stringOf(test::samplePDF({test::SamplePage{}}));

    const fs::path state = dir / "state";
    fs::create_directories(state);
    // Scans asks for searchable text, which only the agent adds, so its note comes from the agent; Lost saves
    // into a folder the agent cannot make, since a file of the user's lies in its way.
    std::ofstream(state / "tarnix.json") << "{\"owner\": \"" << user
                                         << "\", \"printers\": [{\"name\": \"Scans\", \"path\": \"ipp/scans\", "
                                            "\"folder\": \"~/Print\", \"fileName\": \"{job}\", \"searchable\": true}, "
                                            "{\"name\": \"Lost\", \"path\": \"ipp/lost\", \"folder\": \"~/blocked/inner\", "
                                            "\"fileName\": \"{job}\"}]}\n";
    std::ofstream(home / "blocked") << "in the way";
    ASSERT_EQ(::chown((home / "blocked").c_str(), owner->pw_uid, owner->pw_gid), 0);
    const uint16_t port = test::freePortPair();
    test::Tarnixd daemon(dir,
                         {"--system", "--state-dir", state.string(), "--log", (dir / "logs").string(), "--port",
                          std::to_string(port), "--no-bonjour", "--no-cups"},
                         "system", {{"TARNIX_SERVICE_ACCOUNT", account}});
    ASSERT_TRUE(daemon.waitForOutput("  Keeping:  ", 90s)) << daemon.output() << daemon.errors();
    EXPECT_NE(daemon.output().find("Running as " + account + " (uid "), std::string::npos) << daemon.output();
    const fs::path outbox = state / "outbox" / user;
    ASSERT_TRUE(fs::is_directory(outbox)) << daemon.output();

    const std::vector<std::string> agentCommand{"setpriv", "--reuid=" + user, "--regid=nogroup", "--init-groups",
                                                "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                                TARNIXD_PATH, "agent", "--state-dir", state.string()};
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/scans";
    {
        test::PeerProcess agent(agentCommand);
        ASSERT_TRUE(waitFor([&] { return fs::exists(outbox / ".agent"); })) << "the agent checks in";
        ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uri, dir / "docs" / "page.pdf", "Minutes.pdf"));
        ASSERT_TRUE(waitFor([&] { return fs::exists(home / "Print" / "Minutes.pdf"); })) << daemon.output();
        struct stat info{};
        ASSERT_EQ(::stat((home / "Print" / "Minutes.pdf").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, owner->pw_uid) << "saved by the user's own agent";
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

        // The agent cannot save: the phone reads that the document was not saved, and it stays in the outbox.
        const std::string lostURI = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/lost";
        ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), lostURI, dir / "docs" / "page.pdf", "Lost.pdf"));
        const std::string expected = "Could not save: Could not save into " + (home / "blocked" / "inner").string() + ": ";
        std::string messages;
        EXPECT_TRUE(waitFor([&] {
            messages = jobStateMessages(dir.path(), lostURI);
            return messages.find(expected) != std::string::npos;
        })) << messages;
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(outbox)) kept = kept || fs::exists(entry.path() / "Lost.pdf");
        EXPECT_TRUE(kept) << "the unsaved document stays in its job folder";
    }

    // No agent now: the job waits in the outbox, and the next agent finishes it.
    std::this_thread::sleep_for(100ms);
    fs::remove(outbox / ".agent");
    ASSERT_NO_FATAL_FAILURE(printJob(dir.path(), uri, dir / "docs" / "page.pdf", "Later.pdf"));
    ASSERT_TRUE(waitFor([&] {
        return test::readText(dir / "logs" / "jobs.jsonl").find("until Tarnix is open in their login session") !=
               std::string::npos;
    })) << test::readText(dir / "logs" / "jobs.jsonl");
    EXPECT_FALSE(fs::exists(home / "Print" / "Later.pdf"));
    std::vector<std::string> once = agentCommand;
    once.push_back("--once");
    test::PeerProcess agent(once);
    const auto [status, output] = agent.finish(60s);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(": saved -> " + (home / "Print" / "Later.pdf").string()), std::string::npos) << output;
    EXPECT_TRUE(fs::exists(home / "Print" / "Later.pdf"));
}

}  // namespace
}  // namespace tarnix
