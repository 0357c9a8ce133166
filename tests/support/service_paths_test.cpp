// Standard folders for both platforms, with and without XDG values.
#include "support/service_paths.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

// Compares whole ServicePaths values for given environments. On Linux the two system folders stay
// fixed, while each user folder follows its own XDG variable, but only when the value starts with
// a slash. The environment is passed in as a map, so these cases do not depend on the real one.
TEST(ServicePathsTest, LinuxFoldersFollowAbsoluteXDGValuesOnly) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env environment;
        std::string userState;
        std::string userLogs;
    };
    // A relative "data", an empty value and "~/x" all fall back to the default below "~".
    // "/tarnix" is appended without trimming, so "/data/" gives "/data//tarnix".
    const Case cases[] = {
        {{}, "~/.local/share/tarnix", "~/.local/state/tarnix"},
        {{{"XDG_DATA_HOME", "/data"}}, "/data/tarnix", "~/.local/state/tarnix"},
        {{{"XDG_DATA_HOME", "/data/"}}, "/data//tarnix", "~/.local/state/tarnix"},
        {{{"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "/st"}}, "~/.local/share/tarnix", "/st/tarnix"},
        {{{"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", "~/x"}}, "~/.local/share/tarnix", "~/.local/state/tarnix"},
    };
    for (const auto& c : cases) {
        const auto paths = ServicePaths::standard(ServicePaths::Platform::linux, c.environment);
        EXPECT_EQ(paths, (ServicePaths{"/var/lib/tarnix", "/var/log/tarnix", c.userState, c.userLogs}));
    }
}

TEST(ServicePathsTest, MacOSFoldersIgnoreTheEnvironment) {
    const ServicePaths expected{"/Library/Application Support/Tarnix", "/Library/Logs/Tarnix",
                                "~/Library/Application Support/Tarnix", "~/Library/Logs/Tarnix"};
    EXPECT_EQ(ServicePaths::standard(ServicePaths::Platform::macOS, {}), expected);
    EXPECT_EQ(ServicePaths::standard(ServicePaths::Platform::macOS, {{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}}),
              expected);
}

TEST(ServicePathsTest, CurrentIsThisPlatformsFoldersForThisProcess) {
    const auto& current = ServicePaths::current();
    EXPECT_EQ(current.systemState, "/var/lib/tarnix");
    // Only the ending is checked, because the part before it can depend on the environment of the
    // test process.
    EXPECT_TRUE(current.userState.ends_with("/tarnix"));
    // Equal addresses show that both calls give the same object, not equal copies.
    EXPECT_EQ(&current, &ServicePaths::current());
}

}  // namespace
}  // namespace tarnix
