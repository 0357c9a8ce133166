#include "control/admin_unlock.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "control/control_server.h"
#include "control/private_polkit.h"
#include "platform/process_runner.h"
#include "testkit/peer_process.h"

namespace tarnix {
namespace {

// Counts the programs it is asked to run, and runs none.
class CountingRunner final : public CommandRunner {
public:
    CommandResult run(const std::string&, const std::vector<std::string>&, double) override {
        ++runs;
        return {.status = 0, .output = ""};
    }
    int runs = 0;
};

TEST(AdminUnlockTest, OnlyThirtyTwoBytesThatAreNotAllZeroAskForACheck) {
    CountingRunner runner;
    const AdminUnlock::Subject subject{.pid = 1, .start = 1, .uid = 0};
    for (const Bytes& form : {Bytes(31, 1), Bytes(33, 1), Bytes(32, 0), Bytes{}}) {
        EXPECT_EQ(AdminUnlock::verify(form, subject, runner), std::nullopt);
    }
    EXPECT_EQ(runner.runs, 0);
    EXPECT_TRUE(AdminUnlock::asksForCheck(AdminUnlock::externalForm()));
    // Without a start time the process cannot be told from a later one with its number: no check.
    EXPECT_EQ(AdminUnlock::verify(AdminUnlock::externalForm(), {.pid = 1, .start = 0, .uid = 0}, runner), std::nullopt);
    EXPECT_EQ(runner.runs, 0);
}

// A process of `account` that waits, as a caller on the control socket would.
struct WaitingProcess {
    explicit WaitingProcess(const std::string& account)
        : process({"setpriv", "--reuid", account, "--regid", account, "--init-groups", "sleep", "60"}) {}
    AdminUnlock::Subject subject() {
        const std::string folder = "/proc/" + std::to_string(process.pid());
        for (int i = 0; i < 100; ++i) {
            // The process is root's until setpriv has changed its ids.
            struct stat info {};
            const auto start = ControlPeer::processStartTime(process.pid());
            if (start && ::stat(folder.c_str(), &info) == 0 && info.st_uid != 0) {
                return {.pid = process.pid(), .start = *start, .uid = info.st_uid};
            }
            ::usleep(20000);
        }
        return {};
    }
    test::PeerProcess process;
};

TEST(AdminUnlockTest, PolkitDecidesForTheCallingProcess) {
    if (!test::PrivatePolkit::available()) GTEST_SKIP() << "needs root, polkitd, dbus-daemon and useradd";
    test::PrivatePolkit polkit;
    ASSERT_TRUE(polkit.ready());
    ProcessRunner runner;
    const Bytes form = AdminUnlock::externalForm();

    WaitingProcess granted(polkit.granted());
    const auto grantedSubject = granted.subject();
    ASSERT_GT(grantedSubject.pid, 0);
    EXPECT_EQ(AdminUnlock::verify(form, grantedSubject, runner), AdminUnlock{});

    WaitingProcess refused(polkit.refused());
    const auto refusedSubject = refused.subject();
    ASSERT_GT(refusedSubject.pid, 0);
    EXPECT_EQ(AdminUnlock::verify(form, refusedSubject, runner), std::nullopt);

    // The granted process's number with another start time is another process; and the uid is the socket's,
    // never one the caller could choose.
    EXPECT_EQ(AdminUnlock::verify(form, {grantedSubject.pid, grantedSubject.start + 1, grantedSubject.uid}, runner),
              std::nullopt);
    EXPECT_EQ(AdminUnlock::verify(form, {grantedSubject.pid, grantedSubject.start, refusedSubject.uid}, runner),
              std::nullopt);
}

}  // namespace
}  // namespace tarnix
