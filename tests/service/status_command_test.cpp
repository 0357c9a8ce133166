// `tarnixd status`: the summary and the JSON of the status file, with the exit statuses monitoring scripts go
// by, for a running, a stopped and a stuck service and one that never ran.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "json/json.h"
#include "service/service_status.h"
#include "testkit/file_contents.h"
#include "testkit/run_tool.h"
#include "testkit/tarnixd_process.h"
#include "support/service_paths.h"
#include "testkit/run_tool.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test runs the built tarnixd's status subcommand on a status.json it has put under `state`,
// and checks the text, the JSON and the exit status against what the linked ServiceStatus and json
// code give. The fixture doesn't create `state`: a test that writes the record itself makes the
// folder first.
class StatusCommand : public ::testing::Test {
protected:
    // HOME points into the temporary folder and XDG_DATA_HOME is unset, so without --state-dir the
    // command looks for a per-user record here and not in the home of whoever runs the tests. The
    // arguments are joined in unquoted, so a path in them must hold no blanks. Error output is
    // merged, so exact comparisons cover both streams.
    test::ToolResult status(const std::string& arguments) const {
        return test::runTool("env -u XDG_DATA_HOME HOME=" + dir.path().string() + " " + TARNIXD_PATH + " status " +
                                 arguments,
                             test::ErrorOutput::merged);
    }
    // The start is set an hour before the update rather than before the present, so a backdated
    // record still describes a service that had run for one hour when it last wrote.
    ServiceStatus record(int32_t pid, std::chrono::system_clock::time_point updated) const {
        ServiceStatus made;
        made.pid = pid;
        made.startedAt = updated - 1h;
        made.updatedAt = updated;
        made.port = 8631;
        return made;
    }
    // The id of a process that has just ended.
    static int32_t gonePID() {
        const pid_t child = ::fork();
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        // The wait has already reaped the child. Until then it would be a zombie, whose process ID
        // still exists, and a check for a living process could find it.
        return child;
    }

    // Declared before `state`, whose initializer uses it: members are initialized in the order of
    // their declaration.
    test::TempDir dir{"tarnix-status"};
    fs::path state = dir / "state";
};

TEST_F(StatusCommand, ExitStatusesAndHealthFollowTheRecord) {
    const auto now = std::chrono::system_clock::now();
    // Two things vary: whether the process is alive and how old the record is. The test's own ID
    // stands for a living service, so the third row is stale only because its update lies 100
    // seconds back, while the second is fresh and fails only for its process.
    const struct {
        std::string why;
        ServiceStatus written;
        int exit;
        std::string health;
    } cases[] = {
        {"running", record(::getpid(), now), 0, "running"},
        {"stopped", record(gonePID(), now), 1, "not-running"},
        {"stuck", record(::getpid(), now - 100s), 1, "stale"},
    };
    fs::create_directories(state);
    for (const auto& c : cases) {
        c.written.write(state / "status.json");
        // The file keeps whole seconds, and a stuck record's age is counted when the command runs: the summary
        // must be the one of the record on disk at some moment between just before and just after the run.
        const ServiceStatus onDisk = ServiceStatus::read(state / "status.json");
        const auto before = std::chrono::system_clock::now();
        const auto plain = status("--state-dir " + state.string());
        const auto after = std::chrono::system_clock::now();
        EXPECT_EQ(plain.status, c.exit) << c.why << ": " << plain.output;
        // Health is taken from the record as read back, not from the one in memory, because the
        // command too sees only what the file kept.
        const ServiceStatus::Health first = onDisk.health(before, ServiceStatus::isAlive);
        const ServiceStatus::Health last = onDisk.health(after, ServiceStatus::isAlive);
        bool matched = false;
        // If the age is 100 seconds before the run and 101 after it, the summaries for 100 and for
        // 101 are both tried and either may match. When both moments give the same figure, the
        // loop still runs once.
        for (int64_t seconds = first.seconds; seconds <= last.seconds && !matched; ++seconds) {
            ServiceStatus::Health health = first;
            health.seconds = seconds;
            matched = plain.output == onDisk.summary(after, health);
        }
        EXPECT_TRUE(matched) << c.why << ": " << plain.output << "expected health " << static_cast<int>(first.kind);

        const auto asJSON = status("--json --state-dir " + state.string());
        EXPECT_EQ(asJSON.status, c.exit) << c.why;
        const json::Value value = json::parseDocument(asJSON.output);
        EXPECT_EQ(value.at("health"), c.health) << c.why << ": " << asJSON.output;
        // The JSON's "running" must agree with the exit status: true for exactly the rows that
        // exit 0.
        EXPECT_EQ(value.at("running"), c.exit == 0) << c.why;
        EXPECT_EQ(value.at("pid"), c.written.pid);
    }
}

