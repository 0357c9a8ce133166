// The outbox between two accounts: this test, as root, plays the service; `tarnixd agent` runs as a user the
// test makes (and removes), through setpriv, the way the user's session would run it.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/describe.h"
#include "common/follow_up_error.h"
#include "common/whole_files.h"
#include "outbox/outbox.h"
#include "outbox/outbox_destination.h"
#include "testkit/peer_process.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The delivered file is compared with this text in full, and plantJob() records its length as the
// file size in the ticket.
const std::string kPDF = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";

// The job number doubles as the job name. With the "{job}" file name from printer() and the PDF
// format, document(42) therefore ends up as 42.pdf.
ReceivedDocument document(int32_t job) {
    return ReceivedDocument{.jobID = job,
                            .jobName = std::to_string(job),
                            .userName = "phone",
                            .format = "application/pdf",
                            .data = SharedBytes(bytesOf(kPDF)),
                            .receivedAt = Clock::now(),
                            .documentNumber = 1,
                            .printerName = "Scans"};
}

// Each test gets its own temporary directory, holding the user's home and the service's state
// directory with the outbox, and its own system account. The test process plays the service
// through destination(), or writes job folders by hand; the agent runs as a child process under
// the test account. The two meet only in the outbox.
class AgentSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "making a user and switching to it needs root";
        if (test::runTool("command -v useradd setpriv", test::ErrorOutput::discarded).status != 0) {
            GTEST_SKIP() << "no useradd or setpriv";
        }
        // The agent runs under another account and has to pass through this directory to reach
        // both its home and the outbox.
        fs::permissions(dir.path(), fs::perms(0755));
        fs::create_directories(home);
        // The home directory already exists, hence -M, and -N avoids creating a group for the
        // user. The nologin shell does not get in the way, because setpriv starts the agent
        // directly and not through a login.
        const auto made = test::runTool("useradd -M -N -g nogroup -d " + home.string() + " -s /usr/sbin/nologin " + user,
                                        test::ErrorOutput::merged);
        ASSERT_EQ(made.status, 0) << made.output;
        // Set only once useradd has succeeded, so TearDown() never deletes an account that this
        // test did not create.
        created = true;
        passwd* account = ::getpwnam(user.c_str());
        ASSERT_NE(account, nullptr);
        uid = account->pw_uid;
        // Root created the home, so it is handed to the user; otherwise the agent could not create
        // Print inside it.
        ASSERT_EQ(::chown(home.c_str(), uid, account->pw_gid), 0);
        fs::create_directories(dir / "state");
        fs::permissions(dir / "state", fs::perms(0755));
        outbox = Outbox::prepare(dir / "state" / "outbox", user);
    }
    // GoogleTest calls this even when SetUp() skipped or failed, which is why it depends on the
    // flag and not on the user name.
    void TearDown() override {
        if (created) test::runTool("userdel " + user, test::ErrorOutput::discarded);
    }

    VirtualPrinterSpec printer(const std::string& folder) const {
        VirtualPrinterSpec entry;
        entry.name = "Scans";
        entry.owner = user;
        entry.folder = folder;
        entry.fileName = "{job}";
        return entry;
    }
    // The first-contact limit is a parameter so that a test without an agent can give up early,
    // with 0.3 in place of 3. The overall wait of 20 applies once an agent has answered.
    OutboxDestination destination(const std::string& folder, double firstContact = 3) const {
        return OutboxDestination({.outbox = outbox,
                                  .owner = user,
                                  .printer = printer(folder),
                                  .renderer = nullptr,
                                  .wait = 20,
                                  .firstContact = firstContact,
                                  .pollInterval = 0.05});
    }
    // The agent command line, run as the test user with a clean environment.
    std::vector<std::string> agentCommand(bool once) const {
        // setpriv changes user and group and then runs env, whose -i drops root's environment. The
        // agent sees only the PATH and HOME given here, so "~" cannot lead to root's home.
        std::vector<std::string> command{"setpriv", "--reuid=" + user, "--regid=nogroup", "--init-groups",
                                         "env",     "-i",              "PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                         TARNIXD_PATH, "agent",        "--state-dir",     (dir / "state").string()};
        // With --once the agent works through what is waiting and exits, which runAgentOnce()
        // relies on; without it the agent keeps watching until it is signalled.
        if (once) command.push_back("--once");
        return command;
    }
    // A job folder a taken-over service account could have written: the one file and a ticket naming it.
    fs::path jobFolder(int number) const { return outbox / ("job-" + std::to_string(number) + "-1-AAAAAAAA"); }
    // Callers create the job folder and its files first; this adds only the ticket. The recorded
    // size is that of kPDF, whatever the caller put into the file.
    void plantJob(int number, const std::string& file, const std::string& folder) const {
        const Outbox::Ticket ticket{.createdAt = Clock::now(), .files = {file}, .fileSizes = {kPDF.size()},
                                    .jobID = number, .jobName = "x", .printer = printer(folder), .version = 1};
        writeWholeFile(jobFolder(number) / "ticket.json", Outbox::encode(ticket.toJSON()));
    }
    // This works for planted jobs, whose folder stays in place with the result. After a completed
    // deliver() the service has removed the folder, so there is nothing left to read.
    Outbox::Result resultOf(int number) const {
        return Outbox::decode<Outbox::Result>(readText(jobFolder(number) / "result.json"));
    }
    std::pair<int, std::string> runAgentOnce() const {
        test::PeerProcess agent(agentCommand(true));
        return agent.finish(30s);
    }
    std::string readText(const fs::path& path) const {
        const Bytes bytes = readWholeFile(path);
        return std::string(bytes.begin(), bytes.end());
    }

    test::TempDir dir{"tarnix-session"};
    std::string user = "tarnixtest" + std::to_string(::getpid());
    fs::path home = dir / "home";
    fs::path outbox;
    uid_t uid = 0;
    bool created = false;
};

