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

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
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

// Only the service's own entries change hands: root's and those of the account being replaced. A file of another
// account, a hard link to any file, and whatever an owner put into their outbox folder keep their owners.
TEST(SystemAccount, TheHandOverChangesOnlyTheServicesOwnEntries) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    constexpr uid_t kPrevious = 64101, kNew = 64102, kStranger = 64103;
    test::TempDir dir("tarnix-handover");
    const fs::path state = dir / "state";
    fs::create_directories(state / "spool" / "printer");
    fs::create_directories(state / "outbox" / "owner" / "job-1");
    const auto file = [](const fs::path& path, uid_t owner) {
        std::ofstream(path) << "x";
        EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    };
    ASSERT_EQ(::chown(state.c_str(), kPrevious, kPrevious), 0);
    file(state / "status.json", kPrevious);
    file(state / "spool" / "printer" / "root-made.pdf", 0);
    file(state / "spool" / "strangers.pdf", kStranger);
    // A hard link to a file elsewhere, of root's and of the previous account's: neither is the service's own.
    file(dir / "victim", 0);
    file(dir / "victim-of-previous", kPrevious);
    ASSERT_EQ(::link((dir / "victim").c_str(), (state / "spool" / "linked").c_str()), 0);
    ASSERT_EQ(::link((dir / "victim-of-previous").c_str(), (state / "linked-previous").c_str()), 0);
    // The owner's folder changes hands; nothing inside it does, whoever owns it.
    ASSERT_EQ(::chown((state / "outbox").c_str(), kPrevious, kPrevious), 0);
    ASSERT_EQ(::chown((state / "outbox" / "owner").c_str(), kPrevious, kPrevious), 0);
    file(state / "outbox" / "owner" / "planted", kPrevious);
    file(state / "outbox" / "owner" / "job-1" / "a.pdf", 0);
    ASSERT_EQ(::chown((state / "outbox" / "owner" / "job-1").c_str(), kPrevious, kPrevious), 0);

    SystemAccount::handOverTree(state, kNew, kNew);
    const struct {
        fs::path path;
        uid_t owner;
    } expected[] = {
        {state, kNew},
        {state / "status.json", kNew},
        {state / "spool" / "printer", kNew},
        {state / "spool" / "printer" / "root-made.pdf", kNew},
        {state / "spool" / "strangers.pdf", kStranger},
        {state / "spool" / "linked", 0},
        {dir / "victim", 0},
        {state / "linked-previous", kPrevious},
        {state / "outbox", kNew},
        {state / "outbox" / "owner", kNew},
        {state / "outbox" / "owner" / "planted", kPrevious},
        {state / "outbox" / "owner" / "job-1", kPrevious},
        {state / "outbox" / "owner" / "job-1" / "a.pdf", 0},
    };
    for (const auto& e : expected) EXPECT_EQ(ownerOf(e.path), e.owner) << e.path;

    // A single file in a folder others use: not when it is a hard link or another account's.
    fs::create_directories(dir / "shared");
    ASSERT_EQ(::link((dir / "victim").c_str(), (dir / "shared" / "linked.log").c_str()), 0);
    file(dir / "shared" / "strangers.log", kStranger);
    SystemAccount::handOverFile(dir / "shared" / "linked.log", kNew, kNew);
    SystemAccount::handOverFile(dir / "shared" / "strangers.log", kNew, kNew);
    EXPECT_EQ(ownerOf(dir / "victim"), 0u);
    EXPECT_EQ(ownerOf(dir / "shared" / "strangers.log"), kStranger);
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

