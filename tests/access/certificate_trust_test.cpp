/*
 * Checks how the trust store turns certificate fingerprints and printer addresses into a yes or
 * no. Both are brought to one canonical form first, and accepts then weighs the system's verdict,
 * the for-good pins and the until-restart entries. A refusal leaves a notice in pending, which
 * goes once its own fingerprint is trusted for that address. Until-restart entries outlive the
 * process through a short-lived file that handOver writes and takeOver reads and deletes. The last
 * test fixes the wording of the connection errors.
 */
#include "access/certificate_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

using std::chrono::seconds;

// Whole seconds, because utime below stores no fractions: a file dated kNow minus 299 s is then
// exactly 299 s old at kNow.
const CertificateTrust::TimePoint kNow =
    std::chrono::time_point_cast<seconds>(std::chrono::system_clock::now());

// Joins 32 pairs of one digit with colons, as in "AA:AA:...", 95 characters in all. The digit has
// to be upper-case hex for the result to equal the canonical form.
std::string print(char digit) {
    std::string out;
    for (int i = 0; i < 32; ++i) out += std::string(i ? ":" : "") + digit + digit;
    return out;
}

const std::string kPrintA = print('A');
const std::string kPrintB = print('B');
const std::string kPrintC = print('C');

// The system's verdict defaults to no, so that the pins and entries of a test decide.
PresentedCertificate presented(const std::string& fingerprint, bool systemTrusted = false) {
    return {fingerprint, "printer", systemTrusted};
}

TEST(CertificateTrust, NormalizesFingerprintsTypedAnyWay) {
    // Lower-case letters in the first half and upper-case in the second, so one input shows that
    // case is folded.
    const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    const std::string canonical =
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
    std::string spaced, dashed;
    for (size_t i = 0; i < 64; i += 2) {
        spaced += (i ? " " : "") + digits.substr(i, 2);
        dashed += (i ? "-" : "") + digits.substr(i, 2);
    }
    for (const auto& typed : {digits, spaced, dashed, canonical}) {
        EXPECT_EQ(CertificateTrust::normalize(typed), canonical) << typed;
    }
    // In turn: 63 digits, 65 digits, a tab in place of the second space, a comma between pairs,
    // and 62 digits followed by a line break and a letter that is not hex.
    for (const auto& bad : {digits.substr(1), digits + "0", spaced.substr(0, 5) + "\t" + spaced.substr(6),
                            "00,11" + digits.substr(4), digits.substr(0, 62) + "\ng0"}) {
        EXPECT_FALSE(CertificateTrust::normalize(bad)) << bad;
    }
    // The published SHA-256 example for "abc": the hash is taken over the raw bytes and comes out
    // in canonical form.
    EXPECT_EQ(CertificateTrust::fingerprint(bytesOf("abc")),
              "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
}

TEST(CertificateTrust, AddressesAndKeys) {
    EXPECT_EQ(CertificateTrust::address("fe80::1", 631), "[fe80::1]:631");
    EXPECT_EQ(CertificateTrust::address("[fe80::1]", 631), "[fe80::1]:631");
    // C2 A0 is a no-break space in UTF-8; it is trimmed like the space and the tab.
    EXPECT_EQ(CertificateTrust::address(" \tPrinter.LOCAL\xC2\xA0", 631), "printer.local:631");
    EXPECT_EQ(CertificateTrust::key(" a\n"), "a\n");  // line breaks are not blanks
}

TEST(CertificateTrust, DecidesByPinsAndKeepsOneNoticePerAddress) {
    CertificateTrust trust({{"Printer:631", kPrintA}, {"bad:631", "not a fingerprint"}});
    // The system's verdict wins and leaves nothing behind.
    EXPECT_TRUE(trust.accepts(presented(kPrintB, true), "printer:631", kNow));
    EXPECT_TRUE(trust.pending().empty());
    EXPECT_TRUE(trust.accepts(presented(kPrintA), " PRINTER:631", kNow));

    // A for-good pin hides an until-restart entry of the same address.
    trust.trustUntilRestart("printer:631", kPrintB);
    // The address is pinned to A, so B is refused although trustUntilRestart has just named it.
    EXPECT_FALSE(trust.accepts(presented(kPrintB), "printer:631", kNow));
    auto notices = trust.pending();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].replaces, kPrintA);
    EXPECT_EQ(notices[0].id(), "printer:631 " + kPrintB);

    // Refusing the same certificate again keeps the first time; another fingerprint replaces the notice.
    EXPECT_FALSE(trust.accepts(presented(kPrintB), "printer:631", kNow + seconds(5)));
    EXPECT_EQ(trust.pending()[0].seenAt, kNow);
    EXPECT_FALSE(trust.accepts(presented(kPrintC), "printer:631", kNow + seconds(9)));
    EXPECT_EQ(trust.pending()[0].fingerprint, kPrintC);
    EXPECT_EQ(trust.pending()[0].seenAt, kNow + seconds(9));

    // Trusting another fingerprint leaves the notice; trusting its own removes it.
    trust.trustUntilRestart("printer:631", kPrintB);
    EXPECT_EQ(trust.pending().size(), 1u);
    trust.trustAlways("printer:631", kPrintC);
    EXPECT_TRUE(trust.pending().empty());
    EXPECT_TRUE(trust.trustedUntilRestart().empty());  // a for-good pin takes the address's until-restart entry
    EXPECT_TRUE(trust.accepts(presented(kPrintC), "printer:631", kNow));
}

