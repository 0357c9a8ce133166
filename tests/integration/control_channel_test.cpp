// The control channel of the real tarnixd --system, asked by callers of three accounts: root (an administrator),
// the owner of one printer and someone who owns none. Each runs `tarnixd control` as itself. The service listens
// on every address, so it runs in a network namespace of the test's own; the control socket is a path and is
// reached from anywhere.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "integration/ipptool_support.h"
#include "platform/process_runner.h"
#include "testkit/network_namespace.h"
#include "testkit/sample_pdf.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ipptool::kIpptool;

// Inside a namespace of the test's own nobody else listens.
constexpr uint16_t kPort = 8631;

// ipptool printing `pdf` to `uri` from inside `ns`, the request written out as `request`.
CommandResult printIn(const test::NetworkNamespace& ns, const fs::path& pdf, const std::string& uri,
                      const fs::path& request) {
    // Only the network differs inside the namespace, so the paths of the PDF and the request still
    // hold there. With -T 60 ipptool gives up by itself on a printer that doesn't answer.
    return ProcessRunner().run("/usr/sbin/ip",
                               {"netns", "exec", ns.name(), kIpptool, "-T", "60", "-f", pdf.string(), uri, request.string()},
                               120);
}

// Names of the accounts one test run uses. They go into shell commands unquoted, so they must stay
// plain words.
struct Accounts {
    std::string owner;
    std::string stranger;
    std::string service;
    // Exit statuses are ignored, so this can run before the accounts exist and after only some of
    // them were made. The group comes last because groupdel refuses a group that is still some
    // user's primary group.
    void remove() const {
        for (const std::string& command :
             {"userdel " + owner, "userdel " + stranger, "userdel " + service, "groupdel " + service}) {
            ProcessRunner().run("/bin/sh", {"-c", command + " >/dev/null 2>&1"}, 30);
        }
    }
};