TEST_F(StatusCommand, ARunningServiceAndTheSameServiceStopped) {
    const uint16_t port = test::freePortPair();
    test::Tarnixd daemon(dir, {"--state-dir", state.string(), "--port", std::to_string(port), "--no-bonjour", "--no-cups"});
    // Polls for up to 30 seconds (600 times 50 ms) and stops as soon as the service has written
    // its first record. The assertion that follows turns a timeout into a failure showing what the
    // service printed.
    for (int i = 0; i < 600 && !fs::exists(state / "status.json"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(state / "status.json")) << daemon.output() << daemon.errors();
    const auto running = status("--json --state-dir " + state.string());
    EXPECT_EQ(running.status, 0) << running.output;
    EXPECT_EQ(json::parseDocument(running.output).at("health"), "running") << running.output;
    EXPECT_EQ(json::parseDocument(running.output).at("pid"), daemon.pid());

    // SIGKILL can't be caught, so the service gets no chance to update or remove its record. What
    // stays on disk looks recent, and "not-running" has to come from the process being gone.
    daemon.signal(SIGKILL);
    daemon.exitStatus();
    const auto stopped = status("--state-dir " + state.string());
    EXPECT_EQ(stopped.status, 1) << stopped.output;
    const auto stoppedJSON = status("--json --state-dir " + state.string());
    EXPECT_EQ(stoppedJSON.status, 1);
    EXPECT_EQ(json::parseDocument(stoppedJSON.output).at("health"), "not-running") << stoppedJSON.output;
}

TEST_F(StatusCommand, JSONKeepsMembersItDoesNotKnowAndEscapesSlashes) {
    json::Value value = record(::getpid(), std::chrono::system_clock::now()).toJSON();
    // A member added to the JSON by hand, as ServiceStatus itself would not write it. Finding it
    // in the output shows that the command passes on what the file holds and not just the fields
    // it knows.
    value["comingLater"] = "a/b";
    fs::create_directories(state);
    test::writeText(state / "status.json", json::write(value, json::kFileStyle));
    const auto result = status("--json --state-dir " + state.string());
    EXPECT_EQ(result.status, 0) << result.output;
    // Searched in the raw text, since parsing would turn the escaped slash back into a plain one.
    // The C++ literal stands for the six characters "a\/b", quotes included.
    EXPECT_NE(result.output.find("\"a\\/b\""), std::string::npos) << result.output;
    EXPECT_TRUE(result.output.ends_with("}\n")) << result.output;
}

// Any phone can put these into a held job's name; the JSON for scripts must still read back, with the same text.
TEST_F(StatusCommand, JSONOfHostileNamesIsStillJSON) {
    // The names hold DEL, the C1 controls U+0085 and U+009B in UTF-8, terminal escape sequences,
    // line breaks and a tab. In "bad", the byte C3 opens a two-byte sequence that the parenthesis
    // doesn't continue. The literal is split before "31m" because a hexadecimal escape would
    // otherwise take in the digits 3 and 1.
    const std::vector<std::string> names{"del\x7f", "nel\xc2\x85 csi\xc2\x9b" "31m", "esc\x1b[2J\x1b]0;t\x07",
                                         "two\nlines\r", "bad \xc3(", "tab\tend"};
    json::Value value = record(::getpid(), std::chrono::system_clock::now()).toJSON();
    value["heldJobNames"] = names;
    fs::create_directories(state);
    test::writeText(state / "status.json", json::write(value, json::kFileStyle));
    const auto result = status("--json --state-dir " + state.string());
    EXPECT_EQ(result.status, 0) << result.output;
    const json::Value read = json::parseDocument(result.output);
    // Fatal on a mismatch, because the loop below indexes the array by the positions in `names`.
    ASSERT_EQ(read.at("heldJobNames").size(), names.size()) << result.output;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].starts_with("bad")) continue;  // bad UTF-8 comes back repaired
        EXPECT_EQ(read.at("heldJobNames").at(i), names[i]);
    }
    // The comparison of parsed names can't tell an escaped control character from a raw one, so
    // these checks look at the bytes that would reach a terminal.
    EXPECT_EQ(result.output.find('\x7f'), std::string::npos);
    EXPECT_EQ(result.output.find('\x1b'), std::string::npos);
    EXPECT_EQ(result.output.find("\xc2\x85"), std::string::npos);
}

