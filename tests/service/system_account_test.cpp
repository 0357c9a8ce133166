// tarnixd --system started as root: it makes its account when missing, hands over only its own folders and
// files, and runs as that account with no way back to root. The account has a name of this test's own, so the
// _tarnix account of other runs on this computer is never touched.
#include "service/system_account.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

uid_t ownerOf(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_uid;
}

// Runs its action when the test leaves its scope.
struct AtExit {
    std::function<void()> action;
    ~AtExit() { action(); }
};

uint16_t freePort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin6_port);
}

TEST(SystemAccount, TheTreeIsHandedOverWithoutFollowingLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    test::TempDir dir("tarnix-handover");
    fs::create_directories(dir / "state" / "a" / "b");
    std::ofstream(dir / "state" / "a" / "b" / "deep.txt") << "x";
    std::ofstream(dir / "victim.txt") << "x";
    fs::create_directories(dir / "victim-folder");
    std::ofstream(dir / "victim-folder" / "inside.txt") << "x";
    fs::create_symlink(dir / "victim.txt", dir / "state" / "link");
    fs::create_symlink(dir / "victim-folder", dir / "state" / "a" / "folder-link");

    SystemAccount::handOverTree(dir / "state", nobody->pw_uid, nobody->pw_gid);
    for (const fs::path& path : {dir / "state", dir / "state" / "a", dir / "state" / "a" / "b" / "deep.txt",
                                 dir / "state" / "link", dir / "state" / "a" / "folder-link"}) {
        EXPECT_EQ(ownerOf(path), nobody->pw_uid) << path;
    }
    EXPECT_EQ(ownerOf(dir / "victim.txt"), 0u) << "a link changes owner, not its target";
    EXPECT_EQ(ownerOf(dir / "victim-folder" / "inside.txt"), 0u);

    // A file in a shared folder: that file only, and never through a link in its place.
    fs::create_symlink(dir / "victim.txt", dir / "jobs.jsonl");
    SystemAccount::handOverFile(dir / "jobs.jsonl", nobody->pw_uid, nobody->pw_gid);
    EXPECT_EQ(ownerOf(dir / "victim.txt"), 0u);
    SystemAccount::handOverFile(dir / "out.log", nobody->pw_uid, nobody->pw_gid);
    EXPECT_EQ(ownerOf(dir / "out.log"), nobody->pw_uid);
    EXPECT_EQ(ownerOf(dir.path()), 0u);
}

TEST(SystemAccount, TheSystemServiceStartedAsRootMakesItsAccountAndRunsAsIt) {
    if (::geteuid() != 0 || test::runTool("command -v useradd", test::ErrorOutput::discarded).status != 0) {
        GTEST_SKIP() << "needs root and the shadow tools";
    }
    const std::string account = "_txd" + std::to_string(::getpid());
    const auto removeAccount = [&] {
        test::runTool("userdel " + account, test::ErrorOutput::discarded);
        test::runTool("groupdel " + account, test::ErrorOutput::discarded);
    };
    removeAccount();
    // Removed however the test ends, an assertion that stops it early included.
    const AtExit cleanup{removeAccount};
    test::TempDir dir("tarnix-system");
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directories(dir / "state" / "old" / "deeper");
    std::ofstream(dir / "state" / "old" / "deeper" / "root-file") << "x";
    std::ofstream(dir / "victim") << "x";
    fs::create_symlink(dir / "victim", dir / "state" / "link");
    // Folders others use too: only the service's files in them change hands.
    fs::create_directories(dir / "shared-logs");
    std::ofstream(dir / "shared-logs" / "someone-elses.log") << "x";
    fs::create_directories(dir / "shared-out");
    std::ofstream(dir / "shared-out" / "neighbour") << "x";

    const std::string port = std::to_string(freePort());
    const fs::path output = dir / "shared-out" / "tarnixd.log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TARNIX_SERVICE_ACCOUNT", account.c_str(), 1);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::execl(TARNIXD_PATH, TARNIXD_PATH, "--system", "--state-dir", (dir / "state").c_str(), "--log",
                (dir / "shared-logs" / "jobs.jsonl").c_str(), "--output", output.c_str(), "--port", port.c_str(),
                "--no-bonjour", "--no-cups", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (readText(output).find("Listening on") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(50ms);
    }
    const std::string printed = readText(output);
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    const passwd* user = ::getpwnam(account.c_str());
    ASSERT_NE(user, nullptr) << printed;
    const std::string uid = std::to_string(user->pw_uid);
    const std::string gid = std::to_string(user->pw_gid);
    EXPECT_NE(printed.find("Account: made the " + account + " group (ID " + gid + ")\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Account: made the " + account + " user (ID " + uid + ")\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Running as " + account + " (uid " + uid + ")\n"), std::string::npos) << printed;
    // Real, effective, saved and file-system ids all changed and no capability is left, so setuid(0) fails.
    EXPECT_NE(status.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nGid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nCapPrm:\t0000000000000000\n"), std::string::npos) << status;

    for (const fs::path& path : {dir / "state", dir / "state" / "old" / "deeper" / "root-file", dir / "state" / "link",
                                 dir / "shared-logs" / "jobs.jsonl", output}) {
        EXPECT_EQ(ownerOf(path), user->pw_uid) << path;
    }
    for (const fs::path& path : {dir / "victim", dir / "shared-logs", dir / "shared-logs" / "someone-elses.log",
                                 dir / "shared-out", dir / "shared-out" / "neighbour", dir.path()}) {
        EXPECT_EQ(ownerOf(path), 0u) << path;
    }
}

TEST(SystemAccount, AfterTheSwitchNothingLeadsBackToRoot) {
    if (::geteuid() != 0 || test::runTool("command -v useradd", test::ErrorOutput::discarded).status != 0) {
        GTEST_SKIP() << "needs root and the shadow tools";
    }
    const std::string account = "_txu" + std::to_string(::getpid());
    const auto removeAccount = [&] {
        test::runTool("userdel " + account, test::ErrorOutput::discarded);
        test::runTool("groupdel " + account, test::ErrorOutput::discarded);
    };
    removeAccount();
    const AtExit cleanup{removeAccount};

    // The switch happens in a child, which then tries every way back and reports each one that worked as a bit
    // of its exit status.
    // Status 2 is fail()'s: the switch itself failed.
    enum Way { kSetuid = 4, kSeteuid = 8, kSetgid = 16, kSetgroups = 32, kRootGroup = 64 };
    const pid_t child = ::fork();
    if (child == 0) {
        SystemAccount::dropPrivileges({}, account);
        int worked = 0;
        if (::setuid(0) == 0) worked |= kSetuid;
        if (::seteuid(0) == 0) worked |= kSeteuid;
        if (::setgid(0) == 0) worked |= kSetgid;
        if (::setgroups(0, nullptr) == 0) worked |= kSetgroups;
        gid_t groups[256];
        const int count = ::getgroups(256, groups);
        for (int i = 0; i < count; ++i) {
            if (groups[i] == 0) worked |= kRootGroup;
        }
        std::fflush(nullptr);
        ::_exit(worked);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the switch failed; else the ways back to root that worked (4 setuid, 8 "
                                         "seteuid, 16 setgid, 32 setgroups, 64 root among the groups)";
}

}  // namespace
}  // namespace tarnix
