// tarnixd password: the settings fetched, the new hash sent back, the length counted in characters.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "access/password.h"
#include "control/control_protocol.h"
#include "service/password_command.h"
#include "service/subcommand_test_support.h"
#include "testkit/temp_dir.h"

namespace tarnix::test {
namespace {

TEST(PasswordSubcommandTest, ArgumentsItCannotUseEndItBeforeAnythingIsSent) {
    expectRefusals({
        {"password --bogus", 2, "tarnixd: unknown option --bogus\n\nUsage: tarnixd password"},
    });
}

TEST(PasswordSubcommandTest, FetchesTheSettingsThenSavesTheNewHash) {
    const TempDir dir("tarnix-password-cli");
    FakeService service(dir.path());
    ServiceConfiguration held;
    held.keepDocumentsDays = 9;
    RemoteAccessSettings access;
    access.ipps = true;
    held.remoteAccess = access;
    // The lambda captures held by reference, so the change made to held further down is what the
    // next getSettings returns. A setSettings is answered with plain success and no settings
    // attached.
    service.answer = [&](const ControlRequest& request) {
        ControlResponse answer(true);
        if (request.op == ControlOperation::getSettings) {
            answer.settings = SettingsSnapshot{.settings = held, .path = "x", .fixedByCommandLine = {}, .rejected = {}};
        }
        return answer;
    };
    const std::string stateDir = " --state-dir " + dir.path().string();

    // The typed line ends in a newline, but the hash checked below matches "secret" without it, so
    // the command has to drop the line end before hashing.
    auto result = tarnixd("password" + stateDir, "secret\n");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "Printing now needs the password, over IPPS only. Tarnix is restarting to apply it.\n");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].op, ControlOperation::getSettings);
    ASSERT_EQ(requests[1].op, ControlOperation::setSettings);
    const auto sent = requests[1].settings.value();
    EXPECT_EQ(sent.keepDocumentsDays, 9) << "the rest of the settings goes back as it came";
    // Decoding the hash and trying the password against it keeps the test independent of the
    // encoded text.
    const auto hash = PasswordHash::fromEncoded(sent.remoteAccess->passwordHash.value());
    ASSERT_TRUE(hash);
    EXPECT_TRUE(hash->matches("secret"));

    // Too short: refused once the settings were fetched, and nothing is saved.
    result = tarnixd("password" + stateDir, "abc\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.output.find("tarnixd: the password must be at least 4 characters"), std::string::npos);
    requests = service.requests();
    // Recorded requests add up over the runs: two from the first, one more from the refused run. A
    // fourth would mean something was saved.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].op, ControlOperation::getSettings);

    // Gives the service a password to clear. Until here held has no hash, so the last check would
    // pass even if --clear sent the settings back untouched.
    access.passwordHash = hash->encoded();
    held.remoteAccess = access;
    result = tarnixd("password --clear" + stateDir);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "Printing no longer needs a password. Tarnix is restarting to apply it.\n");
    EXPECT_FALSE(service.requests().back().settings->remoteAccess->passwordHash);
}

TEST(PasswordSubcommandTest, TheMinimumLengthCountsCharactersNotBytes) {
    // Wrong ways of counting fail a row: two "ä" are 4 bytes and three with a combining mark are 6
    // code points, yet neither reaches 4 characters. Those literals are split after \x88 because a
    // hex escape takes in every hex digit that follows, and the next a is one.
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"abc", false},
        {"abcd", true},
        {"\xC3\xA4\xC3\xA4", false},                    // "ää": 4 bytes, 2 characters
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", true},          // "ääää"
        {"a\xCC\x88" "a\xCC\x88" "a\xCC\x88", false},        // three "ä" written with a combining mark
        {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91", false},  // three keys, 12 bytes
    };
    for (const auto& [password, accepted] : cases) EXPECT_EQ(longEnoughPassword(password), accepted) << password;
}

}  // namespace
}  // namespace tarnix::test
