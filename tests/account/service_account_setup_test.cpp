// Making and repairing the service account: with the real shadow tools on accounts the test makes and removes,
// and with a runner that refuses changes, for the rule that only the service's own record is ever deleted.
#include "account/service_account_setup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/process_runner.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

// Names unique to this run; removed whatever the test did.
class TestAccount {
public:
    // The name joins the tag and the process ID: tag "a" in process 4321 gives "_txa4321".
    // Removing before the test as well as after it clears an account left by an earlier run that
    // had the same process ID, which would make useradd fail.
    explicit TestAccount(const std::string& tag) : name_("_tx" + tag + std::to_string(::getpid())) { remove(); }
    ~TestAccount() { remove(); }
    const std::string& name() const { return name_; }

private:
    // The user has to go first, because groupdel refuses a group that is still some user's primary
    // group. Both statuses are ignored: the tools fail when there is nothing to remove, which is
    // the usual case in the constructor.
    void remove() const {
        test::runTool("userdel " + name_, test::ErrorOutput::discarded);
        test::runTool("groupdel " + name_, test::ErrorOutput::discarded);
    }
    std::string name_;
};

// True means the test has to be skipped. The user ID is checked first, so an ordinary user's run
// starts no shell to look for useradd.
bool needsRoot() { return ::geteuid() != 0 || test::runTool("command -v useradd", test::ErrorOutput::discarded).status != 0; }

// Returns the second field of the account's shadow line, since the passwd entry holds only a
// placeholder there. Without a matching line, or when the file cannot be opened, the result is
// "(none)", which does not start with "!" and so fails the locked-password check.
std::string shadowPassword(const std::string& name) {
    std::ifstream in("/etc/shadow");
    for (std::string line; std::getline(in, line);) {
        // The colon in the prefix keeps "_txa1" from matching "_txa12". For "_txa1" and the line
        // "_txa1:!:19000::::::" the field starts at 6 and the next colon is at 7, so one
        // character, "!", is returned.
        if (line.starts_with(name + ":")) return line.substr(name.size() + 1, line.find(':', name.size() + 1) - name.size() - 1);
    }
    return "(none)";
}

// Runs the real tools and notes which ones ran.
class RecordingRunner final : public CommandRunner {
public:
    std::vector<std::string> calls;
    CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                      double timeout) override {
        // Noted before the tool runs, so a failing tool is listed too. Only the file name is kept,
        // which makes the expected lists independent of the directory a tool is in.
        calls.push_back(fs::path(executable).filename().string());
        return ProcessRunner().run(executable, arguments, timeout);
    }
};

TEST(ServiceAccountSetup, MakesTheGroupAndTheUserOnceAndRepairsAChangedUser) {
    if (needsRoot()) GTEST_SKIP() << "needs root and the shadow tools";
    TestAccount account("a");
    auto runner = std::make_shared<RecordingRunner>();
    ServiceAccountSetup setup(account.name(), runner);

    const auto made = setup.ensure();
    ASSERT_EQ(made.size(), 2u);
    // Both pointers lead into the C library's static storage, which a later lookup may overwrite.
    // What is needed from them is therefore read before ensure() runs again.
    const passwd* user = ::getpwnam(account.name().c_str());
    const group* group = ::getgrnam(account.name().c_str());
    ASSERT_NE(user, nullptr);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(made[0], "made the " + account.name() + " group (ID " + std::to_string(group->gr_gid) + ")");
    EXPECT_EQ(made[1], "made the " + account.name() + " user (ID " + std::to_string(user->pw_uid) + ")");
    EXPECT_EQ(user->pw_gid, group->gr_gid);
    EXPECT_EQ(std::string(user->pw_gecos), "Tarnix");
    EXPECT_EQ(std::string(user->pw_dir), "/nonexistent");
    EXPECT_EQ(std::string(user->pw_shell), "/usr/sbin/nologin");
    EXPECT_LT(user->pw_uid, 1000u) << "a system account";
    EXPECT_TRUE(shadowPassword(account.name()).starts_with("!")) << "a locked password";
    EXPECT_FALSE(fs::exists("/nonexistent"));

    // The group has to exist before the user that takes it as its primary group.
    EXPECT_EQ(runner->calls, (std::vector<std::string>{"groupadd", "useradd"}));

    // A complete account is left as it is, no tool runs, and the one line still says it was looked after.
    const std::string repaired = "repaired the " + account.name() + " user (ID " + std::to_string(user->pw_uid) + ")";
    runner->calls.clear();
    EXPECT_EQ(setup.ensure(), std::vector<std::string>{repaired});
    // front() is evaluated only when the expectation fails, so it is never called on an empty
    // list.
    EXPECT_TRUE(runner->calls.empty()) << runner->calls.front();

    // This change bypasses the runner, so the list checked below holds only what ensure() itself
    // started.
    ASSERT_EQ(test::runTool("usermod --shell /bin/sh " + account.name(), test::ErrorOutput::merged).status, 0);
    EXPECT_EQ(setup.ensure(), std::vector<std::string>{repaired});
    EXPECT_EQ(runner->calls, std::vector<std::string>{"usermod"});
    // Looked up afresh, because the earlier pointer need not show the repaired shell.
    EXPECT_EQ(std::string(::getpwnam(account.name().c_str())->pw_shell), "/usr/sbin/nologin");
}