// Starts a system service with one held printer that belongs to the owner account, and lets tests
// call it through control() as any of the accounts. A skip or a failed assertion in SetUp still
// leads to TearDown, which therefore has to cope with a fixture that is only half set up.
class ControlChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the system service and accounts of its own need root";
        if (!ns_.ready()) GTEST_SKIP() << "network namespaces need root and iproute2";
        const std::string pid = std::to_string(::getpid());
        // The process number keeps runs at the same time apart: process 4242 gets txann4242,
        // txeve4242 and _txc4242.
        accounts_ = {"txann" + pid, "txeve" + pid, "_txc" + pid};
        // A run that was killed may have left accounts under the same process number, and useradd
        // fails on a name that exists.
        accounts_.remove();
        // The other accounts must be able to pass through this folder to reach the control socket
        // and the files the tests hand them.
        fs::permissions(dir_.path(), fs::perms(0755));
        for (const auto& user : {accounts_.owner, accounts_.stranger}) {
            // -N with -g nogroup makes no group per user, so removing these two users leaves
            // nothing behind. The nologin shell doesn't get in the way, since setpriv starts the
            // command without a shell.
            ASSERT_EQ(ProcessRunner()
                          .run("/usr/sbin/useradd",
                               {"-M", "-N", "-g", "nogroup", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", user}, 30)
                          .status,
                      0);
        }
        state_ = dir_ / "state";
        fs::create_directories(state_);
        // The settings must be complete before the service starts; the unnamed stream closes the
        // file at the end of this statement. "hold" is what keeps a printed job waiting for its
        // release, and "owner" ties the printer to the account made above.
        std::ofstream(state_ / "tarnix.json")
            << "{\"printers\": [{\"name\": \"Ann\", \"path\": \"ipp/ann\", \"owner\": \"" << accounts_.owner
            << "\", \"hold\": true, \"folder\": \"/tmp\"}]}\n";
        daemon_ = std::make_unique<test::Tarnixd>(
            dir_,
            std::vector<std::string>{"--system", "--state-dir", state_.string(), "--log",
                                     (dir_ / "logs/jobs.jsonl").string(), "--port", std::to_string(kPort),
                                     "--no-bonjour", "--no-cups"},
            "system", std::map<std::string, std::string>{{"TARNIX_SERVICE_ACCOUNT", accounts_.service}}, nullptr,
            ns_.fd());
        // The control line in the output is the sign that callers can connect; without this wait
        // the first command could come too early.
        ASSERT_TRUE(daemon_->waitForOutput("  Control:  ", 90s)) << daemon_->output() << daemon_->errors();
        // control() passes only the state folder, so the socket has to lie in that folder.
        ASSERT_NE(daemon_->output().find("  Control:  " + (state_ / "control.sock").string()), std::string::npos)
            << daemon_->output();
    }
    void TearDown() override {
        // The service stops before the accounts go, as userdel refuses a user who still has
        // running processes.
        daemon_.reset();
        // The owner's name is empty when SetUp skipped before naming the accounts; then there is
        // nothing to remove.
        if (!accounts_.owner.empty()) accounts_.remove();
    }

    // `tarnixd control ...` as `user` (root when empty): its exit status and what it printed.
    CommandResult control(const std::string& user, std::vector<std::string> arguments) {
        // For another account, `command` holds setpriv's options, then env, then tarnixd and its
        // arguments. For root it starts with tarnixd itself.
        std::vector<std::string> command;
        if (!user.empty()) {
            // --init-groups replaces root's supplementary groups with the account's own, and env
            // -i drops root's environment, so nothing of root's standing is left to the caller.
            command = {"--reuid=" + user, "--regid=nogroup", "--init-groups", "env", "-i", "PATH=/usr/bin:/bin",
                       "HOME=/nonexistent"};
        }
        command.push_back(TARNIXD_PATH);
        command.push_back("control");
        for (auto& argument : arguments) command.push_back(std::move(argument));
        command.push_back("--state-dir");
        command.push_back(state_.string());
        // The runner takes the program apart from its arguments, so the first element, tarnixd's
        // path, is left out of the list.
        if (user.empty()) return ProcessRunner().run(TARNIXD_PATH, {command.begin() + 1, command.end()}, 60);
        return ProcessRunner().run("/usr/bin/setpriv", command, 60);
    }

    // Members are destroyed in reverse order: the service, declared last, goes before the
    // namespace it runs in and the folder it writes to.
    test::TempDir dir_{"tarnix-control-channel"};
    test::NetworkNamespace ns_;
    Accounts accounts_;
    fs::path state_;
    std::unique_ptr<test::Tarnixd> daemon_;
};

