// The update feed: reading, the choice of the update, download and move addresses, checksums and versions.
#include "support_kit/update_feed.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

using Release = UpdateFeed::Release;

// The parentheses matter: with braces, 64 would be taken as a character code and the string would
// have two characters.
const std::string kDigest(64, 'a');

// The defaults make a release that passes validation for a build of 1 or more, so a case spoils
// just the field it is about. The version follows the build: release(9) is version "1.9".
Release release(int64_t build, std::string url = "https://downloads.tarnix.app/Tarnix.zip",
                std::string sha256 = kDigest, std::optional<std::string> minimum = std::nullopt) {
    // The std::nullopt is the size. The trailing date and notes aren't listed and stay absent.
    return Release{"1." + std::to_string(build), build, std::move(url), std::move(sha256), std::nullopt,
                   std::move(minimum)};
}

TEST(UpdateFeedTest, ReadsFeedsAndRefusesUnreadableOrNewerOnes) {
    // Reading doesn't judge the releases: the checksum "AB" is far too short, yet it is kept as
    // written. Rejecting such an entry is left to validate and newestUpdate, so one bad release
    // doesn't cost the whole feed.
    const auto feed = UpdateFeed::decode(R"({"feedVersion": 1, "extra": [1, 2], "moved": null, "releases": [
        {"version": "1.2", "build": 12, "url": "https://x.tarnix.app/a.zip", "sha256": "AB", "size": 10,
         "minimumSystemVersion": "12", "date": "2026-01-01", "notes": "n/a", "unknown": true}]})");
    ASSERT_EQ(feed.releases.size(), 1u);
    EXPECT_EQ(feed.releases[0], (Release{"1.2", 12, "https://x.tarnix.app/a.zip", "AB", 10, "12", "2026-01-01", "n/a"}));
    EXPECT_FALSE(feed.moved);
    // Older formats, even 0 and negative ones, are read.
    EXPECT_EQ(UpdateFeed::decode(R"({"feedVersion": 0, "releases": []})").feedVersion, 0);
    EXPECT_EQ(UpdateFeed::decode(R"({"feedVersion": -3, "releases": []})").feedVersion, -3);

    // A feed that is well formed but too new gets its own kind of problem, because its message
    // tells the user what to do, while the unreadable kind gives a parsing reason.
    const auto newer = test::thrownError<UpdateFeed::Problem>([] { UpdateFeed::decode(R"({"feedVersion": 2, "releases": []})"); });
    ASSERT_TRUE(newer);
    EXPECT_EQ(*newer, UpdateFeed::Problem::newerFeed(2));
    EXPECT_STREQ(newer->what(), "the update feed is format 2, newer than this Tarnix understands; download the latest "
                                "Tarnix once");

    // A null reason means that only the kind and the start of the message are checked, not the
    // detail after it. Positions in a reason count from 1, so the first release is "item 1".
    const struct {
        const char* text;
        const char* reason;
    } unreadable[] = {
        {R"({"feedVersion": 1})", "releases is missing"},
        // The whole feed is read before its format is looked at.
        {R"({"feedVersion": 2})", "releases is missing"},
        {R"({"feedVersion": "1", "releases": []})", "feedVersion has the wrong type"},
        {R"({"feedVersion": 1.5, "releases": []})", nullptr},
        {R"({"feedVersion": 1, "releases": [{"version": "1", "build": 2, "url": "https://a.b/"}]})",
         "releases, item 1, sha256 is missing"},
        {R"({"feedVersion": 1, "releases": [{"version": "1", "build": null, "url": "u", "sha256": "s"}]})", nullptr},
        {R"({"feedVersion": 1, "moved": 5, "releases": []})", "moved has the wrong type"},
        {R"([1, 2])", nullptr},
        {"", nullptr},
        {"{\"feedVersion\": 1, \"releases\": [", nullptr},
    };
    for (const auto& row : unreadable) {
        SCOPED_TRACE(row.text);
        const auto problem = test::thrownError<UpdateFeed::Problem>([&] { UpdateFeed::decode(row.text); });
        // This has to stop the test on failure, since the lines after it dereference the result.
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind(), UpdateFeed::Problem::Kind::unreadable);
        EXPECT_TRUE(std::string(problem->what()).starts_with("the update feed couldn't be read: "));
        if (row.reason) {
            EXPECT_EQ(problem->reason(), row.reason);
        }
    }
    EXPECT_STREQ(UpdateFeed::Problem::badRelease("x").what(), "the update feed lists a release Tarnix can't use: x");
}

