// The shipped ways of starting the login agent: the systemd user unit passes systemd-analyze, and the autostart
// entry runs the same command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an exception, so a missing file shows up
// as a failed check in the caller.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AgentUnits, TheUserUnitVerifiesAndTheAutostartEntryRunsTheAgent) {
    const std::string installed = "/usr/local/bin/tarnixd";
    const std::string desktop = readText(fs::path(TARNIX_SOURCE_DIR) / "dist/xdg/autostart/tarnix-agent.desktop");
    // The newlines on both sides pin a whole line: a TryExec= key or an extra argument after
    // "agent" would not match.
    EXPECT_NE(desktop.find("\nExec=" + installed + " agent\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nType=Application\n"), std::string::npos);

    if (::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
    const std::string unit = readText(fs::path(TARNIX_SOURCE_DIR) / "dist/systemd/user/tarnix-agent.service");
    std::string patched = unit;
    // Fatal, because replace() at npos would throw std::out_of_range.
    ASSERT_NE(patched.find("ExecStart=" + installed + " agent"), std::string::npos);
    // Verification also checks that the command exists and is executable, and nothing need be
    // installed at the shipped path.
    patched.replace(patched.find(installed), installed.size(), TARNIXD_PATH);
    test::TempDir dir("tarnix-agent-unit");
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    // The temporary stream is closed at the end of this statement, so the unit is fully written
    // before systemd-analyze reads it.
    std::ofstream(dir / "tarnix-agent.service") << patched;
    const std::string command = "XDG_RUNTIME_DIR=" + (dir / "runtime").string() + " systemd-analyze verify --user " +
                                (dir / "tarnix-agent.service").string() + " >" + (dir / "verify.txt").string() + " 2>&1";
    EXPECT_EQ(::system(command.c_str()), 0) << readText(dir / "verify.txt");
    // Warnings can leave the exit status at 0, so the output must be empty too.
    EXPECT_EQ(readText(dir / "verify.txt"), "");
}

}  // namespace
}  // namespace tarnix