TEST_F(AgentSessionTest, AJobWaitsInTheOutboxUntilTheAgentStartsAndThenReachesTheUsersFolder) {
    // No agent is running yet, so deliver() returns without files and without throwing. The job
    // stays in the outbox, and the last note tells why nothing was saved.
    const Delivery waiting = destination("~/Print", 0.3).deliver(document(42));
    EXPECT_TRUE(waiting.files.empty());
    EXPECT_EQ(waiting.notes.back(), "No agent for " + user + " answered (no check-in found).");

    const auto [status, output] = runAgentOnce();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Tarnix agent for " + user + ", watching " + outbox.string()), std::string::npos) << output;
    EXPECT_NE(output.find(": saved -> " + (home / "Print" / "42.pdf").string()), std::string::npos) << output;
    const fs::path saved = home / "Print" / "42.pdf";
    EXPECT_EQ(readText(saved), kPDF);
    struct stat info{};
    ASSERT_EQ(::stat(saved.c_str(), &info), 0);
    // The service side of this test runs as root, so the owner shows that the agent, and not the
    // service, created the file.
    EXPECT_EQ(info.st_uid, uid) << "the user's own file";
    EXPECT_EQ(Outbox::waitingJobs(outbox), 0) << "finished: the job has its result";
}

// The agent ends on a hang-up as on a termination or an interrupt, so that one started from a terminal does not
// outlive it: with status 0, its lock let go (each next agent for the user starts and is not turned away).
TEST_F(AgentSessionTest, AnAgentEndsOnAHangUpAsOnATermination) {
    // Every round starts a fresh agent for the same user, so a lock left behind by the previous
    // one would keep the next from reporting that it is watching.
    for (const int signal : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        test::PeerProcess agent(agentCommand(false));
        bool watching = false;
        // The signal is sent only after the agent says it is watching. Sent earlier, it could
        // strike while the process is still starting and end it by the signal's default action,
        // not with status 0.
        while (const auto line = agent.nextLine(60s)) {
            watching = line->starts_with("Tarnix agent for " + user + ", watching ");
            if (watching) break;
        }
        ASSERT_TRUE(watching) << "the agent runs";
        ASSERT_EQ(::kill(agent.pid(), signal), 0);
        EXPECT_EQ(agent.waitForExit(60s), 0);
    }
}