TEST(UpdateFeedTest, EncodesSortedWithPlainSlashesAndReadsBackEqual) {
    // One release has notes and the other doesn't, so the round trip covers an optional field both
    // present and absent.
    UpdateFeed feed{1, "https://feeds.tarnix.app/v2/feed.json", {release(3), release(4, "https://a.tarnix.app/b.zip")}};
    feed.releases[1].notes = "fixes";
    const std::string text = feed.encoded();
    EXPECT_NE(text.find("\"https://feeds.tarnix.app/v2/feed.json\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    // Absent fields are left out, not written as null, although reading accepts null for moved.
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_LT(text.find("\"feedVersion\""), text.find("\"moved\""));
    EXPECT_LT(text.find("\"build\""), text.find("\"sha256\""));
    EXPECT_EQ(UpdateFeed::decode(text), feed);
}

TEST(UpdateFeedTest, NewestUpdateTakesTheHighestUsableBuildAndTheFirstOfEqualOnes) {
    // The patch number is high on purpose: 15.0.9 still fails a minimum of 15.1, because the minor
    // number decides first.
    const SystemVersion system{15, 0, 9};
    // An unusable release is passed over and the search goes on: of builds 6 and 8 with a 63-digit
    // checksum on 8, the answer is 6. Equal builds differ in their address, which shows that the
    // earlier one was kept. The builds 0 and -1 are tried against a running build of -5, so they
    // would count as newer and just the rule against builds below 1 can turn them down.
    const struct {
        const char* name;
        std::vector<Release> releases;
        int64_t currentBuild;
        std::optional<Release> expected;
    } cases[] = {
        {"highest build wins", {release(5), release(9), release(7)}, 4, release(9)},
        {"the first of equal builds", {release(9, "https://one.tarnix.app/a"), release(9, "https://two.tarnix.app/a")},
         4, release(9, "https://one.tarnix.app/a")},
        {"the running build is no update", {release(4)}, 4, std::nullopt},
        {"older builds are no update", {release(2), release(3)}, 4, std::nullopt},
        {"a 63-digit checksum is skipped for the next newer one",
         {release(6), release(8, "https://a.tarnix.app/x", std::string(63, 'a'))}, 4, release(6)},
        {"plain http elsewhere than here is skipped", {release(8, "http://192.168.1.10/x.zip"), release(5)}, 4,
         release(5)},
        {"a build below 1 is skipped", {release(0), release(-1)}, -5, std::nullopt},
        {"a newer system required is skipped",
         {release(8, "https://a.tarnix.app/x", kDigest, "15.1"), release(6, "https://a.tarnix.app/y", kDigest, "15")},
         4, release(6, "https://a.tarnix.app/y", kDigest, "15")},
        {"an empty minimum is met", {release(8, "https://a.tarnix.app/x", kDigest, "")}, 4,
         release(8, "https://a.tarnix.app/x", kDigest, "")},
        {"no releases", {}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UpdateFeed feed{1, std::nullopt, c.releases};
        EXPECT_EQ(feed.newestUpdate(c.currentBuild, system), c.expected);
    }
}

TEST(UpdateFeedTest, ValidationGivesTheFirstBrokenRule) {
    // The release with build 0 also has a bad address and a bad checksum, so its reason shows that
    // the build is checked first. Checksums are tried one digit short, one digit long and at the
    // right length with a letter that isn't hex; upper-case digits pass.
    const struct {
        Release release;
        std::optional<std::string> reason;
    } cases[] = {
        {release(3), std::nullopt},
        {release(3, "https://a.tarnix.app/x", std::string(64, 'F')), std::nullopt},
        {release(0, "ftp://x", "short"), "build 0"},
        {release(3, "ftp://a.tarnix.app/x"), "ftp://a.tarnix.app/x isn't an https address"},
        {release(3, "http://printer.local/x.zip"), "http://printer.local/x.zip isn't an https address"},
        {release(3, "https://a b/x"), "https://a b/x isn't an https address"},
        {release(3, "https:///x"), "https:///x isn't an https address"},
        {release(3, "https://a.tarnix.app/x", std::string(63, 'a')), "the SHA-256 of build 3 isn't 64 hex digits"},
        {release(3, "https://a.tarnix.app/x", std::string(65, 'a')), "the SHA-256 of build 3 isn't 64 hex digits"},
        {release(3, "https://a.tarnix.app/x", std::string(63, 'a') + "g"), "the SHA-256 of build 3 isn't 64 hex digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release.url);
        EXPECT_EQ(UpdateFeed::validate(c.release), c.reason);
    }
}

TEST(UpdateFeedTest, DownloadsOnlyOverHTTPSOrToThisComputer) {
    // Plain http is allowed for localhost and the loopback addresses, and the host is compared as
    // a whole: a longer name that merely starts with localhost is refused, as is an address on the
    // local network. The rest must be well formed even with https. A port above 65535, a raw
    // space, a broken percent escape, a raw non-ASCII letter and an unclosed bracket each fail.
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"https://downloads.tarnix.app/Tarnix.zip", true},
        {"HTTPS://Downloads.Tarnix.App/Tarnix.zip", true},
        {"https://user:pw@host.example:8443/a?b=c#d", true},
        {"https://[2001:db8::1]/a", true},
        {"http://localhost:8080/Tarnix.zip", true},
        {"http://LOCALHOST/x", true},
        {"http://127.0.0.1/x", true},
        {"http://[::1]:99/x", true},
        {"http://192.168.1.10/Tarnix.zip", false},
        {"http://localhost.evil.example/x", false},
        {"http:/localhost/x", false},
        {"https://", false},
        {"https:x", false},
        {"downloads.tarnix.app/Tarnix.zip", false},
        {"//downloads.tarnix.app/x", false},
        {"file:///tmp/Tarnix.zip", false},
        {"ftp://downloads.tarnix.app/x", false},
        {"https://host:99999/x", false},
        {"https://host/a b", false},
        {"https://host/%zz", false},
        {"https://ho\xC3\xA9st/", false},
        {"https://[::1/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateFeed::isAllowedDownload(c.address), c.allowed) << c.address;
    }
}

TEST(UpdateFeedTest, TheFeedMovesOnlyToHTTPSWithinTheMakersDomains) {
    const std::string from = "https://feeds.tarnix.app/feed.json";
    // A host must equal one of the domains or end in a dot followed by it, so a name that only
    // ends in the same letters is refused. One trailing dot is accepted, two are not. A port other
    // than 443 or a user name rules the move out, and so does the address the feed came from,
    // which would otherwise lead back to itself.
    const struct {
        std::optional<std::string> moved;
        bool followed;
    } cases[] = {
        {"https://new.tarnix.app/feed.json", true},
        {"https://tarnix.app/feed.json", true},
        {"https://a.b.marrowby.com/feed.json", true},
        {"https://new.tarnix.app./feed.json", true},
        {"HTTPS://NEW.TARNIX.APP/feed.json", true},
        {"https://new.tarnix.app:443/feed.json", true},
        {std::nullopt, false},
        {from, false},
        {"https://new.tarnix.app:8443/feed.json", false},
        {"https://user@new.tarnix.app/feed.json", false},
        {"https://user:pw@new.tarnix.app/feed.json", false},
        {"http://new.tarnix.app/feed.json", false},
        {"https://eviltarnix.app/feed.json", false},
        {"https://tarnix.app.evil.example/feed.json", false},
        {"https://new.tarnix.app..", false},
        {"https:///feed.json", false},
        {"not an address", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moved.value_or("(absent)"));
        const UpdateFeed feed{1, c.moved, {}};
        // A followed move is returned exactly as the feed wrote it: upper-case letters, the
        // trailing dot and the port all stay.
        EXPECT_EQ(feed.movedURL(from), c.followed ? c.moved : std::nullopt);
    }
    EXPECT_TRUE(UpdateFeed::isMovableHost("tarnix.app."));
    EXPECT_FALSE(UpdateFeed::isMovableHost("TARNIX.APP"));  // the caller lower-cases
}

TEST(UpdateFeedTest, SystemVersionsCompareByMajorMinorPatch) {
    // Missing parts count as 0 and empty ones are dropped, so "15..4" means 15.4: system 15.4.0
    // meets it and 15.3.9 doesn't. Parts after the third are ignored. Text that gives no usable
    // number, such as one too large to hold, doesn't block an update: even system 0.0.0 meets it.
    const struct {
        SystemVersion system;
        const char* required;
        bool met;
    } cases[] = {
        {{15, 0, 0}, "15", true},
        {{15, 0, 9}, "15.1", false},
        {{15, 0, 0}, "", true},
        {{15, 4, 0}, "15..4", true},
        {{15, 3, 9}, "15..4", false},
        {{15, 0, 0}, "15.x", true},
        {{15, 4, 1}, "15.4.1.7", true},
        {{16, 0, 0}, "15.9.9", true},
        {{14, 99, 99}, "15", false},
        {{12, 0, 0}, "+12", true},
        {{0, 0, 0}, "-1", true},
        {{0, 0, 0}, "+-1", true},
        {{0, 0, 0}, "99999999999999999999", true},
        {{15, 0, 0}, " 15", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateFeed::systemVersion(c.system, c.required), c.met) << c.system.text() << " vs " << c.required;
    }
}

TEST(UpdateFeedTest, ChecksumsMatchInEitherCaseAndNeverWhenEmpty) {
    test::TempDir dir("tarnix-feed");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the digest reads the file.
    std::ofstream(dir / "download.zip") << "abc";
    const auto digest = UpdateFeed::fileDigest(dir / "download.zip");
    ASSERT_TRUE(digest);
    // The published SHA-256 test value for "abc", in the lower-case form that fileDigest returns.
    EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A file that can't be read gives no digest, which keeps it apart from an empty file.
    EXPECT_FALSE(UpdateFeed::fileDigest(dir / "missing.zip"));

    Release upper = release(2, "https://a.tarnix.app/x", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_TRUE(UpdateFeed::checksum(*digest, upper));
    Release other = upper;
    // The changed checksum still has 64 hex digits, so it is refused for its value and not for its
    // form.
    other.sha256[0] = 'C';
    EXPECT_FALSE(UpdateFeed::checksum(*digest, other));
    // A release without a proper digest matches nothing, not even an empty or cut one.
    EXPECT_FALSE(UpdateFeed::checksum("", release(2, "https://a.tarnix.app/x", "")));
    // Apart from case the two texts are equal, so a plain comparison would accept them; the
    // required length of 64 digits is what refuses them.
    EXPECT_FALSE(UpdateFeed::checksum("ba78", release(2, "https://a.tarnix.app/x", "BA78")));
}

}  // namespace
}  // namespace tarnix
