// Comparing and merging whole settings.
#include "settings/service_configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix {
namespace {

ServiceConfiguration read(const std::string& text) {
    const json::Value value = json::parse(text);
    return ServiceConfiguration::fromJSON(json::Reader(value));
}

TEST(SettingsComparisonTest, NormalizedDropsEmptyCollectionsButKeepsPrinters) {
    const auto settings = read(R"({"only": [], "exclude": [], "holdQueues": [], "pools": [], "printerNames": {},
        "fallbacks": {}, "direct": {}, "trustedCertificates": {}, "remoteAccess": {}, "printers": []})");
    EXPECT_EQ(settings.normalized(), ServiceConfiguration{.printers = std::vector<VirtualPrinterSpec>{}});
    const auto ippsOff = read(R"({"remoteAccess": {"ipps": false}})");
    EXPECT_EQ(ippsOff.normalized(), ippsOff);

    EXPECT_TRUE(read(R"({"exclude": [], "remoteAccess": {}})").isEquivalent(ServiceConfiguration{}));
    EXPECT_FALSE(read(R"({"printers": []})").isEquivalent(ServiceConfiguration{}));
}

TEST(SettingsComparisonTest, ChangedSettingsNamesTopLevelKeysInOrder) {
    struct Case {
        std::string from;
        std::string to;
        std::vector<std::string> changed;
    };
    const Case cases[] = {
        {R"({"keepDocumentsDays": 30})", "{}", {"keepDocumentsDays"}},
        {R"({"nameFormat": "{printer}", "printers": [{"name": "A"}, {"name": "B", "folder": "/x"}]})",
         R"({"nameFormat": "{printer} on {host}", "printers": [{"name": "A"}, {"name": "B", "folder": "/y"}]})",
         {"nameFormat", "printers"}},
        {R"({"direct": {}})", "{}", {}},
        {R"({"remoteAccess": {}, "only": []})", R"({"remoteAccess": null})", {}},
        {R"({"printers": []})", "{}", {"printers"}},
        {R"({"owner": "ann", "version": 1})", R"({"version": 1, "owner": "ann"})", {}},
        {R"({"trustedCertificates": {"a:1": "x"}})", R"({"trustedCertificates": {"a:1": "y"}, "owner": "b"})",
         {"owner", "trustedCertificates"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceConfiguration::changedSettings(read(c.from), read(c.to)), c.changed) << c.from << " -> " << c.to;
    }
}

TEST(SettingsComparisonTest, ARecordThatCannotBeWrittenCountsAsHavingNoKeys) {
    auto broken = read(R"({"owner": "ann", "printers": [{"name": "A"}]})");
    (*broken.printers)[0].resolution = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(ServiceConfiguration::changedSettings(read(R"({"owner": "ann", "keepDocumentsDays": 3})"), broken),
              (std::vector<std::string>{"keepDocumentsDays", "owner"}));
}

TEST(SettingsComparisonTest, ThreeWayMergesTakeMineWhereMineChangedAndTheirsElsewhere) {
    struct Case {
        std::string mine;
        std::string base;
        std::string theirs;
        std::string merged;
    };
    const Case cases[] = {
        // Two different keys changed: both changes are kept.
        {R"({"nameFormat": "{printer} at home", "keepDocumentsDays": 30})", R"({"keepDocumentsDays": 30})",
         R"({"keepDocumentsDays": 7})", R"({"keepDocumentsDays": 7, "nameFormat": "{printer} at home"})"},
        // Mine removed a key that theirs changed: the removal wins.
        {R"({})", R"({"owner": "ann"})", R"({"owner": "bea"})", R"({})"},
        // Mine unchanged: theirs' printers.
        {R"({"printers": [{"name": "A"}]})", R"({"printers": [{"name": "A"}]})",
         R"({"printers": [{"name": "A"}, {"name": "B"}]})", R"({"printers": [{"name": "A"}, {"name": "B"}]})"},
        // Lists merge whole: mine changed one printer, theirs another; mine's list wins.
        {R"({"printers": [{"name": "A", "hold": true}, {"name": "B"}]})",
         R"({"printers": [{"name": "A"}, {"name": "B"}]})",
         R"({"printers": [{"name": "A"}, {"name": "B", "hold": true}]})",
         R"({"printers": [{"name": "A", "hold": true}, {"name": "B"}]})"},
        // An empty list where base had none is a change of mine.
        {R"({"only": []})", R"({})", R"({"keepDocumentsDays": 5})", R"({"only": [], "keepDocumentsDays": 5})"},
        // Keys only theirs has stay; both changed one key: mine wins.
        {R"({"owner": "ann"})", R"({"owner": "cid"})", R"({"owner": "bea", "shareMacPrinters": false})",
         R"({"owner": "ann", "shareMacPrinters": false})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceConfiguration::merging(read(c.mine), read(c.base), read(c.theirs)), read(c.merged))
            << c.mine << " / " << c.base << " / " << c.theirs;
    }
}

TEST(SettingsComparisonTest, AMergeThatCannotBeWrittenIsMine) {
    auto mine = read(R"({"owner": "ann", "printers": [{"name": "A"}]})");
    (*mine.printers)[0].resolution = std::numeric_limits<double>::infinity();
    const auto merged = ServiceConfiguration::merging(mine, read("{}"), read(R"({"keepDocumentsDays": 1})"));
    ASSERT_TRUE(merged.printers);
    EXPECT_EQ(merged.owner, "ann");
    EXPECT_FALSE(merged.keepDocumentsDays);
}

}  // namespace
}  // namespace tarnix
