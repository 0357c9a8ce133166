// The VPN status read from the Tailscale tool's answer, and the watcher's back-off.
#include "platform/tailscale.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/follow_up_error.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

using Status = Tailscale::Status;

// Answers every run with what the test set, or throws it; remembers the last call.
class ScriptedRunner : public CommandRunner {
public:
    CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                      double timeout) override {
        // Recorded before the throw, so failed calls count too.
        calls.push_back({executable, arguments, timeout});
        if (fails) throw FollowUpError::timedOut("tailscale", 5);
        return answer;
    }
    struct Call {
        std::string executable;
        std::vector<std::string> arguments;
        double timeout;
    };
    std::vector<Call> calls;
    CommandResult answer;
    // When set, it takes precedence over answer.
    bool fails = false;
};

TEST(Tailscale, ParseTakesTheNameAndAddressesOfSelf) {
    const struct {
        const char* json;
        // An empty optional means the answer as a whole was unusable; a Status with empty members
        // means that Self was there but held nothing of use. The dot ending a DNS name is dropped,
        // so "." leaves no name. One address that is not a string, such as the 7, discards the
        // whole list, yet the rest of Self is still read.
        std::optional<Status> expected;
    } cases[] = {
        {R"({"Self":{"DNSName":"mac.tail1.ts.net.","TailscaleIPs":["100.1.2.3","fd7a::1"]}})",
         Status{"mac.tail1.ts.net", {"100.1.2.3", "fd7a::1"}}},
        {R"({"Self":{"DNSName":"mac.tail1.ts.net"}})", Status{"mac.tail1.ts.net", {}}},
        {R"({"Self":{"DNSName":".","TailscaleIPs":["100.1.2.3"]}})", Status{std::nullopt, {"100.1.2.3"}}},
        {R"({"Self":{"DNSName":"","TailscaleIPs":["100.1.2.3", 7]}})", Status{std::nullopt, {}}},
        {R"({"Self":{"DNSName":42,"TailscaleIPs":"100.1.2.3"}})", Status{std::nullopt, {}}},
        {R"({"Self":{}})", Status{std::nullopt, {}}},
        {R"({"Self":null})", std::nullopt},
        {R"({"Peer":{}})", std::nullopt},
        {R"([{"Self":{}}])", std::nullopt},
        {R"({"Self":{"DNSName":"x"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Tailscale::parse(c.json), c.expected) << c.json;
}

TEST(Tailscale, StatusRunsTheFirstExecutableToolAndSkipsWarnings) {
    test::TempDir dir("tarnix-tailscale");
    const std::string folder = (dir / "folder").string();
    const std::string plain = (dir / "plain").string();
    const std::string tool = (dir / "tool").string();
    // A folder normally carries execute permission as well, so that permission alone does not make
    // a path a tool.
    std::filesystem::create_directories(folder);
    std::ofstream(plain) << "#!/bin/sh\n";
    std::ofstream(tool) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0644);
    ::chmod(tool.c_str(), 0755);
    // Each path before the last is unfit for a different reason: absent, a folder, not executable.
    // The search must pass over all three.
    const std::vector<std::string> paths{(dir / "missing").string(), folder, plain, tool};
    EXPECT_EQ(Tailscale::tool(paths), tool);
    EXPECT_EQ(Tailscale::tool({folder, plain}), std::nullopt);

    ScriptedRunner runner;
    // The warning comes on a line of its own before the JSON and contains quotes, so the answer as
    // a whole is not valid JSON and parsing has to start after it.
    runner.answer = {0, "Warning: client version \"1.2\" != tailscaled server version \"1.3\"\n"
                        R"({"Self":{"DNSName":"mac.ts.net.","TailscaleIPs":["100.1.2.3"]}})"};
    EXPECT_EQ(Tailscale::status(runner, paths, 2.5), (Status{"mac.ts.net", {"100.1.2.3"}}));
    // Stops here on a wrong count, because the checks below index the first call.
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].executable, tool);
    EXPECT_EQ(runner.calls[0].arguments, (std::vector<std::string>{"status", "--json", "--peers=false"}));
    // The caller's time-out reaches the runner unchanged.
    EXPECT_EQ(runner.calls[0].timeout, 2.5);

    // Logged out, no JSON, a time-out, no tool: no status, and nothing thrown.
    runner.answer = {1, R"({"Self":{"DNSName":"mac.ts.net."}})"};
    // The output would parse and give a name; the exit status of 1 alone rules it out.
    EXPECT_EQ(Tailscale::status(runner, paths), std::nullopt);
    runner.answer = {0, "Tailscale is stopped."};
    EXPECT_EQ(Tailscale::status(runner, paths), std::nullopt);
    runner.fails = true;
    EXPECT_EQ(Tailscale::status(runner, paths), std::nullopt);
    // Four calls by now, including the one that threw. Without a tool the runner must not be asked
    // at all, so the number stays the same.
    const size_t calls = runner.calls.size();
    EXPECT_EQ(Tailscale::status(runner, {folder}), std::nullopt);
    EXPECT_EQ(runner.calls.size(), calls);
}

// The interval doubles while questions are slow, up to the cap, and falls back after a quick one; a slow
// failure keeps the last known name, a quick failure clears it.
TEST(TailscaleWatcher, BacksOffWhileSlowAndKeepsTheLastNameThroughSlowFailures) {
    // All values are in seconds. An elapsed time of 5.0 in the steps equals the time-out, while
    // 4.5 is slower than slowAfter but still within it.
    const TailscaleWatcher::Timing timing{.every = 60, .slowAfter = 4, .maxInterval = 3600, .timeout = 5};
    const Status first{"mac.ts.net", {}};
    const Status second{"mac2.ts.net", {}};
    // Starts with a known status, so the first slow failures have something to keep.
    TailscaleWatcher watcher(first);
    // The steps build on each other through the watcher's status and the interval, so their order
    // matters and a new step changes what the later ones must expect.
    const struct {
        std::optional<Status> answer;
        double elapsed;
        // The interval expected after the step. It goes from 60 through 120, 240, 480 and 960 to
        // 1920; the next doubling would be 3840 and is cut to 3600.
        double interval;
        // An empty value means the watcher has forgotten the name, which needs a failure that came
        // quickly.
        std::optional<Status> latest;
    } steps[] = {
        {std::nullopt, 5.0, 120, first},   // hung: kept
        {std::nullopt, 5.0, 240, first},
        {second, 4.5, 480, second},         // slow but answered
        {std::nullopt, 5.0, 960, second},
        {std::nullopt, 5.0, 1920, second},
        {std::nullopt, 5.0, 3600, second},  // capped
        {std::nullopt, 5.0, 3600, second},
        {second, 4.0, 60, second},          // exactly the limit counts as quick
        {std::nullopt, 0.1, 60, std::nullopt},  // logged out
        {first, 0.1, 60, first},
    };
    double interval = timing.every;
    for (size_t i = 0; i < std::size(steps); ++i) {
        // The returned interval is passed back in on the next round, as the caller and not the
        // watcher supplies the current one.
        interval = watcher.record(steps[i].answer, steps[i].elapsed, interval, timing);
        EXPECT_EQ(interval, steps[i].interval) << "step " << i;
        EXPECT_EQ(watcher.latest(), steps[i].latest) << "step " << i;
    }
}

}  // namespace
}  // namespace tarnix