TEST_F(ControlChannelTest, EachCallerGetsWhatItsAccountMaySee) {
    // Anyone may say hello; only root may change the settings.
    auto result = control(accounts_.stranger, {"hello"});
    ASSERT_EQ(result.status, 0) << result.output;
    // No argument or environment variable names the caller, so the name in the answer has to come
    // from the account the process runs under.
    EXPECT_NE(result.output.find("\"user\" : \"" + accounts_.stranger + "\""), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\"canChangeSettings\" : false"), std::string::npos);
    EXPECT_NE(control("", {"hello"}).output.find("\"canChangeSettings\" : true"), std::string::npos);

    // Settings anyone may read to send back.
    const fs::path sent = dir_ / "sent.json";
    std::ofstream(sent) << "{\"version\": 1, \"keepDocumentsDays\": 3}\n";
    fs::permissions(sent, fs::perms(0644));
    const std::string settings = "Only an administrator can see Tarnix's settings.";
    const std::string change = "Only an administrator can change Tarnix's settings.";
    const std::string history = "Only an administrator, or someone a printer saves for, can see the job history.";
    const std::string trust = "Only an administrator can trust a printer's certificate.";
    const std::string reach = "Only an administrator can see how Tarnix is reached from elsewhere.";
    const std::string deleting = "Only an administrator can delete the kept documents.";
    // Each row is one command, the account that runs it and the exact refusal it must get. Nothing
    // has been printed in this test, so the item named in the thumbnail and reprint rows doesn't
    // exist; the stranger must hear about the missing right, not about the missing document.
    const struct {
        bool owner;  // else the stranger
        std::vector<std::string> arguments;
        std::string refusal;
    } refused[] = {
        {false, {"jobs"}, "Only an administrator, or someone a printer saves for, can see jobs."},
        {false, {"getSettings"}, settings},
        {false, {"archive"}, "Only an administrator can see the kept documents."},
        {false, {"remoteAccess"}, reach},
        {false, {"history"}, history},
        {false, {"thumbnail", "--item", "ipp-ann/2025-01-01/a.pdf"}, history},
        {false, {"reprint", "--item", "ipp-ann/2025-01-01/a.pdf"}, history},
        {false, {"release"}, "Only an administrator, or someone a printer saves for, can release held jobs."},
        {false, {"setSettings", sent.string()}, change},
        {false, {"emptyArchive"}, deleting},
        {false, {"trustCertificate", "--address", "printer:631", "--fingerprint", std::string(64, 'A')}, trust},
        // An owner acts on her printer's work, not on the service.
        {true, {"setSettings", sent.string()}, change},
        {true, {"emptyArchive"}, deleting},
        {true, {"remoteAccess"}, reach},
        {true, {"trustCertificate", "--address", "printer:631", "--fingerprint", std::string(64, 'A')}, trust},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE((row.owner ? "owner " : "stranger ") + row.arguments.front());
        result = control(row.owner ? accounts_.owner : accounts_.stranger, row.arguments);
        EXPECT_EQ(result.status, 1) << result.output;
        // The closing quote is part of the search, so a longer message that merely begins with the
        // expected one fails.
        EXPECT_NE(result.output.find("\"error\" : \"" + row.refusal + "\""), std::string::npos) << result.output;
    }
    // Two rows above sent settings, one from each account. A file with the former settings would
    // show that one of them had been taken.
    EXPECT_FALSE(fs::exists(state_ / "tarnix.json.previous")) << "no refused change was saved";

    // The owner sees the jobs of her printer and the settings; the kept documents' folder is an administrator's.
    result = control(accounts_.owner, {"jobs"});
    EXPECT_EQ(result.status, 0) << result.output;
    result = control(accounts_.owner, {"getSettings"});
    EXPECT_EQ(result.status, 0) << result.output;
    // The kept documents are refused to the owner as well as to the stranger; only root's request
    // below succeeds.
    EXPECT_EQ(control(accounts_.owner, {"archive"}).status, 1);
    result = control("", {"archive"});
    EXPECT_EQ(result.status, 0) << result.output;

    // Printers are everyone's to list.
    result = control(accounts_.stranger, {"printers"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("\"path\" : \"ipp/ann\""), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\"owner\" : \"" + accounts_.owner + "\""), std::string::npos) << result.output;
}