TEST_F(AgentSessionTest, ARunningAgentAnswersTheWaitingServiceAndASecondAgentStepsAside) {
    test::PeerProcess agent(agentCommand(false));
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(agent.nextLine(20s)) << "the agent starts";
    // The check-in file is awaited before delivering, so that the agent's start-up time does not
    // eat into the first-contact limit of 3. The deadline stops the loop if the file never
    // appears.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(outbox / ".agent") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);

    const Delivery delivery = destination("~/Print").deliver(document(43));
    EXPECT_EQ(delivery.files, std::vector<fs::path>{home / "Print" / "43.pdf"});
    EXPECT_EQ(readText(home / "Print" / "43.pdf"), kPDF);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(outbox)) left.push_back(entry.path().filename().string());
    // deliver() has collected the result by now, so the check-in file of the agent still running
    // is all that remains.
    EXPECT_EQ(left, std::vector<std::string>{".agent"}) << "the service removed the finished job";

    // The first agent is still alive in this scope. The second reports that and exits with status
    // 0: stepping aside is not a failure.
    const auto [status, output] = runAgentOnce();
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("Another Tarnix agent is already running for " + user), std::string::npos) << output;

    // A save that fails keeps the document: no FollowUpError, so the printer says it could not save.
    fs::create_directories(home / "Print");
    // A regular file stands where the folder "blocked" would have to be, so creating
    // "blocked/inner" is bound to fail.
    writeWholeFile(home / "Print" / "blocked", std::string_view("x"));
    try {
        destination("~/Print/blocked/inner").deliver(document(44));
        ADD_FAILURE() << "no error";
    } catch (const FollowUpError& error) {
        ADD_FAILURE() << "a failed save must not read as saved: " << error.what();
    } catch (const OutboxError& error) {
        EXPECT_TRUE(describe(error).starts_with("Could not save into " + (home / "Print/blocked/inner").string()))
            << describe(error);
    }
}

TEST_F(AgentSessionTest, TheAgentRefusesTicketsThatReachOutsideTheJobFolderOrTheHome) {
    const fs::path secret = dir / "secret.pdf";
    writeWholeFile(secret, std::string_view("only for root to hand out"));
    // The file is readable by everyone, so a refusal has to come from the agent's own checks and
    // not from file permissions.
    fs::permissions(secret, fs::perms(0644));
    // This path lies outside the fixture's directory, and the process number in it keeps parallel
    // runs apart. It must not exist beforehand, because the test later checks that the agent did
    // not create it.
    const fs::path outside = fs::temp_directory_path() / ("tarnix-outside-" + std::to_string(::getpid()));

    const struct {
        std::string file;
        std::string folder;
        std::string error;
    } cases[] = {
        {"../../../secret.pdf", "~/Print", "is not a file of the job"},
        {"link.pdf", "~/Print", "Could not save into"},
        {"a.pdf", outside.string(), "outside your home folder"},
    };
    // Numbering restarts before the second loop and both loops increment before use, so case n is
    // matched with the result of job n. The first case, for example, uses job-1-1-AAAAAAAA.
    int number = 0;
    for (const auto& c : cases) {
        const fs::path job = jobFolder(++number);
        fs::create_directories(job);
        writeWholeFile(job / "a.pdf", std::string_view(kPDF));
        // Every job folder gets the link, but only the second ticket names it. Its name looks
        // harmless; what gives it away is that it is a link to a file outside the job.
        fs::create_symlink(secret, job / "link.pdf");
        plantJob(number, c.file, c.folder);
    }
    // One run handles all three jobs. A refused ticket is recorded in that job's result and
    // neither stops the later jobs nor changes the exit status.
    const auto [status, output] = runAgentOnce();
    EXPECT_EQ(status, 0) << output;
    number = 0;
    for (const auto& c : cases) {
        const auto result = resultOf(++number);
        EXPECT_TRUE(result.files.empty()) << c.file;
        ASSERT_TRUE(result.error) << c.file;
        EXPECT_NE(result.error->find(c.error), std::string::npos) << *result.error;
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(home / "Print" / "secret.pdf"));
    EXPECT_FALSE(fs::exists(home / "Print" / "link.pdf"));
    std::error_code ignored;
    // Normally there is nothing to remove. If the agent did create the folder, this keeps it from
    // staying behind, as it is not inside the fixture's directory.
    fs::remove_all(outside, ignored);
}

