// The diagnostics consent: when to ask, what answers record, and the file store shared by two instances.
#include "support_kit/diagnostics_consent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

using Prompt = DiagnosticsConsent::Prompt;
using Keys = DiagnosticsConsent::Keys;

// Plays several runs of the program against one store. Each launched() call starts a run and tells
// whether the one before it ended without quitting(); that answer is then handed to prompt(),
// which decides on the question to show.
TEST(DiagnosticsConsentTest, AsksFirstThenOnceAfterAnUncleanEnd) {
    auto store = std::make_shared<MemoryDefaults>();
    DiagnosticsConsent consent(store, true);

    // An empty store has no earlier run in it, so a first launch does not count as following a
    // crash.
    EXPECT_FALSE(consent.launched());
    EXPECT_EQ(consent.prompt(false), Prompt::first);
    consent.answered(Prompt::first, false);
    EXPECT_TRUE(consent.firstPromptAnswered());
    EXPECT_FALSE(consent.sharing());
    // Marks a clean end. Without this call the next launched() would return true.
    consent.quitting();

    // A clean start asks nothing; a start after a run that did not quit asks the second question.
    bool crashed = consent.launched();
    EXPECT_FALSE(crashed);
    EXPECT_EQ(consent.prompt(crashed), std::nullopt);
    // No quitting() came after the previous launch, so this one finds that run still marked as
    // running.
    crashed = consent.launched();
    EXPECT_TRUE(crashed);
    EXPECT_EQ(consent.prompt(crashed), Prompt::crash);
    consent.answered(Prompt::crash, false);
    EXPECT_TRUE(consent.crashPromptUsed());
    // This launch again follows a run that did not quit, but the crash question has been used and
    // is not repeated.
    EXPECT_EQ(consent.prompt(consent.launched()), std::nullopt);

    // Only the settings can turn it on now.
    consent.turnedOn();
    EXPECT_TRUE(consent.sharing());

    // Without a report endpoint nothing is ever asked.
    DiagnosticsConsent noServer(std::make_shared<MemoryDefaults>(), false);
    EXPECT_FALSE(noServer.launched());
    EXPECT_EQ(noServer.prompt(true), std::nullopt);
}

TEST(DiagnosticsConsentTest, AgreeingToEitherQuestionSetsAllThreeKeys) {
    // Agreeing to one question must settle the other as well, or a user who already shares would
    // be asked again after a crash.
    for (const Prompt shown : {Prompt::first, Prompt::crash}) {
        DiagnosticsConsent consent(std::make_shared<MemoryDefaults>(), true);
        consent.answered(shown, true);
        EXPECT_TRUE(consent.sharing());
        EXPECT_TRUE(consent.firstPromptAnswered());
        EXPECT_TRUE(consent.crashPromptUsed());
        EXPECT_EQ(consent.prompt(true), std::nullopt);
    }
    // This form of prompt() takes the whole state as plain flags and needs no store.
    EXPECT_EQ(DiagnosticsConsent::prompt(false, true, true, false, true), Prompt::crash);
    EXPECT_EQ(DiagnosticsConsent::prompt(true, true, false, false, true), std::nullopt);
    EXPECT_EQ(DiagnosticsConsent::Wording::message(Prompt::first),
              std::string(DiagnosticsConsent::Wording::whatIsSent) + " You can change this in Tarnix Settings > Support.");
    EXPECT_TRUE(DiagnosticsConsent::Wording::crash().starts_with(
        "Tarnix closed unexpectedly. It doesn't send crash reports. Tarnix can send"));
}

TEST(DiagnosticsConsentTest, AConsentNotGivenThroughTheQuestionIsDroppedOnce) {
    auto store = std::make_shared<MemoryDefaults>();
    // Sets the sharing key directly, without any record that the first question was answered.
    store->setBool(Keys::share, true);
    DiagnosticsConsent consent(store, true);
    consent.launched();
    EXPECT_FALSE(consent.sharing());
    EXPECT_EQ(consent.prompt(false), Prompt::first);
    consent.answered(Prompt::first, true);
    // The answer is now recorded along with the consent, so another launch keeps it.
    consent.launched();
    EXPECT_TRUE(consent.sharing());
}

TEST(DiagnosticsConsentTest, TheFileStoreKeepsEveryInstancesKeys) {
    test::TempDir dir("tarnix-consent");
    // The two folders above the file do not exist yet. Reading gives false, and the first change
    // has to create them.
    const auto file = dir / "config" / "tarnix" / "diagnostics.json";
    auto first = std::make_shared<FileDefaults>(file);
    auto second = std::make_shared<FileDefaults>(file);
    EXPECT_FALSE(first->boolValue(Keys::share));

    // Two instances writing different keys at once lose none of them.
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) keys.push_back("Key" + std::to_string(i));
    // One thread takes the even keys and the other the odd ones. All keys live in one file, so an
    // instance that wrote back an older copy of it would drop keys the other had just added.
    std::thread a([&] {
        for (size_t i = 0; i < keys.size(); i += 2) first->setBool(keys[i], true);
    });
    std::thread b([&] {
        for (size_t i = 1; i < keys.size(); i += 2) second->setBool(keys[i], true);
    });
    a.join();
    b.join();
    // Reads all keys through the first instance, including the odd ones written by the second.
    for (const auto& key : keys) EXPECT_TRUE(first->boolValue(key)) << key;

    DiagnosticsConsent consent(second, true);
    consent.turnedOn();
    EXPECT_TRUE(DiagnosticsConsent(first, true).sharing());
    EXPECT_NE(test::readText(file).find("\"ShareDiagnostics\" : true"), std::string::npos);

    // A damaged file reads as empty and is replaced by the next change.
    std::ofstream(file) << "{not json";
    EXPECT_FALSE(first->boolValue(Keys::share));
    first->setBool(Keys::running, true);
    EXPECT_TRUE(second->boolValue(Keys::running));
    // Sharing was on before the damage. It is off now because the damaged content was not
    // recovered, and the file holds just the newly written key.
    EXPECT_FALSE(second->boolValue(Keys::share));
    // Valid JSON with values of the wrong type: neither a string nor the number 1 is taken as
    // true.
    std::ofstream(file) << R"({"ShareDiagnostics": "yes", "Running": 1})";
    EXPECT_FALSE(first->boolValue(Keys::share));
    EXPECT_FALSE(first->boolValue(Keys::running));
}

TEST(DiagnosticsConsentTest, TheStandardFileFollowsXDGConfigHome) {
    const char* home = std::getenv("HOME");
    // Copies the text, because the pointer from getenv may no longer hold the old value once HOME
    // is set below.
    const std::string savedHome = home ? home : "";
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", "/cfg", 1), 0);
    EXPECT_EQ(FileDefaults::standardFile(), std::filesystem::path("/cfg/tarnix/diagnostics.json"));
    // A relative value is ignored, and the path is built from HOME and ".config" instead.
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", "relative", 1), 0);
    ASSERT_EQ(::setenv("HOME", "/home/someone", 1), 0);
    EXPECT_EQ(FileDefaults::standardFile(), std::filesystem::path("/home/someone/.config/tarnix/diagnostics.json"));
    ::unsetenv("XDG_CONFIG_HOME");
    if (home) ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace tarnix