// One job goes through the whole sequence: printed, seen as held by the owner, refused to the
// stranger for cancelling, then released by the owner. The order matters, because the release at
// the end also proves that the refused cancel changed nothing.
TEST_F(ControlChannelTest, AHeldJobIsReleasedByItsOwnerAndNotCanceledByAnyoneElse) {
    ASSERT_TRUE(fs::exists(kIpptool));
    const fs::path pdf = dir_ / "page.pdf";
    std::ofstream(pdf, std::ios::binary) << stringOf(test::samplePDF({test::SamplePage{}}));
    const fs::path request = dir_ / "print.test";
    std::ofstream(request) << testing_support::ipptool::printJobTest("Held", "phone", "application/pdf",
                                                                     "job-id OF-TYPE integer");
    const CommandResult printed = printIn(ns_, pdf, "ipp://127.0.0.1:" + std::to_string(kPort) + "/ipp/ann", request);
    ASSERT_EQ(printed.status, 0) << printed.output;

    auto result = control(accounts_.owner, {"jobs"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("\"state\" : \"pending-held\""), std::string::npos) << result.output;
    const auto at = result.output.find("\"id\" : ");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 7 characters long, so the number starts at `at + 7`. stoi stops at the
    // first character that is no digit: from "12," it reads 12.
    const std::string job = std::to_string(std::stoi(result.output.substr(at + 7)));

    result = control(accounts_.stranger, {"cancelHeld", "--job", job});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Only an administrator, or someone a printer saves for, can cancel held jobs."),
              std::string::npos)
        << result.output;

    result = control(accounts_.owner, {"release", "--printer", "ipp/ann"});
    ASSERT_EQ(result.status, 0) << result.output;
    // A count of 1 means the job was still held after the stranger's attempt.
    EXPECT_NE(result.output.find("\"released\" : 1"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

// The kept documents of a per-user service through `tarnixd control`: listed, pictured and printed again.
TEST(ControlChannelHistoryTest, KeptDocumentsAreListedPicturedAndPrintedAgain) {
    // Needs no accounts of its own: the service runs without --system, and service and callers
    // share the account of the test.
    ASSERT_TRUE(fs::exists(kIpptool));
    test::TempDir dir("tarnix-control-history");
    test::NetworkNamespace ns;
    if (!ns.ready()) GTEST_SKIP() << "network namespaces need root and iproute2";
    const fs::path pdf = dir / "page.pdf";
    std::ofstream(pdf, std::ios::binary) << stringOf(test::samplePDF({test::SamplePage{}}));
    const fs::path state = dir / "state";
    // Declared after the folder and the namespace, so it is destroyed, and the service with it,
    // before either of them goes.
    test::Tarnixd daemon(dir,
                         {"--state-dir", state.string(), "--log", (dir / "logs/jobs.jsonl").string(), "--port",
                          std::to_string(kPort), "--no-bonjour", "--no-cups", "--folder", (dir / "out").string()},
                         "run", {}, nullptr, ns.fd());
    ASSERT_TRUE(daemon.waitForOutput("  Control:  ", 90s)) << daemon.output() << daemon.errors();

    const fs::path request = dir / "print.test";
    std::ofstream(request) << testing_support::ipptool::printJobTest("Quarterly");
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(kPort) + "/ipp/print";
    const CommandResult printed = printIn(ns, pdf, uri, request);
    ASSERT_EQ(printed.status, 0) << printed.output;

    // Takes its arguments by value because it adds to them. It runs outside the namespace, which
    // works as the control socket is found by its path.
    auto control = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "control");
        arguments.push_back("--state-dir");
        arguments.push_back(state.string());
        return ProcessRunner().run(TARNIXD_PATH, arguments, 60);
    };
    std::string id;
    // The document may turn up in the history only after ipptool has its answer, so the list is
    // asked again, with up to 100 pauses of 200 ms, 20 seconds in all. The lower-case query must
    // find the title "Quarterly".
    for (int attempt = 0; attempt < 100 && id.empty(); ++attempt) {
        const auto listed = control({"history", "--query", "quarterly"});
        ASSERT_EQ(listed.status, 0) << listed.output;
        if (const auto at = listed.output.find("\"id\" : \""); at != std::string::npos) {
            // The searched text is 8 characters long and ends with the quote that opens the value.
            // With `at` 40 and the closing quote at 55, the id starts at 48 and has 55 - 40 - 8 =
            // 7 characters.
            id = listed.output.substr(at + 8, listed.output.find('"', at + 8) - at - 8);
        } else {
            std::this_thread::sleep_for(200ms);
        }
    }
    ASSERT_FALSE(id.empty()) << "the document was never kept";
    // Shows that the query really filters; otherwise the match above would prove little.
    EXPECT_EQ(control({"history", "--query", "nothing-like-it"}).output.find("\"id\""), std::string::npos);

    const auto picture = control({"thumbnail", "--item", id});
    ASSERT_EQ(picture.status, 0) << picture.output;
    // A PNG always begins with the same signature, so the first Base64 characters tell the format
    // without decoding the picture.
    EXPECT_NE(picture.output.find("\"thumbnail\" : \"iVBORw0KGgo"), std::string::npos) << "a PNG, in Base64";

    const auto again = control({"reprint", "--item", id});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find("\"jobID\" : "), std::string::npos) << again.output;
    // An item that climbs out of the kept documents with ".." gets the same answer as one that is
    // gone, even though the path may name a real file.
    const auto outside = control({"thumbnail", "--item", "../../etc/passwd"});
    EXPECT_EQ(outside.status, 1);
    EXPECT_NE(outside.output.find("That document is no longer kept."), std::string::npos) << outside.output;
}

}  // namespace
}  // namespace tarnix