// Tickets from a service account that was taken over: names and folders that would let it plant files the
// user's session runs or trusts. None is written, and the result says why.
TEST_F(AgentSessionTest, TicketsNamingFilesOrFoldersTheSavingNeverMakesWriteNothing) {
    fs::create_directories(home / "Real");
    fs::create_directory_symlink(home / "Real", home / "linked");
    // Root made these entries. Giving them to the user means that a refusal below cannot simply be
    // a lack of write permission.
    ASSERT_EQ(test::runTool("chown -R " + user + " " + home.string(), test::ErrorOutput::merged).status, 0);
    // The first three cases fail on the file name, even where the folder is hidden too, so the
    // name is what gets reported. The others have an acceptable name and fail on the folder.
    // "~/Print/../.local/bin" leads to ~/.local/bin, and the message names the first hidden folder
    // on that way, .local.
    const struct {
        std::string file;
        std::string folder;
        std::string error;
    } cases[] = {
        {"authorized_keys", "~/.ssh", "which is not a file of the job"},
        {"x.desktop", "~/.config/autostart", "which is not a file of the job"},
        {".hidden.pdf", "~/Print", "which is not a file of the job"},
        {"a.pdf", "~/.config/autostart", (home / ".config").string() + " is a hidden folder"},
        {"a.pdf", "~/Print/../.local/bin", (home / ".local").string() + " is a hidden folder"},
        {"a.pdf", "~/linked/inner", (home / "linked").string() + " is a symbolic link"},
    };
    int number = 0;
    for (const auto& c : cases) {
        const fs::path job = jobFolder(++number);
        fs::create_directories(job);
        // The file really exists under the name the ticket gives, so "not a file of the job" is a
        // verdict on the name and not on a missing file.
        writeWholeFile(job / c.file, std::string_view("ssh-ed25519 AAAA planted"));
        plantJob(number, c.file, c.folder);
    }
    const auto [status, output] = runAgentOnce();
    EXPECT_EQ(status, 0) << output;
    number = 0;
    for (const auto& c : cases) {
        const fs::path job = jobFolder(++number);
        const auto result = resultOf(number);
        EXPECT_TRUE(result.files.empty()) << c.file << " in " << c.folder;
        ASSERT_TRUE(result.error) << c.file << " in " << c.folder;
        EXPECT_NE(result.error->find(c.error), std::string::npos) << *result.error;
        EXPECT_TRUE(fs::exists(job / c.file)) << "left in the job folder";
    }
    // The refusal has to come before any folder is created, so not even the parents of the
    // requested folders may appear.
    EXPECT_FALSE(fs::exists(home / ".ssh"));
    EXPECT_FALSE(fs::exists(home / ".config"));
    EXPECT_FALSE(fs::exists(home / ".local" / "bin"));
    EXPECT_FALSE(fs::exists(home / "Print" / ".hidden.pdf"));
    // The link's target is checked as well: a folder "inner" created through the link would show
    // up here.
    EXPECT_TRUE(fs::is_empty(home / "Real"));
}

// An agent killed while it copies a large job leaves no file under the final name; the next agent clears its
// hidden leftover and saves the job under its own name, not a numbered one.
TEST_F(AgentSessionTest, AnAgentKilledDuringACopyLeavesNoPartialFileUnderTheFinalName) {
    const fs::path job = outbox / "job-7-1-AAAAAAAA";
    fs::create_directories(job);
    writeWholeFile(job / "Big.pdf", std::string_view(kPDF));
    // 2^30 bytes, 1 GiB, so that the copy lasts long enough to be interrupted. resize_file()
    // extends the short PDF with zero bytes, and the ticket carries the enlarged size.
    constexpr uintmax_t kBig = uintmax_t{1} << 30;
    fs::resize_file(job / "Big.pdf", kBig);
    const Outbox::Ticket ticket{.createdAt = Clock::now(), .files = {"Big.pdf"}, .fileSizes = {kBig}, .jobID = 7,
                                .jobName = "Big", .printer = printer("~/Print"), .version = 1};
    writeWholeFile(job / "ticket.json", Outbox::encode(ticket.toJSON()));

    // The error_code forms are needed because Print may not exist yet and entries can vanish while
    // the agent works. Either case ends the listing early and does not throw.
    const auto temporaries = [&] {
        std::vector<std::string> found;
        std::error_code error;
        for (fs::directory_iterator it(home / "Print", error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(".tarnix-agent-")) found.push_back(name);
        }
        return found;
    };
    {
        test::PeerProcess agent(agentCommand(false));
        ASSERT_TRUE(agent.started());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Waiting ends at the first sign of a copy, at a finished file or at the deadline. The
        // short sleep matters: a slower poll could miss the time in which the temporary file
        // exists.
        while (temporaries().empty() && !fs::exists(home / "Print" / "Big.pdf") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ::kill(agent.pid(), SIGKILL);
        // SIGKILL cannot be caught, so the agent had no chance to tidy up. The checks that follow
        // see exactly what an abrupt end leaves behind.
        agent.stop();
    }
    // On a fast disk the copy can finish before the kill arrives. There is then no interruption to
    // examine, so the test is skipped and does not fail.
    if (fs::exists(home / "Print" / "Big.pdf")) GTEST_SKIP() << "the copy ended before the agent could be stopped";
    EXPECT_EQ(temporaries().size(), 1u) << "the copy was under way";
    // Without a result the job still counts as waiting, which is what makes the next agent take it
    // up again.
    EXPECT_FALSE(fs::exists(job / "result.json"));

    // A gigabyte to copy: more time than the other runs get.
    test::PeerProcess rerun(agentCommand(true));
    const auto [status, output] = rerun.finish(600s);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(": saved -> " + (home / "Print" / "Big.pdf").string()), std::string::npos) << output;
    EXPECT_EQ(fs::file_size(home / "Print" / "Big.pdf"), kBig);
    // This numbered name would appear if the rerun found "Big.pdf" already taken, for instance by
    // a partial copy.
    EXPECT_FALSE(fs::exists(home / "Print" / "Big (2).pdf"));
    EXPECT_TRUE(temporaries().empty()) << "the leftover is cleared";
}

