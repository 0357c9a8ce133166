// The pieces of a restart that do not end the process: who restarts the service, which file runs again, and the
// test overrides of the background intervals. The restart itself is tested on the real executable.
#include "service/restart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "service/connection_serving.h"
#include "service/service_timing.h"

namespace tarnix {
namespace {

TEST(Restart, AServiceManagerIsTheOneThatStartedUs) {
    const struct {
        std::map<std::string, std::string> environment;
        std::optional<std::string> manager;
    } cases[] = {
        {{}, std::nullopt},
        {{{"XPC_SERVICE_NAME", "0"}}, std::nullopt},
        {{{"XPC_SERVICE_NAME", ""}}, std::nullopt},
        {{{"XPC_SERVICE_NAME", "com.example.tarnix"}}, "launchd"},
        {{{"INVOCATION_ID", ""}}, std::nullopt},
        {{{"INVOCATION_ID", "0"}}, std::nullopt},
        {{{"INVOCATION_ID", "6c0c8f4b1a3e4c3e9a5c1d2e3f405162"}}, "systemd"},
        {{{"XPC_SERVICE_NAME", "0"}, {"INVOCATION_ID", "6c0c"}}, "systemd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Restart::serviceManager(c.environment), c.manager) << c.environment.size();
    }
    EXPECT_EQ(Restart::runningExecutable("/usr/local/bin/tarnixd (deleted)"), "/usr/local/bin/tarnixd");
    EXPECT_EQ(Restart::runningExecutable("/usr/local/bin/tarnixd"), "/usr/local/bin/tarnixd");
    EXPECT_EQ(Restart::runningExecutable("/opt/a (deleted) b"), "/opt/a (deleted) b");
}

// At the hand-over of the listeners, a connection waiting for its next request after an answer gives up at once;
// one that has not begun its first request has kFirstRequestWait from the later of the hand-over and its own
// start; before the hand-over (and before the drain) none gives up.
TEST(RequestDrain, ConnectionsWaitingForARequestGiveUpAtTheHandOver) {
    using Clock = RequestDrain::Clock;
    using namespace std::chrono_literals;
    RequestDrain drain;
    drain.handOver();  // before begin(): changes nothing
    EXPECT_FALSE(drain.endsWaiting(true, Clock::now() - 1h));
    drain.begin(Clock::now() + 60s);
    EXPECT_FALSE(drain.endsWaiting(true, Clock::now() - 1h));
    drain.handOver();
    EXPECT_TRUE(drain.endsWaiting(true, Clock::now()));
    EXPECT_FALSE(drain.endsWaiting(false, Clock::now() - 1h)) << "the hand-over was just now";
    EXPECT_FALSE(drain.endsWaiting(false, Clock::now() + 1h)) << "served only after the hand-over";
    RequestDrain earlier;
    earlier.begin(Clock::now());
    earlier.handOver();
    // The hand-over lies in the past only as far as the clock moves: wait it out, generously.
    std::this_thread::sleep_for(RequestDrain::kFirstRequestWait + 100ms);
    EXPECT_TRUE(earlier.endsWaiting(false, Clock::now() - 1h));
    EXPECT_FALSE(earlier.endsWaiting(false, Clock::now())) << "served just now";
}

TEST(ServiceTiming, TestOverridesAreTakenOnlyWhole) {
    const ServiceTiming defaults = ServiceTiming::fromEnvironment(std::map<std::string, std::string>{});
    EXPECT_EQ(defaults.statusInterval, 30);
    EXPECT_EQ(defaults.pruneInterval, 86400);
    EXPECT_EQ(defaults.vpn.every, 60);
    EXPECT_EQ(defaults.vpn.slowAfter, 4);
    EXPECT_EQ(defaults.vpn.maxInterval, 3600);
    EXPECT_EQ(defaults.vpn.timeout, 5);
    EXPECT_EQ(defaults.bodyPace.grace, std::chrono::seconds(20));
    EXPECT_EQ(defaults.bodyPace.window, std::chrono::seconds(20));
    EXPECT_EQ(defaults.bodyPace.bytesPerSecond, 500);
    EXPECT_EQ(defaults.connectionsInAll, 512);

    const ServiceTiming set = ServiceTiming::fromEnvironment(
        {{"TARNIX_TEST_MAINTENANCE", "0.2,2"}, {"TARNIX_TEST_VPN", "0.25,1,2,1.5"}});
    EXPECT_EQ(set.statusInterval, 0.2);
    EXPECT_EQ(set.pruneInterval, 2);
    EXPECT_EQ(set.vpn.every, 0.25);
    EXPECT_EQ(set.vpn.slowAfter, 1);
    EXPECT_EQ(set.vpn.maxInterval, 2);
    EXPECT_EQ(set.vpn.timeout, 1.5);

    const ServiceTiming shortened = ServiceTiming::fromEnvironment(
        {{"TARNIX_TEST_BODY_PACE", "0.5,1.25,100"}, {"TARNIX_TEST_CONNECTIONS", "64"}});
    EXPECT_EQ(shortened.bodyPace.grace, std::chrono::milliseconds(500));
    EXPECT_EQ(shortened.bodyPace.window, std::chrono::milliseconds(1250));
    EXPECT_EQ(shortened.bodyPace.bytesPerSecond, 100);
    EXPECT_EQ(shortened.connectionsInAll, 64);
    EXPECT_EQ(shortened.connectionsPerClient, 32);
    const ServiceTiming fewPerClient = ServiceTiming::fromEnvironment({{"TARNIX_TEST_CONNECTIONS", "32,4"}});
    EXPECT_EQ(fewPerClient.connectionsInAll, 32);
    EXPECT_EQ(fewPerClient.connectionsPerClient, 4);

    for (const char* bad : {"", "1", "1,2,3", "0,1", "-1,2", "1,x", "1,2,", "nan,1", "inf,1", "1e300,1" }) {
        const ServiceTiming ignored = ServiceTiming::fromEnvironment({{"TARNIX_TEST_MAINTENANCE", bad}});
        EXPECT_EQ(ignored.statusInterval, 30) << bad;
        EXPECT_EQ(ignored.pruneInterval, 86400) << bad;
    }
}

}  // namespace
}  // namespace tarnix
