// The remote-access object: its two rule sets, their order, and the defaults of the policy.
#include "settings/remote_access_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "settings/settings_fixtures.h"
#include "settings/settings_problem.h"

namespace tarnix {
namespace {

std::string problemOf(const std::function<void()>& check) {
    try {
        check();
    } catch (const SettingsProblem& problem) {
        return problem.message();
    }
    return "passes";
}

TEST(RemoteAccessSettingsTest, ValidateChecksRangesThePasswordTheHostTheFilesAndTheListeners) {
    const std::string hash = test::kStoredPassword;
    const std::string badHash = "remoteAccess: passwordHash is not one Tarnix made; set the password with tarnixd password";
    struct Case {
        RemoteAccessSettings settings;
        std::string message;
    };
    const Case cases[] = {
        {{}, "passes"},
        {{.maxDocumentMB = 1, .requestsPerMinute = 10}, "passes"},
        {{.maxDocumentMB = 4096, .requestsPerMinute = 100000}, "passes"},
        {{.maxDocumentMB = 0}, "remoteAccess: maxDocumentMB must be 1 to 4096"},
        {{.maxDocumentMB = 4097}, "remoteAccess: maxDocumentMB must be 1 to 4096"},
        {{.requestsPerMinute = 9}, "remoteAccess: requestsPerMinute must be 10 to 100000"},
        {{.requestsPerMinute = 100001}, "remoteAccess: requestsPerMinute must be 10 to 100000"},
        // A range fault is reported before a bad hash.
        {{.maxDocumentMB = -5, .passwordHash = ""}, "remoteAccess: maxDocumentMB must be 1 to 4096"},
        {{.passwordHash = hash}, "passes"},
        {{.passwordHash = ""}, badHash},
        {{.passwordHash = "pbkdf2-sha256$60000$c2FsdA=="}, badHash},
        {{.passwordHash = "pbkdf2-sha256$999$c2FsdHNhbHRzYWx0c2FsdA==$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g="},
         badHash},
        // A hash of 31 bytes.
        {{.passwordHash = "pbkdf2-sha256$60000$c2FsdHNhbHRzYWx0c2FsdA==$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhcw=="},
         badHash},
        {{.publicHost = "print.example.org:8632"}, "passes"},
        {{.publicHost = ""}, "remoteAccess: publicHost must be a host name or address"},
        {{.publicHost = "my host"}, "remoteAccess: publicHost must be a host name or address"},
        {{.publicHost = "host/ipp"}, "remoteAccess: publicHost must be a host name or address"},
        {{.certificateFile = "/c.pem"}, "remoteAccess: certificateFile and keyFile go together"},
        {{.keyFile = "/k.pem"}, "remoteAccess: certificateFile and keyFile go together"},
        {{.certificateFile = "/c.pem", .keyFile = "/k.pem"}, "passes"},
        {{.plainIPP = false}, "passes"},
        {{.ipps = false}, "passes"},
        {{.ipps = false, .plainIPP = false}, "remoteAccess: with both plainIPP and ipps off, nothing could print"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(problemOf([&] { c.settings.validate(); }), c.message)
            << json::write(c.settings.toJSON());
    }
}

TEST(RemoteAccessSettingsTest, SavingNeedsIPPSForAPasswordAndAPasswordForAnywhere) {
    const std::string hash = test::kStoredPassword;
    struct Case {
        RemoteAccessSettings settings;
        std::string message;
    };
    const Case cases[] = {
        {{.ipps = false, .passwordHash = hash},
         "remoteAccess: a printing password needs ipps on, since phones send it only over an encrypted connection"},
        {{.allow = AccessPolicy::Reach::anywhere, .passwordHash = hash}, "passes"},
        {{.allow = AccessPolicy::Reach::anywhere},
         "remoteAccess: printing from anywhere needs a printing password, or anyone on the internet could print"},
        {{}, "passes"},
        {{.allow = AccessPolicy::Reach::lan, .ipps = false}, "passes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(problemOf([&] { c.settings.validateForSaving(); }), c.message)
            << json::write(c.settings.toJSON());
    }
}

TEST(RemoteAccessSettingsTest, PolicyFillsInTheDefaults) {
    const AccessPolicy defaults = RemoteAccessSettings{}.policy();
    EXPECT_EQ(defaults.reach, AccessPolicy::Reach::lanAndVPN);
    EXPECT_EQ(defaults.maxDocumentBytes, 209715200);
    EXPECT_EQ(defaults.requestsPerMinute, 600);

    const AccessPolicy set =
        RemoteAccessSettings{.allow = AccessPolicy::Reach::lan, .maxDocumentMB = 1, .requestsPerMinute = 10}.policy();
    EXPECT_EQ(set.reach, AccessPolicy::Reach::lan);
    EXPECT_EQ(set.maxDocumentBytes, 1048576);
    EXPECT_EQ(set.requestsPerMinute, 10);
    // An unchecked record cannot make the shift overflow.
    EXPECT_EQ(RemoteAccessSettings{.maxDocumentMB = int64_t{1} << 50}.policy().maxDocumentBytes,
              std::numeric_limits<int64_t>::max());
}

TEST(RemoteAccessSettingsTest, JSONFormRoundTripsAndLeavesAbsentFieldsOut) {
    const RemoteAccessSettings settings{.allow = AccessPolicy::Reach::anywhere, .maxDocumentMB = 50,
                                        .plainIPPOffLAN = true, .publicHost = "print.example.org"};
    const json::Value value = settings.toJSON();
    EXPECT_EQ(json::write(value),
              R"({"allow":"anywhere","maxDocumentMB":50,"plainIPPOffLAN":true,"publicHost":"print.example.org"})");
    EXPECT_EQ(RemoteAccessSettings::fromJSON(json::Reader(value)), settings);
    EXPECT_EQ(RemoteAccessSettings::keys().size(), 10u);
}

}  // namespace
}  // namespace tarnix