// Starts tarnixd --system as root with the account `account`, printing into `output`.
pid_t startSystemService(const std::string& account, const fs::path& state, const fs::path& logs,
                         const fs::path& output, mode_t mask = 022) {
    const std::string port = std::to_string(freePort());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::umask(mask);
        ::setenv("TARNIX_SERVICE_ACCOUNT", account.c_str(), 1);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::execl(TARNIXD_PATH, TARNIXD_PATH, "--system", "--state-dir", state.c_str(), "--log", logs.c_str(),
                "--output", output.c_str(), "--port", port.c_str(), "--no-bonjour", "--no-cups",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The owner and change time of every entry below `folders` (and of each folder itself), by path.
std::map<std::string, std::pair<uid_t, int64_t>> ownersAndChanges(const std::vector<fs::path>& folders) {
    std::map<std::string, std::pair<uid_t, int64_t>> found;
    const auto note = [&found](const fs::path& path) {
        struct stat info{};
        if (::lstat(path.c_str(), &info) == 0) {
            found[path.string()] = {info.st_uid, int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec};
        }
    };
    for (const fs::path& folder : folders) {
        note(folder);
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            note(it->path());
        }
    }
    return found;
}

// A root start hands over its own files but not a hard link an owner planted in their outbox; a second
// tarnixd --system on the same state folder, with an account of its own, ends with status 2 before it makes that
// account or changes the owner or change time of anything.
TEST(SystemAccount, ASecondSystemServiceChangesNothingAndPlantedLinksKeepTheirOwner) {
    if (::geteuid() != 0 || test::runTool("command -v useradd", test::ErrorOutput::discarded).status != 0) {
        GTEST_SKIP() << "needs root and the shadow tools";
    }
    const std::string first = "_txf" + std::to_string(::getpid());
    const std::string second = "_txg" + std::to_string(::getpid());
    const auto removeAccounts = [&] {
        for (const std::string& account : {first, second}) {
            test::runTool("userdel " + account, test::ErrorOutput::discarded);
            test::runTool("groupdel " + account, test::ErrorOutput::discarded);
        }
    };
    removeAccounts();
    const AtExit cleanup{removeAccounts};
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Copied: the next look-up reuses the record.
    const uid_t nobodyUID = nobody->pw_uid;
    const gid_t nobodyGID = nobody->pw_gid;
    test::TempDir dir("tarnix-second");
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path state = dir / "state";
    const fs::path logs = dir / "logs";
    // Another account's group-writable file, hard-linked into an owner's outbox folder by that owner.
    std::ofstream(dir / "victim") << "theirs";
    ASSERT_EQ(::chown((dir / "victim").c_str(), nobodyUID, nobodyGID), 0);
    ASSERT_EQ(::chmod((dir / "victim").c_str(), 0660), 0);
    fs::create_directories(state / "outbox" / "owner");
    ASSERT_EQ(::link((dir / "victim").c_str(), (state / "outbox" / "owner" / "planted").c_str()), 0);

    const pid_t running = startSystemService(first, state, logs, dir / "first.log", 0);
    const AtExit stop{[running] {
        ::kill(running, SIGKILL);
        ::waitpid(running, nullptr, 0);
    }};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (readText(dir / "first.log").find("Listening on") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_NE(::waitpid(running, nullptr, WNOHANG), running) << readText(dir / "first.log");
        std::this_thread::sleep_for(50ms);
    }
    const passwd* account = ::getpwnam(first.c_str());
    ASSERT_NE(account, nullptr) << readText(dir / "first.log");
    const uid_t firstUID = account->pw_uid;
    EXPECT_EQ(ownerOf(state), firstUID);
    EXPECT_EQ(ownerOf(state / "outbox" / "owner"), firstUID);
    EXPECT_EQ(ownerOf(dir / "victim"), nobodyUID) << "a hard link keeps the owner of the file it is";
    // Started under a creation mask that keeps nothing back, it made nothing another account can write, and
    // nothing it can read but the status file.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(state, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path relative = it->path().lexically_relative(state);
        if (*relative.begin() == "outbox") continue;  // the owners' rooms, opened to them by their ACLs
        struct stat info{};
        if (::lstat(it->path().c_str(), &info) != 0) {
            // Listed, then gone: a temporary the running service renamed into place meanwhile.
            ASSERT_EQ(errno, ENOENT) << it->path();
            continue;
        }
        // The control socket is open to everyone; the service checks each caller's credentials.
        if (S_ISSOCK(info.st_mode)) continue;
        const mode_t mode = info.st_mode & 07777;
        // The status file is rewritten every 30 s through a hidden temporary, made 0600 and given its mode
        // before any byte is written: looked at in between, it is still the account's alone.
        if (relative == "status.json") {
            EXPECT_EQ(mode, 0644u);
        } else if (relative.filename().string().starts_with(".status.json.")) {
            EXPECT_TRUE(mode == 0644u || mode == 0600u) << std::oct << mode;
        } else {
            EXPECT_EQ(mode & 077, 0u) << std::oct << it->path() << " " << mode;
        }
    }
    struct stat stateInfo{};
    ASSERT_EQ(::stat(state.c_str(), &stateInfo), 0);
    EXPECT_EQ(stateInfo.st_mode & 07777, 0755u);

    const auto before = ownersAndChanges({state, logs});
    const pid_t other = startSystemService(second, state, logs, dir / "second.log");
    int status = -1;
    const auto ended = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(other, &status, WNOHANG) != other) {
        if (std::chrono::steady_clock::now() >= ended) {
            ::kill(other, SIGKILL);
            ::waitpid(other, &status, 0);
            FAIL() << "the second service did not end: " << readText(dir / "second.log");
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << readText(dir / "second.log");
    EXPECT_NE(readText(dir / "second.log").find("another tarnixd is already running"), std::string::npos)
        << readText(dir / "second.log");
    EXPECT_EQ(::getpwnam(second.c_str()), nullptr) << "no account made";
    const auto after = ownersAndChanges({state, logs});
    for (const auto& [path, was] : before) {
        const auto found = after.find(path);
        if (found == after.end()) continue;  // the running service's own files come and go
        EXPECT_EQ(found->second.first, was.first) << path;
        // Folders and the records the running service rewrites change with its own work.
        const bool itsOwnWork = fs::is_directory(fs::symlink_status(path)) || path.ends_with(".json") ||
                                path.ends_with(".jsonl");
        if (!itsOwnWork) {
            EXPECT_EQ(found->second.second, was.second) << path;
        }
    }
    EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0) << "the first one goes on";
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
