// Instance names: the 63-byte cut on character boundaries, the name format and the renaming rule.
#include "bonjour/instance_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bonjour/registration_error.h"

namespace tarnix::bonjour {
namespace {

TEST(InstanceName, IsCutToSixtyThreeBytesOnACharacterBoundary) {
    const std::string sixtyTwo(62, 'a');
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"Office", "Office"},
        {std::string(63, 'x'), std::string(63, 'x')},
        {std::string(70, 'x'), std::string(63, 'x')},
        // "é" is two bytes: it does not fit after 62 bytes and goes whole.
        {sixtyTwo + "\xC3\xA9", sixtyTwo},
        // A four-byte emoji starting at byte 61 would end at 65.
        {std::string(60, 'b') + "\xF0\x9F\x96\xA8" "c", std::string(60, 'b')},
        // Bad UTF-8 is repaired before the cut, so the cut never leaves half a sequence behind.
        {"Lab \xFF", "Lab \xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        const std::string cut = instanceName(c.name);
        EXPECT_EQ(cut, c.expected) << c.name;
        EXPECT_LE(cut.size(), kMaxInstanceNameBytes);
    }
}

TEST(InstanceName, FormattedNamesReplaceTheTokensOnce) {
    EXPECT_EQ(formattedName("Laser", "Tolven's Laptop", "{printer} via {host}"), "Laser via Tolven's Laptop");
    EXPECT_EQ(formattedName("Laser", "Box", ""), "Laser");
    EXPECT_EQ(formattedName("", "Box", "{printer} @ {host}"), "Printer @ Box");
    // A printer named after a token keeps its name: the replacement text is not read again.
    EXPECT_EQ(formattedName("{host}", "Box", "{printer} via {host}"), "{host} via Box");
    EXPECT_EQ(formattedName(std::string(60, 'p'), "Box", "{printer} via {host}"),
              std::string(60, 'p') + " vi");
}

TEST(InstanceName, RenamingOnConflictUsesTheComputerNameOnce) {
    struct Case {
        std::string taken;
        std::string computer;
        std::string format;
        std::optional<std::string> expected;
    } cases[] = {
        {"Office", "Studio", "{printer} via {host}", "Office via Studio"},
        {"Office", "Studio", "{host}: {printer}", "Studio: Office"},
        // Already made with this computer's name, so renaming again would only repeat it.
        {"Office via Studio", "Studio", "{printer} via {host}", std::nullopt},
        {"OFFICE VIA STUDIO", "studio", "{printer} via {host}", std::nullopt},
        {"Büro via MÜNCHEN", "münchen", "{printer} via {host}", std::nullopt},
        {"Office", "", "{printer} via {host}", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renamedOnConflict(c.taken, c.computer, c.format), c.expected) << c.taken << " / " << c.computer;
    }
}

TEST(InstanceName, RenamingTakesTheGivenFormatterAndStillCutsItsName) {
    const auto shout = [](std::string_view name, std::string_view host, std::string_view) {
        return std::string(name) + " @ " + std::string(host) + " " + std::string(80, '!');
    };
    const auto renamed = renamedOnConflict("Office", "Studio", "{printer} via {host}", shout);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(*renamed, "Office @ Studio " + std::string(47, '!'));
    EXPECT_EQ(renamedOnConflict("Office @ Studio", "Studio", "", shout), std::nullopt);
}

TEST(RegistrationError, CarriesTheCodeInItsText) {
    const RegistrationError error(-65548);
    EXPECT_EQ(error.code(), -65548);
    EXPECT_STREQ(error.what(), "DNSServiceRegister failed with error -65548");
}

}  // namespace
}  // namespace tarnix::bonjour
