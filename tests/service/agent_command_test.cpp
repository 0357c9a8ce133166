// `tarnixd agent` on the command line: its options, its usage, and a step with no outbox yet.
#include <gtest/gtest.h>

#include <string>

#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

// Runs the agent subcommand as a real process and compares its exit status and its whole output,
// first for bad options and the help text, then for a single pass over a state folder that does
// not exist.
TEST(AgentCommand, OptionsUsageAndAMissingOutbox) {
    test::TempDir dir("tarnix-agent-command");
    // HOME and XDG_DATA_HOME point into the temporary folder, which keeps the run away from the
    // files of whoever runs the tests.
    const std::string run = "env HOME=" + dir.path().string() + " XDG_DATA_HOME=" + (dir / "data").string() + " " +
                            TARNIXD_PATH + " agent";
    const struct {
        std::string arguments;
        int status;
        std::string output;
    } cases[] = {
        {"--bogus", 2, "tarnixd: unknown option --bogus for agent\n"},
        {"--state-dir", 2, "tarnixd: --state-dir needs a value\n"},
        {"--output", 2, "tarnixd: --output needs a path\n"},
        {"--help", 0,
         "Usage: tarnixd agent [--state-dir PATH] [--once] [--with-parent]\n\nFinishes jobs the system service saved "
         "for this user, in this login session. Started at login by\n`systemctl --user enable --now "
         "tarnix-agent.service` (or the autostart entry tarnix-agent.desktop).\n"},
    };
    for (const auto& c : cases) {
        // Error output is merged in, so the comparison covers a message whichever of the two
        // streams it is written to.
        const auto result = test::runTool(run + " " + c.arguments, test::ErrorOutput::merged);
        EXPECT_EQ(result.status, c.status) << c.arguments;
        EXPECT_EQ(result.output, c.output) << c.arguments;
    }

    // Nothing has created the state folder. A missing outbox is a normal state, reported with
    // status 0.
    const auto once = test::runTool(run + " --once --state-dir " + (dir / "state").string(), test::ErrorOutput::merged);
    EXPECT_EQ(once.status, 0) << once.output;
    const std::string user = test::runTool("id -un", test::ErrorOutput::discarded).output;
    // id ends its output with a line break, which must be cut off before the name goes into the
    // expected path and text.
    const std::string name = user.substr(0, user.find('\n'));
    EXPECT_EQ(once.output, "Tarnix agent for " + name + ", watching " + (dir / "state" / "outbox" / name).string() +
                               "\nNo outbox yet; the service creates it when a printer saves for " + name + ".\n");
}

}  // namespace
}  // namespace tarnix