TEST_F(StatusCommand, NeverRanUnreadableAndBadOptions) {
    const ServicePaths& paths = ServicePaths::current();
    // The runs without --state-dir also look in the system folder, which HOME doesn't redirect. A
    // record there would be judged instead of reported as missing.
    if (fs::exists(fs::path(paths.systemState) / "status.json")) GTEST_SKIP() << "a system service runs here";
    const auto never = status("");
    EXPECT_EQ(never.status, 3) << never.output;
    EXPECT_EQ(never.output, "Tarnix has not run here (no status.json in " + paths.systemState + " or ~/.local/share/tarnix).\n");

    fs::create_directories(state);
    {
        // An object cut off after its first key: the file exists and opens but can't be parsed,
        // which must give status 2 and not the 3 of a missing record. It is closed before the
        // command reads it.
        std::FILE* file = std::fopen((state / "status.json").c_str(), "w");
        std::fputs("{\"pid\": ", file);
        std::fclose(file);
    }
    const auto unreadable = status("--state-dir " + state.string());
    EXPECT_EQ(unreadable.status, 2);
    // Only the beginning is compared; the reason after the colon is left open.
    EXPECT_TRUE(unreadable.output.starts_with("tarnixd: cannot read " + (state / "status.json").string() + ": "))
        << unreadable.output;

    const struct {
        std::string arguments;
        int exit;
        std::string output;
    } options[] = {
        {"--bogus", 2, "tarnixd: unknown option --bogus for status\n"},
        {"--state-dir", 2, "tarnixd: --state-dir needs a value\n"},
        {"-h", 0,
         "Usage: tarnixd status [--json] [--state-dir PATH]\n\nExits 0 when Tarnix is running, 1 when it is stuck or "
         "stopped, 3 when it has never run.\n"},
    };
    for (const auto& c : options) {
        const auto result = status(c.arguments);
        EXPECT_EQ(result.status, c.exit) << c.arguments;
        EXPECT_EQ(result.output, c.output) << c.arguments;
    }
}

// A monitoring script that asks for JSON gets JSON on standard output whatever keeps the command from judging the
// service: "running" false, a "health" that says why, and the sentence in "error"; the exit status is the one
// without --json.
TEST_F(StatusCommand, JSONIsJSONAlsoWhenThereIsNothingToJudge) {
    const ServicePaths& paths = ServicePaths::current();
    if (fs::exists(fs::path(paths.systemState) / "status.json")) GTEST_SKIP() << "a system service runs here";
    const fs::path unreadable = dir / "unreadable";
    fs::create_directories(unreadable);
    test::writeText(unreadable / "status.json", "{\"pid\": ");
    // The rows put --json before and after the other options, and before an option that is itself
    // refused, so the JSON form has to hold wherever the flag stands.
    const struct {
        std::string arguments;
        int exit;
        std::string health;
        std::string error;
    } cases[] = {
        {"--json", 3, "never-ran",
         "Tarnix has not run here (no status.json in " + paths.systemState + " or ~/.local/share/tarnix)."},
        {"--json --state-dir " + (dir / "none").string(), 3, "never-ran",
         "Tarnix has not run here (no status.json in " + (dir / "none").string() + ")."},
        {"--state-dir " + unreadable.string() + " --json", 2, "unknown",
         "cannot read " + (unreadable / "status.json").string() + ": "},
        {"--json --bogus", 2, "unknown", "unknown option --bogus for status"},
        {"--json --state-dir", 2, "unknown", "--state-dir needs a value"},
    };
    for (const auto& c : cases) {
        // Not run through status(), which merges error output: here standard output alone has to
        // parse as one JSON document.
        const auto result = test::runTool("env -u XDG_DATA_HOME HOME=" + dir.path().string() + " " + TARNIXD_PATH +
                                              " status " + c.arguments,
                                          test::ErrorOutput::discarded);
        EXPECT_EQ(result.status, c.exit) << c.arguments;
        json::Value read;
        ASSERT_NO_THROW(read = json::parseDocument(result.output)) << c.arguments << ": " << result.output;
        EXPECT_EQ(read.at("running"), false) << c.arguments;
        EXPECT_EQ(read.at("health"), c.health) << c.arguments;
        // A prefix is enough for every row, and the unreadable file needs it: its expected text
        // ends at the colon, before the reason.
        EXPECT_TRUE(read.at("error").get<std::string>().starts_with(c.error)) << c.arguments << ": " << result.output;
    }
}

}  // namespace
}  // namespace tarnix
