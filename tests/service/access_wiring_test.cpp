// The access gate's rules from the settings' `remoteAccess` object: each field where given, its default where not.
#include "service/access_wiring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix {
namespace {

// Passes four settings, from none at all to every field set, through accessRules and compares the
// resulting policy, plain-IPP flags and password hash with those expected for each.
TEST(AccessWiring, TheRulesTakeEachGivenFigureAndTheDefaultsElsewhere) {
    RemoteAccessSettings everything;
    everything.allow = AccessPolicy::Reach::anywhere;
    everything.maxDocumentMB = 3;
    everything.requestsPerMinute = 20;
    // Both flags are set opposite to the defaults the first three rows expect (false and true), so
    // a field that accessRules ignored would fail the last row.
    everything.plainIPPOffLAN = true;
    everything.plainIPP = false;
    everything.passwordHash = "pbkdf2-sha256$999$AAAA$AAAA";
    RemoteAccessSettings reachOnly;
    reachOnly.allow = AccessPolicy::Reach::lan;

    // Holds one input and the rules it must give. The size limit changes unit on the way:
    // maxDocumentMB 3 must arrive as 3 << 20, which is 3145728 bytes.
    struct Case {
        std::string what;
        std::optional<RemoteAccessSettings> settings;
        AccessPolicy policy;
        bool plainIPPOffLAN;
        bool plainIPP;
        std::optional<std::string> passwordHash;
    };
    const std::vector<Case> cases = {
        {"no remoteAccess object", std::nullopt, AccessPolicy{}, false, true, std::nullopt},
        {"an empty one", RemoteAccessSettings{}, AccessPolicy{}, false, true, std::nullopt},
        {"the reach alone", reachOnly, AccessPolicy{.reach = AccessPolicy::Reach::lan}, false, true, std::nullopt},
        {"every field",
         everything,
         AccessPolicy{.reach = AccessPolicy::Reach::anywhere, .maxDocumentBytes = 3 << 20, .requestsPerMinute = 20},
         true,
         false,
         "pbkdf2-sha256$999$AAAA$AAAA"},
    };
    // The checks are EXPECTs labelled with the row's name, so one failing row does not hide the
    // others.
    for (const auto& c : cases) {
        const AccessGate::Rules rules = accessRules(c.settings);
        EXPECT_EQ(rules.policy, c.policy) << c.what;
        EXPECT_EQ(rules.plainIPPOffLAN, c.plainIPPOffLAN) << c.what;
        EXPECT_EQ(rules.plainIPP, c.plainIPP) << c.what;
        EXPECT_EQ(rules.passwordHash, c.passwordHash) << c.what;
    }
}

}  // namespace
}  // namespace tarnix