// Refuses usermod; every other tool "succeeds" without doing anything.
class RefusingRunner final : public CommandRunner {
public:
    std::vector<std::string> calls;
    CommandResult run(const std::string& executable, const std::vector<std::string>&, double) override {
        const std::string tool = fs::path(executable).filename().string();
        calls.push_back(tool);
        // The status and the output both return in the failure's description, which ends in
        // "failed (8): user is currently used by process 1".
        if (tool == "usermod") return {.status = 8, .output = "user is currently used by process 1"};
        return {};
    }
};

TEST(ServiceAccountSetup, ARecordThatCannotBeChangedIsReplacedOnlyWhenItIsTheServicesOwn) {
    if (needsRoot()) GTEST_SKIP() << "needs root and the shadow tools";
    // The two accounts differ only in their real name, so that alone decides between replacing the
    // record and giving up.
    const struct {
        std::string realName;
        bool replaced;
    } cases[] = {{"Tarnix", true}, {"Somebody Else", false}};
    for (const auto& c : cases) {
        // Made anew in each round: the destructor removes the first account before the second
        // takes the same name.
        TestAccount account("b");
        // The account is made with the real tool, so ensure() finds it in the system's database.
        // Its shell is not the expected nologin, which forces the usermod call that the runner
        // refuses.
        ASSERT_EQ(test::runTool("useradd --system --user-group --shell /bin/sh --comment '" + c.realName + "' " +
                                    account.name(),
                                test::ErrorOutput::merged)
                      .status,
                  0);
        auto runner = std::make_shared<RefusingRunner>();
        ServiceAccountSetup setup(account.name(), runner);
        if (c.replaced) {
            const auto changes = setup.ensure();
            ASSERT_EQ(changes.size(), 1u);
            EXPECT_TRUE(changes[0].starts_with("made the " + account.name() + " user again (ID ")) << changes[0];
            EXPECT_TRUE(changes[0].ends_with("), since the old record could not be changed")) << changes[0];
            // There is no groupadd in the list, since --user-group has already made the group.
            EXPECT_EQ(runner->calls, (std::vector<std::string>{"usermod", "userdel", "useradd"}));
        } else {
            const auto failure = test::thrownError<ServiceAccountSetup::Failure>([&] { setup.ensure(); });
            ASSERT_TRUE(failure);
            EXPECT_TRUE(failure->description().starts_with("usermod --gid ")) << failure->description();
            EXPECT_TRUE(failure->description().ends_with(" failed (8): user is currently used by process 1"))
                << failure->description();
            EXPECT_EQ(runner->calls, std::vector<std::string>{"usermod"}) << "another account is never deleted";
        }
    }
}

TEST(ServiceAccountSetup, TheShippedSysusersEntryMakesTheSameAccount) {
    if (test::runTool("command -v systemd-sysusers", test::ErrorOutput::discarded).status != 0) {
        GTEST_SKIP() << "no systemd-sysusers";
    }
    test::TempDir root("tarnix-sysusers");
    fs::create_directories(root / "etc");
    // With --root the tool writes its account files below the temporary directory, so this
    // computer's own accounts stay as they are.
    const auto result = test::runTool("systemd-sysusers --root=" + root.path().string() + " " + TARNIX_SOURCE_DIR +
                                          "/dist/sysusers.d/tarnix.conf",
                                      test::ErrorOutput::merged);
    ASSERT_EQ(result.status, 0) << result.output;
    std::ifstream in(root / "etc" / "passwd");
    std::stringstream passwd;
    passwd << in.rdbuf();
    const std::string text = passwd.str();
    const size_t line = text.find("_tarnix:x:");
    ASSERT_NE(line, std::string::npos) << text;
    const std::string entry = text.substr(line, text.find('\n', line) - line);
    // Only the end of the entry is compared, so the user and group IDs before it may have any
    // value.
    EXPECT_TRUE(entry.ends_with(":Tarnix:/nonexistent:/usr/sbin/nologin")) << entry;
}

}  // namespace
}  // namespace tarnix
