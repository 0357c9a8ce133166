// The redactor: hostile log lines with home folders, host and printer names, user names, e-mail and IP
// addresses and quoted text; the order of the passes; and the tails of texts and files.
#include "support_kit/redactor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

TEST(RedactorTest, TakesPersonalDataOutOfHostileLines) {
    const Redactor redactor({"alice", "a", "bob", "bob"}, "/home/alice//", {"studio", "alice-mac", "x"},
                            {"Zeta", "alpha", "Beta", "studio-2", "HP (2nd) [floor]*", "Zeta"}, "printer");
    const struct {
        const char* line;
        const char* redacted;
    } rows[] = {
        // The home folder, where the path ends.
        {"saved /home/alice/Documents/scan.pdf", "saved ~/Documents/scan.pdf"},
        {"saved to /home/alice.", "saved to ~."},
        {"(/home/alice) and '/home/alice' and /home/alice, done", "(~) and '~' and ~, done"},
        {"open /home/alice?token=s3cr3t&x=1 now", "open ~ now"},
        {"/home/ALICE/x", "~/x"},
        {"/home/alicex/file", "/home/<user>/file"},
        {"/home/alice.bak/x", "/home/<user>/x"},
        {"C:\\home\\alice", "C:\\home\\<user>"},
        {"/Users/carol/Library and /home/dave", "/Users/<user>/Library and /home/<user>"},
        // Host names only where they stand alone; the longer of overlapping names first.
        {"job from studio done", "job from <device> done"},
        {"studio.office.lan answered", "studio.office.lan answered"},
        {"studios and mystudio and studio_1 and .studio", "studios and mystudio and studio_1 and .studio"},
        {"STUDIO: ready.", "<device>: ready."},
        {"queue studio-2 on studio", "queue <printer 5> on <device>"},
        {"on alice-mac now", "on <device> now"},
        // Other names in sorted order, anywhere and in any case; characters of the pattern syntax are plain.
        {"printer zeta, BETA and Alpha-2", "printer <printer 3>, <printer 1> and <printer 4>-2"},
        {"Betamax", "<printer 1>max"},
        {"hp (2ND) [FLOOR]* jammed; HP 2nd floor not", "<printer 2> jammed; HP 2nd floor not"},
        // User names as whole words only.
        {"ALICE logged in; malice and bobby stay; Bob too", "<user> logged in; malice and bobby stay; <user> too"},
        {"a b", "a b"},
        // E-mail addresses go before any user name in them could.
        {"mail alice@example.com and bob.smith+tag@mail.example.org",
         "mail <email> and <email>"},
        {"carol@studio", "<email>"},
        {"bob@studio", "<user>@<device>"},
        // IP addresses, not times of day.
        {"from 192.168.1.20:631 and 999.1.2.3", "from <ip>:631 and <ip>"},
        {"at 10:42:17 on 2026-03-01", "at 10:42:17 on 2026-03-01"},
        {"fe80::1%en0 and 2001:db8:0:0:0:0:0:1 and [::1]:8631", "<ip> and <ip> and [<ip>]:8631"},
        {"std::vector and ::", "std::vector and ::"},
        {"peer laptop.tail1234.ts.net up", "peer <tailnet name> up"},
        // Quoted text on one line.
        {"job \"Tax return 2025\" and \xE2\x80\x9CR\xC3\xA9sum\xC3\xA9\xE2\x80\x9D and \"\"",
         "job \"<text>\" and \xE2\x80\x9C<text>\xE2\x80\x9D and \"<text>\""},
        {"key 'x' stays", "key 'x' stays"},
        {"name 'ab' goes", "name '<text>' goes"},
        {"say \"open\nclose\"", "say \"open\nclose\""},
        // Replacement texts are literal; bad UTF-8 becomes U+FFFD.
        {"$1 \\0 /home/alice $0", "$1 \\0 ~ $0"},
        {"caf\xC3 alice", "caf\xEF\xBF\xBD <user>"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(redactor.redact(row.line), row.redacted) << row.line;
    }
}

TEST(RedactorTest, NamesAreNumberedInSortedOrderUnderALiteralLabel) {
    const Redactor redactor({}, "/", {}, {"Zeta", "alpha", "Beta"}, "$0 \\1");
    EXPECT_EQ(redactor.redact("Beta Zeta alpha /x"), "<$0 \\1 1> <$0 \\1 2> <$0 \\1 3> /x");
    // A home folder of "/" (trailing slashes removed down to one) gives no pattern.
    EXPECT_EQ(Redactor({}, "///", {}, {}, "p").redact("/ /x"), "/ /x");
}

TEST(RedactorTest, ALineNoPatternCanFinishOnIsLeftOut) {
    // A long run of address characters makes the e-mail pattern search from every position; the line is either
    // redacted or left out, never passed on with the address in it.
    const std::string line = std::string(200000, 'a') + " carol@example.com";
    const std::string redacted = Redactor().redact(line);
    EXPECT_EQ(redacted.find("carol@example.com"), std::string::npos);
    EXPECT_TRUE(redacted == Redactor::kUnredactable || redacted.ends_with(" <email>"));
}

TEST(RedactorTest, TailsKeepTheLastNonEmptyLinesRedacted) {
    const Redactor redactor({"bob"}, std::nullopt, {}, {}, "printer");
    const std::string text = "one bob\n\n\ntwo 10.0.0.1\nthree\n\n";
    EXPECT_EQ(redactor.tail(text, 2), (std::vector<std::string>{"two <ip>", "three"}));
    EXPECT_EQ(redactor.tail(text, 10), (std::vector<std::string>{"one <user>", "two <ip>", "three"}));
    EXPECT_TRUE(redactor.tail(text, 0).empty());
    // A line feed after a carriage return is no split point: CR LF lines stay one piece.
    EXPECT_EQ(redactor.tail("a\r\nb\r\n", 5), (std::vector<std::string>{"a\r\nb\r\n"}));
    EXPECT_EQ(redactor.tail("a\r\nb\nc", 1), (std::vector<std::string>{"c"}));

    test::TempDir dir("tarnix-redactor");
    std::ofstream(dir / "tarnixd.log", std::ios::binary) << "first\nbob printed\n\xFF\n";
    EXPECT_EQ(redactor.tailOfFile(dir / "tarnixd.log", 2), (std::vector<std::string>{"<user> printed", "\xEF\xBF\xBD"}));
    EXPECT_TRUE(redactor.tailOfFile(dir / "missing.log", 2).empty());
    EXPECT_TRUE(redactor.tailOfFile(dir.path(), 2).empty());
}

TEST(RedactorTest, ALongLogIsReadFromItsEndOnly) {
    test::TempDir dir("tarnix-redactor");
    std::string log;
    while (log.size() <= Redactor::kMaxTailBytes) log += std::string(1023, 'x') + '\n';
    std::ofstream(dir / "big.log", std::ios::binary) << log << "last line bob\n";
    const auto lines = Redactor({"bob"}, std::nullopt, {}, {}, "p").tailOfFile(dir / "big.log", 2);
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(1023, 'x'), "last line <user>"}));
}

}  // namespace
}  // namespace tarnix