TEST(CertificateTrust, LoadReplacesPinsDropsMalformedOnesAndTheNoticesTheyCover) {
    CertificateTrust trust;
    EXPECT_FALSE(trust.accepts(presented(kPrintA), "b:631", kNow + seconds(1)));
    EXPECT_FALSE(trust.accepts(presented(kPrintA), "a:631", kNow + seconds(1)));
    EXPECT_FALSE(trust.accepts(presented(kPrintB), "c:631", kNow));
    auto pending = trust.pending();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].address, "c:631");
    // b and a were both refused at kNow + 1 s, b first, so the order of arrival does not break the
    // tie.
    EXPECT_EQ(pending[1].address, "a:631");  // equal times in address order
    trust.load({{"a:631", "aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa "
                          "aa aa aa"},
                {"c:631", "nonsense"}});
    // The pin for a, typed in lower case with spaces, covers its notice. The malformed pin for c
    // is dropped, so c stays pending beside b.
    pending = trust.pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].address, "c:631");
    EXPECT_TRUE(trust.accepts(presented(kPrintA), "a:631", kNow));
}

TEST(CertificateTrust, HandsUntilRestartTrustToTheNextProcess) {
    test::TempDir dir("tarnix-trust");
    const auto file = dir.path() / "trusted-until-restart.json";
    CertificateTrust before;
    before.trustUntilRestart("printer:631", kPrintA);
    before.trustUntilRestart("[fe80::1]:631", kPrintB);
    before.handOver(file);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    CertificateTrust after;
    EXPECT_EQ(after.takeOver(file, seconds(300), std::chrono::system_clock::now()), 2);
    // Handing over copies the entries: the old store still has its two, which the later cases
    // write out again.
    EXPECT_EQ(after.trustedUntilRestart(), before.trustedUntilRestart());
    EXPECT_FALSE(std::filesystem::exists(file));

    // Stale, future-dated or broken files give 0 and are removed all the same; 59 s ahead is taken.
    auto handOverAged = [&](seconds age) {
        // Write first, then set the time, since writing would stamp the file with the present
        // again. A negative age dates the file ahead of kNow.
        before.handOver(file);
        const auto when = std::chrono::system_clock::to_time_t(kNow - age);
        utimbuf times{when, when};
        ::utime(file.c_str(), &times);
    };
    struct Case {
        seconds age;
        int64_t expected;
    };
    // The age limit itself is already too old: 300 s gives 0 and 299 s gives both entries. Each
    // case takes over into a new store, so the count starts from nothing.
    for (const Case& c : {Case{seconds(300), 0}, Case{seconds(299), 2}, Case{seconds(-61), 0}, Case{seconds(-59), 2}}) {
        handOverAged(c.age);
        EXPECT_EQ(CertificateTrust().takeOver(file, seconds(300), kNow), c.expected) << c.age.count();
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    // Valid JSON, but an array holds no addresses with fingerprints.
    std::ofstream(file) << "[1,2]";
    EXPECT_EQ(CertificateTrust().takeOver(file, seconds(300), std::chrono::system_clock::now()), 0);
    EXPECT_FALSE(std::filesystem::exists(file));

    // Nothing to hand over removes an older file.
    std::ofstream(file) << "{}";
    // A file left in place here would give the next process trust that this one no longer holds.
    CertificateTrust().handOver(file);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(TLSClientError, Texts) {
    EXPECT_EQ(std::string(TLSClientError::refused(presented(kPrintA)).what()),
              "the printer's certificate isn't trusted (SHA-256 " + kPrintA + ")");
    EXPECT_EQ(std::string(TLSClientError::handshake("bad port 0").what()),
              "the encrypted connection failed: bad port 0");
    EXPECT_EQ(std::string(TLSClientError::unavailable().what()),
              "encrypted connections (ipps) aren't available in this build");
}

}  // namespace
}  // namespace tarnix