// An agent killed part-way through a job of 30 page images: the rerun saves the pages it had not moved, each
// page once, reports the job saved with all 30, and leaves nothing of it in the outbox.
TEST_F(AgentSessionTest, AnAgentKilledPartWayThroughAJobFinishesItOnTheRerunWithEveryPageOnce) {
    const fs::path job = outbox / "job-8-1-AAAAAAAA";
    fs::create_directories(job);
    std::vector<std::string> pages;
    for (int page = 1; page <= 30; ++page) {
        // The zero padding makes alphabetical order equal page order, as saved() sorts its names
        // and is compared with pages directly. Without it, "page 10.png" would sort before "page
        // 9.png".
        const std::string name = std::string("page ") + (page < 10 ? "0" : "") + std::to_string(page) + ".png";
        pages.push_back(name);
        writeWholeFile(job / name, std::string_view(name));
        // Large enough that the copies take a moment each.
        fs::resize_file(job / name, 8u << 20);
    }
    const Outbox::Ticket ticket{.createdAt = Clock::now(), .files = pages,
                                .fileSizes = std::vector<uint64_t>(pages.size(), uint64_t{8} << 20), .jobID = 8,
                                .jobName = "Pages", .printer = printer("~/Print"), .version = 1};
    writeWholeFile(job / "ticket.json", Outbox::encode(ticket.toJSON()));
    // Hidden names are left out, so a copy still in progress is not counted as a saved page.
    const auto saved = [&] {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(home / "Print", error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with(".")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    {
        test::PeerProcess agent(agentCommand(false));
        ASSERT_TRUE(agent.started());
        // The agent is killed once at least six pages have arrived, which leaves some pages moved
        // and others still in the job folder. The deadline ends the wait if that never happens.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (saved().size() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ::kill(agent.pid(), SIGKILL);
        agent.stop();
    }
    // Counted again after the kill, since more pages may have arrived since the loop ended. All 30
    // means there was nothing to interrupt; fewer than six means the deadline ran out.
    const size_t before = saved().size();
    if (before == pages.size()) GTEST_SKIP() << "the job ended before the agent could be stopped";
    ASSERT_GE(before, 6u);
    EXPECT_FALSE(fs::exists(job / "result.json"));

    test::PeerProcess rerun(agentCommand(true));
    const auto [status, output] = rerun.finish(300s);
    EXPECT_EQ(status, 0) << output;
    // Pages moved by the first agent are gone from the job folder. The rerun has to recognise them
    // as done and not complain that their files are missing.
    EXPECT_EQ(output.find("does not exist"), std::string::npos) << output;
    EXPECT_NE(output.find("job-8-1-AAAAAAAA: saved -> "), std::string::npos) << output;
    EXPECT_EQ(saved(), pages) << "each page once";
    const Outbox::Result result = resultOf(8);
    EXPECT_EQ(result.error, std::nullopt);
    // The result lists all 30 pages, including those the killed agent had saved before the rerun
    // started.
    EXPECT_EQ(result.files.size(), pages.size());
    for (const std::string& page : pages) EXPECT_FALSE(fs::exists(job / page)) << page;
}

// A scan that needs recognition, from a printer asking for searchable text: the agent adds the text layer to its
// own copy, which reaches the user's folder and reads back with pdftotext.
TEST_F(AgentSessionTest, AScanFromASearchablePrinterArrivesWithItsRecognisedWords) {
    const auto tools = test::runTool("command -v tesseract gs pdftoppm img2pdf pdftotext", test::ErrorOutput::discarded);
    if (tools.status != 0) GTEST_SKIP() << "needs tesseract, Ghostscript, poppler-utils and img2pdf";
    const fs::path work = dir / "scan";
    fs::create_directories(work);
    // One US Letter page, 612 by 792 points or 8.5 by 11 inches, with two lines of large plain
    // text that recognition can read reliably.
    std::ofstream(work / "page.ps") << "%!PS\n<< /PageSize [612 792] >> setpagedevice\n/Helvetica findfont 24 scalefont "
                                       "setfont\n72 700 moveto (Quarterly report shipping invoices) show\n"
                                       "72 650 moveto (customer warehouse delivered) show\nshowpage\n";
    const std::string q = "'";
    // The page becomes a PDF with real text, then a PNG, then a PDF around that picture, which
    // loses the text. Using 150 dpi both ways keeps the page size: 8.5 inches become 1275 pixels
    // and then 8.5 inches again. With -singlefile the picture is named scan.png, without a page
    // number, as the last command expects.
    for (const std::string& command :
         {"gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=" + q + (work / "page.pdf").string() + q +
              " " + q + (work / "page.ps").string() + q,
          "pdftoppm -r 150 -png -singlefile " + q + (work / "page.pdf").string() + q + " " + q + (work / "scan").string() + q,
          "img2pdf --imgsize 150dpi -o " + q + (work / "scan.pdf").string() + q + " " + q + (work / "scan.png").string() + q}) {
        const auto made = test::runTool(command, test::ErrorOutput::merged);
        ASSERT_EQ(made.status, 0) << command << "\n" << made.output;
    }
    const Bytes scan = readWholeFile(work / "scan.pdf");
    // The words must not be extractable beforehand; otherwise finding them in the saved file would
    // prove nothing about recognition.
    ASSERT_EQ(test::runTool("pdftotext '" + (work / "scan.pdf").string() + "' -", test::ErrorOutput::discarded)
                  .output.find("warehouse"),
              std::string::npos)
        << "the scan is a picture only";

    test::PeerProcess agent(agentCommand(false));
    ASSERT_TRUE(agent.started());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(outbox / ".agent") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);

    VirtualPrinterSpec entry = printer("~/Print");
    entry.searchable = true;
    // Built here and not through destination(), which fixes a plain printer and a wait of 20.
    // Recognition takes longer than a mere copy, so this wait is 240.
    OutboxDestination searchable({.outbox = outbox,
                                  .owner = user,
                                  .printer = entry,
                                  .renderer = nullptr,
                                  .wait = 240,
                                  .firstContact = 3,
                                  .pollInterval = 0.05});
    ReceivedDocument received = document(45);
    // The name replaces the "45" set by document(), so the "{job}" pattern yields Scan.pdf.
    received.jobName = "Scan";
    received.data = SharedBytes(Bytes(scan));
    const Delivery delivery = searchable.deliver(received);
    ASSERT_EQ(delivery.files, std::vector<fs::path>{home / "Print" / "Scan.pdf"});
    EXPECT_NE(std::find(delivery.notes.begin(), delivery.notes.end(), "Added searchable text to 1 page."),
              delivery.notes.end())
        << testing::PrintToString(delivery.notes);
    const std::string text =
        test::runTool("pdftotext '" + (home / "Print" / "Scan.pdf").string() + "' -", test::ErrorOutput::discarded).output;
    // Single words from both lines are looked for, not the whole text, because spacing and line
    // breaks in the recognised layer may differ from the page.
    for (const std::string word : {"Quarterly", "shipping", "warehouse", "delivered"}) {
        EXPECT_NE(text.find(word), std::string::npos) << word << " in: " << text;
    }
    struct stat info{};
    ASSERT_EQ(::stat((home / "Print" / "Scan.pdf").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, uid);
}

}  // namespace
}  // namespace tarnix
